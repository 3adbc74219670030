#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/PauseClock.hpp"
#include "platform/AccessibilityService.hpp"
#include "platform/Geometry.hpp"
#include "platform/InputMonitor.hpp"
#include "platform/Workspace.hpp"
#include "platform/loop/MainLoop.hpp"
#include "platform/loop/SerialQueue.hpp"

namespace muvra {

// Records, during a recording, which application window the user worked in and where the user clicked,
// and writes them to "events.json" at the stop. Window switches come from the workspace's activations
// and from a check of the focused window once a second; clicks come from the pointer tracker. A click is
// stored at once as a placeholder and labelled afterwards (a role such as "button" and a label such as
// "Save") through accessibility, on the tracker's own serial queue, so that a slow or hung application
// never holds up the main thread.
//
// One tracker per recording. start(), click(), hold(), checkWindowNow() and stopWatching() run on the
// loop's (main) thread; stop() on any other thread. Every accessibility call runs on the queue
// "muvra.recorder.events". The timer and the activation observer hold the tracker weakly, so it is made
// shared.
class EventTracker : public std::enable_shared_from_this<EventTracker> {
 public:
  // One entry of "events.json": a window event (app, title) or a click event (role, label, guarded).
  struct Event {
    enum class Kind { window, click };

    Kind kind = Kind::click;
    int64_t t = 0;  // milliseconds of recording time since tracking started
    std::string app;
    std::string title;
    std::string role;
    std::string label;
    bool guarded = false;

    static Event window(int64_t t, std::string app, std::string title);
    static Event click(int64_t t, std::string role, std::string label, bool guarded);
    bool operator==(const Event&) const = default;
  };

  // An accessibility call that an application did not answer.
  struct NoAnswer : std::exception {
    const char* what() const noexcept override { return "the application did not answer"; }
  };

  using Frame = std::function<platform::Rect()>;

  // What the tracker runs on; each empty field takes the process's own.
  struct Platform {
    std::shared_ptr<platform::AccessibilityService> accessibility;  // AccessibilityService::slot()
    std::shared_ptr<platform::Workspace> workspace;                 // Workspace::slot()
    std::shared_ptr<platform::InputMonitor> input;                  // InputMonitor::slot()
    platform::MainLoop* loop = nullptr;                             // MainLoop::main()
    std::function<double()> clock;                                  // the host clock, seconds
  };

  // Limits in seconds.
  static constexpr double messagingTimeout = 0.1;  // each accessibility call
  static constexpr double checkInterval = 1.0;     // the window check
  static constexpr double labelDeadline = 0.3;     // a click's labelling must start within this
  static constexpr double queueLimit = 0.5;        // the stop's waits for the queue
  static constexpr double recentSwitch = 5.0;      // a tree switched on this recently may be incomplete
  // Limits in characters.
  static constexpr size_t labelLimit = 80;  // labels and application names
  static constexpr size_t titleLimit = 200;

  // `pauses` is the recording's pause clock and must outlive the tracker.
  static std::shared_ptr<EventTracker> create(PauseClock& pauses);
  static std::shared_ptr<EventTracker> create(PauseClock& pauses, Platform platform);
  ~EventTracker();
  EventTracker(const EventTracker&) = delete;
  EventTracker& operator=(const EventTracker&) = delete;

  // Begins tracking at the recording's first frame. `startedAt` is the recording time of that moment,
  // `frame` the captured region in Cocoa global coordinates (asked anew at each use), `ignoredWindows`
  // the window numbers whose focus is no window event and `capturedWindow` the captured window of a
  // window target. Without accessibility trust the tracker stays inert and writes no file.
  void start(double startedAt, Frame frame, std::set<int64_t> ignoredWindows,
             std::optional<uint32_t> capturedWindow);

  // A real left click at a point in Cocoa global coordinates, at a host time.
  void click(platform::Point location, double hostTime);

  // The scripted pointer took over: nothing more is recorded by this tracker.
  void hold();

  // Schedules a check of the frontmost window at the current host time (after "resume").
  void checkWindowNow();

  // Ends tracking and, when the start was trusted, writes folder/"events.json". Waits up to half a
  // second each for the labelling in progress and for switching applications back, and up to `loopLimit`
  // for the loop (a display server that hangs may hold it; the file is written all the same). Never
  // fails. Must not be called on the loop's thread.
  void stop(const std::filesystem::path& folder,
            std::chrono::duration<double> loopLimit = std::chrono::hours(1));

  // Stops the window checks and clicks; work already queued still runs.
  void stopWatching();

  // Cleans a text: whitespace runs become one space, the text is cut to `limit` user-perceived
  // characters, and spaces and tabs at both ends go.
  static std::string normalized(std::string_view text, size_t limit);

  // "AXPopUpButton" gives "pop up button".
  static std::string humanizedRole(std::string_view role);

  // Whether an application must be asked to expose its accessibility tree (Chromium browsers,
  // Electron applications).
  static bool needsManualAccessibility(const platform::RunningApplication& app);

  // The bytes of "events.json": the events sorted by time (stable), compact, keys sorted, "/" as is.
  static std::string encode(std::vector<Event> events);

  // Writes "events.json" into `folder` atomically; a failure is logged, never thrown.
  static void writeEvents(std::vector<Event> events, const std::filesystem::path& folder);

  // The events so far of a trusted start that has not stopped yet, or nothing. Any thread.
  std::optional<std::vector<Event>> recorded();

 private:
  // The pending window check.
  struct WindowCheck {
    platform::RunningApplication app;
    platform::Rect frame;  // the captured region in Quartz global coordinates when scheduled
    int64_t t = 0;
  };

  // What the window list says about one window.
  struct WindowData {
    int32_t pid = 0;
    platform::Rect bounds;  // Quartz global coordinates
  };

  struct Label {
    std::string role;
    std::string label;
    bool guarded = false;
  };

  EventTracker(PauseClock& pauses, Platform platform);

  std::optional<int64_t> eventTime(double hostTime) const;
  void scheduleWindowCheck(std::optional<platform::RunningApplication> app, std::optional<double> hostTime);
  std::optional<WindowData> windowInfo(int64_t number);

  // On the queue.
  void processWindowCheck();
  bool belongsToCapture(int32_t pid, const platform::Rect& window, const platform::Rect& region);
  void labelClick(platform::Point quartz, size_t index, double hostTime, int64_t t);
  Label labelElement(const platform::AxElement& element);
  void exposeTree(const platform::RunningApplication& app);
  void switchAppsBack();
  platform::AxValue attribute(const platform::AxElement& element, std::string_view name);
  bool hasEditableAncestor(const platform::AxElement& element);
  bool isSettable(const platform::AxElement& element, std::string_view name);
  bool isEditableRegion(const platform::AxElement& element);
  std::string elementLabel(const platform::AxElement& element, std::string_view role, bool& guarded);

  // Runs `work` on the queue and waits up to `queueLimit` for it; false when the time ran out (the work
  // still runs later).
  bool runOnQueue(std::function<void()> work);

  PauseClock& pauses_;
  std::shared_ptr<platform::AccessibilityService> accessibility_;
  std::shared_ptr<platform::Workspace> workspace_;
  std::shared_ptr<platform::InputMonitor> input_;
  platform::MainLoop& loop_;
  std::function<double()> clock_;

  // Set by start() before anything is queued, read-only afterwards.
  double startedAt_ = 0;
  Frame frame_ = [] { return platform::Rect{}; };
  std::set<int64_t> ignoredWindows_;
  std::optional<uint32_t> capturedWindow_;
  std::optional<int32_t> capturedOwner_;
  std::set<int32_t> ownProcesses_;

  // Loop thread only.
  std::optional<platform::MainLoop::Id> timer_;
  std::unique_ptr<platform::Workspace::Observation> activationObserver_;
  std::atomic<bool> started_{false};  // written there, read by stop()
  bool watching_ = false;
  bool held_ = false;

  // Queue only.
  std::unique_ptr<platform::SerialQueue> axQueue_;
  std::optional<std::pair<std::string, std::string>> lastWindow_;
  std::set<int32_t> consideredApps_;
  std::map<int32_t, std::pair<platform::RunningApplication, double>> switchedApps_;

  std::mutex lock_;
  std::vector<Event> events_;
  std::optional<WindowCheck> pendingCheck_;
  bool finished_ = false;
};

}  // namespace muvra
