#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "platform/OverlayDesktop.hpp"
#include "platform/loop/MainLoop.hpp"

namespace muvra {

// A timing curve of the controls' animations: a cubic Bézier from (0, 0) to (1, 1) through two control
// points, mapping the elapsed fraction of the time to the fraction of the change.
struct TimingCurve {
  double x1 = 0;
  double y1 = 0;
  double x2 = 1;
  double y2 = 1;

  static constexpr TimingCurve easeOut() { return {0, 0, 0.58, 1}; }
  static constexpr TimingCurve easeIn() { return {0.42, 0, 1, 1}; }

  // The curve at `u`, clamped to 0...1.
  double operator()(double u) const;
};

// The timers of one selection run on the main loop. close() cancels every one of them and refuses new
// ones, so that nothing of the run fires once it has ended. Main loop thread only.
class OverlayTimers {
 public:
  using Id = uint64_t;

  explicit OverlayTimers(platform::MainLoop& loop);
  ~OverlayTimers();
  OverlayTimers(const OverlayTimers&) = delete;
  OverlayTimers& operator=(const OverlayTimers&) = delete;

  // 0 (and nothing is scheduled) once closed.
  Id add(double seconds, bool repeats, std::function<void()> callback);
  void cancel(Id id);
  void close();
  bool closed() const { return shared_->closed; }
  // Timers that may still fire.
  size_t active() const { return shared_->live.size(); }

 private:
  struct Shared {
    bool closed = false;
    std::map<Id, platform::MainLoop::Id> live;
    Id next = 1;
  };
  platform::MainLoop& loop_;
  std::shared_ptr<Shared> shared_;
};

// Property animations of the controls (their alpha and frame, the panels' opacity), stepped on one
// repeating timer at the display's pace while any runs.
class Animator {
 public:
  Animator(OverlayTimers& timers, std::function<double()> now);

  // Calls `step` with the curve's progress every frame for `duration` seconds, the last time with
  // exactly 1. A new animation under the same owner and property replaces the running one, which stops
  // where it is. `done` runs once the animation is over, finished or replaced.
  void run(const void* owner, int property, double duration, TimingCurve curve,
           std::function<void(double)> step, std::function<void()> done = {});
  // Stops the animation of one property where it is; its `done` runs.
  void cancel(const void* owner, int property);
  bool running(const void* owner, int property) const;
  // One frame of every animation, as the timer makes it.
  void tick();

 private:
  struct Track {
    double start = 0;
    double duration = 0;
    TimingCurve curve;
    std::function<void(double)> step;
    std::function<void()> done;
  };

  OverlayTimers& timers_;
  std::function<double()> now_;
  std::map<std::pair<const void*, int>, Track> tracks_;
  OverlayTimers::Id timer_ = 0;
};

// What the panels, views and controls of one selection run share: the main loop's timers, the
// animations, the clock and the desktop.
struct OverlayContext {
  OverlayContext(platform::MainLoop& loop, std::function<double()> clock, platform::OverlayDesktop* desktop);

  platform::MainLoop& loop;
  std::function<double()> now;  // host seconds
  platform::OverlayDesktop* desktop;
  OverlayTimers timers;
  Animator animator;
};

}  // namespace muvra
