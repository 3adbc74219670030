#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "capture/CaptureTarget.hpp"
#include "overlay/OverlayContext.hpp"
#include "overlay/OverlayWindow.hpp"
#include "overlay/SelectJob.hpp"
#include "overlay/WindowList.hpp"
#include "platform/OverlayDesktop.hpp"
#include "platform/loop/MainLoop.hpp"

namespace muvra {

// One run of the selection over every screen, for one "select" command: a transparent panel with a
// SelectionView on each screen, the keyboard taken for the run, and one answer at the end, a target or
// nothing (cancelled).
//
// Threads: everything but select() runs on the main loop's thread. Ownership: a running overlay keeps
// itself alive until it has ended; its panels, the keyboard, its timers and its connection to the
// desktop are gone before the answer is delivered. Failures: the run itself cannot fail, but the
// desktop can go away under it, which ends the run with that reason instead of an answer.
class SelectionOverlay : public std::enable_shared_from_this<SelectionOverlay> {
 public:
  struct Platform {
    platform::MainLoop* loop = nullptr;                           // MainLoop::main()
    platform::OverlayDesktopFactory openDesktop;                  // platform::openOverlayDesktop
    std::function<std::vector<WindowList::Entry>()> listWindows;  // WindowList::list
    std::function<double()> clock;                                // the host clock, seconds
  };

  using Finish = std::function<void(std::optional<CaptureTarget> target)>;
  using Fail = std::function<void(const std::string& reason)>;

  // The preset is answered this long after the overlay is shown, unless the user ends the run first.
  static constexpr double presetDelay = 1.5;
  // Connecting to the desktop waits this long at most.
  static constexpr double connectTimeout = 5;

  SelectionOverlay(SelectJob job, std::unique_ptr<platform::OverlayDesktop> desktop);
  SelectionOverlay(SelectJob job, std::unique_ptr<platform::OverlayDesktop> desktop, Platform platform);
  ~SelectionOverlay();
  SelectionOverlay(const SelectionOverlay&) = delete;
  SelectionOverlay& operator=(const SelectionOverlay&) = delete;

  // The whole run for a caller off the main loop: connects to the desktop (refusing at once when no
  // display server answers, after connectTimeout when one never does), runs the overlay on the loop and
  // waits for its answer. Throws std::runtime_error with the reason when there is no desktop or it goes
  // away during the run. A stop requested on `cancel` (the parent went away) ends the run at once as
  // cancelled, and a run asked for after it answers cancelled without showing anything.
  static std::optional<CaptureTarget> select(const SelectJob& job, std::stop_token cancel = {});
  static std::optional<CaptureTarget> select(const SelectJob& job, Platform platform,
                                             std::stop_token cancel = {});

  // Shows the overlay; `finish` gets the first answer given to end(), `fail` the reason when the
  // desktop goes away first. Exactly one of them is called, once, from a task of the loop.
  void run(Finish finish, Fail fail = {});
  // Ends the run with a target or nothing; later calls change nothing.
  void end(std::optional<CaptureTarget> target);
  // A key while the overlay is up; whether it was used.
  bool handleKey(const platform::OverlayKey& key);
  // Picks a candidate window (or none) and tells every view.
  void pick(std::optional<uint32_t> windowId);

  const SelectJob& job() const { return job_; }
  bool running() const { return static_cast<bool>(finish_); }
  const std::vector<std::unique_ptr<OverlayWindow>>& windows() const { return windows_; }
  const std::vector<WindowList::Entry>& candidates() const { return candidates_; }
  const std::optional<WindowList::Entry>& picked() const { return picked_; }
  OverlayContext& context() { return *context_; }

 private:
  struct StartingArea {
    uint32_t displayId = 0;
    std::optional<CaptureTarget::Rect> rect;  // nothing: the default area
  };

  void show();
  std::optional<StartingArea> startingArea(platform::Point mouse) const;
  void finishWith(std::optional<CaptureTarget> target, std::optional<std::string> failure);
  void release();

  SelectJob job_;
  Platform platform_;
  std::unique_ptr<platform::OverlayDesktop> desktop_;
  std::shared_ptr<OverlayContext> context_;
  std::vector<OverlayScreen> screens_;
  std::vector<std::unique_ptr<OverlayWindow>> windows_;
  std::vector<WindowList::Entry> candidates_;
  std::optional<WindowList::Entry> picked_;
  Finish finish_;
  Fail fail_;
  std::shared_ptr<SelectionOverlay> keepAlive_;
};

}  // namespace muvra
