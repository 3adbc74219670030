#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capture/PauseClock.hpp"
#include "platform/Geometry.hpp"
#include "platform/InputMonitor.hpp"
#include "platform/loop/MainLoop.hpp"

namespace muvra {

// Records where the pointer is during a recording, 60 times a second of wall time, with the left
// button and whether a key went down since the previous sample, and writes the samples to "cursor.json"
// at the stop. It forwards real left clicks to its `onClick`, and it plays the scripted pointer of the
// "cursor" command (a glide that then stands in for the real pointer).
//
// One tracker lives as long as the process. Every entry point runs on the loop's (main) thread; the
// timer and the input monitor hold the tracker weakly, so it is made shared.
class CursorTracker : public std::enable_shared_from_this<CursorTracker> {
 public:
  enum class PointerAction { move, click, type };

  // One entry of "cursor.json". Positions are pixels of the captured picture from its top-left corner,
  // outside it when the pointer is; `t` is milliseconds of recording time since sampling started.
  struct Sample {
    int64_t t = 0;
    int64_t x = 0;
    int64_t y = 0;
    bool down = false;
    bool key = false;
    bool operator==(const Sample&) const = default;
  };

  // A scripted movement, in Cocoa global coordinates and host seconds.
  struct Glide {
    platform::Point from;
    platform::Point to;
    double startedAt = 0;
    double duration = 0;
    PointerAction action = PointerAction::move;
    bool keyMarked = false;

    // Eased in and out (cubic) from `from` to `to`; `to` when the glide has no duration.
    platform::Point position(double at) const;
  };

  using Frame = std::function<platform::Rect()>;
  using ClickHandler = std::function<void(platform::Point location, double hostTime)>;

  // What the tracker runs on; each empty field takes the process's own.
  struct Platform {
    std::shared_ptr<platform::InputMonitor> input;  // InputMonitor::slot()
    platform::MainLoop* loop = nullptr;             // MainLoop::main()
    std::function<double()> clock;                  // the host clock, seconds
  };

  // The sampling period.
  static constexpr double interval = 1.0 / 60;
  // How long a "click" glide shows the button down after it arrived.
  static constexpr double clickHold = 0.12;

  // `pauses` is the recording's pause clock and must outlive the tracker.
  static std::shared_ptr<CursorTracker> create(PauseClock& pauses);
  static std::shared_ptr<CursorTracker> create(PauseClock& pauses, Platform platform);
  ~CursorTracker();
  CursorTracker(const CursorTracker&) = delete;
  CursorTracker& operator=(const CursorTracker&) = delete;

  // The action of its text ("move", "click", "type"); nothing for any other text.
  static std::optional<PointerAction> pointerAction(std::string_view rawValue);
  static std::string_view rawValue(PointerAction action);

  // The duration a glide over `distance` points takes when none is asked for: 0.15 s under one point,
  // else distance / 2000 + 0.3 within 0.35 s and 0.9 s.
  static double automaticDuration(double distance);

  // Begins sampling at the recording's first frame. `startedAt` is the recording time of that moment,
  // `frame` the captured region in Cocoa global coordinates (asked anew for every sample) and `scale`
  // its pixels per point. Samples an unfinished earlier recording left are dropped; a glide started
  // while the tracker was idle (a "cursor" command before the first frame) is kept.
  void start(double startedAt, Frame frame, double scale, std::set<int64_t> ignoredWindows,
             ClickHandler onClick);

  // Starts a scripted glide to `to` (Cocoa global coordinates) given the captured region now; returns
  // the duration used, in seconds: `duration` up to 3 s (a negative one is 0), else the automatic one.
  double glide(platform::Point to, PointerAction action, std::optional<double> duration,
               const platform::Rect& frame);

  // Forgets a key press not yet sampled (after "pause" and "resume").
  void clearKeyPress();

  // Ends sampling and writes the samples to folder/"cursor.json", replacing it whole (a reader never
  // sees half a file); returns how many it wrote. With `endedAt` (the recording's end, recording
  // seconds) the samples after it are left out. Throws std::runtime_error when the file cannot be
  // written; the samples are gone either way.
  size_t stop(const std::filesystem::path& folder, std::optional<double> endedAt = std::nullopt);

  // Takes and writes the samples so far as stop() does, from any thread: for a stop that cannot wait for
  // the loop (a display server that hangs holds it), which then cancels the sampling once it can.
  size_t writeSamples(const std::filesystem::path& folder, std::optional<double> endedAt);

  // Ends sampling without writing anything; the samples are dropped (a recording that never became one,
  // or whose stop failed before the tracker was reached).
  void cancel();

  // The samples of the recording so far, in order (a copy).
  std::vector<Sample> samples() const;

  // Whether clicks and keys were watched during the last recording: accessibility was granted and the
  // desktop's input could be watched.
  bool clicksAvailable() const { return clicksAvailable_; }

  // Takes one sample; the timer calls it every 1/60 s while sampling.
  void tick();

  // The bytes of "cursor.json": a compact array of objects with the keys t, x, y, down, key in order.
  static std::string encode(const std::vector<Sample>& samples);

 private:
  CursorTracker(PauseClock& pauses, Platform platform);

  void handle(const platform::InputEvent& event);
  void stopSampling();

  PauseClock& pauses_;
  std::shared_ptr<platform::InputMonitor> input_;
  platform::MainLoop& loop_;
  std::function<double()> clock_;

  // Loop thread only.
  std::optional<platform::MainLoop::Id> timer_;
  std::unique_ptr<platform::InputMonitor::Monitor> monitor_;
  double startedAt_ = 0;
  Frame frame_ = [] { return platform::Rect{}; };
  double scale_ = 1;
  std::set<int64_t> ignoredWindows_;
  ClickHandler onClick_;
  std::optional<Glide> glide_;
  // The glide was started while no recording was sampled: it belongs to the one about to start.
  bool glideAwaitsStart_ = false;
  std::atomic<bool> clicksAvailable_{false};

  mutable std::mutex lock_;
  std::vector<Sample> samples_;
  double samplesStartedAt_ = 0;  // startedAt_, for writeSamples
  bool isDown_ = false;
  bool keyPressed_ = false;
};

}  // namespace muvra
