/*
 * Runs the timers and animations of one selection run. Animator keeps one track per owner and
 * property and advances them all from a single repeating timer, which it takes from OverlayTimers
 * when the first track starts and gives back when none is left. Each frame turns elapsed time into
 * a fraction, passes it through the TimingCurve and hands the result to the track's step.
 * Callbacks may start or cancel animations themselves, so tracks are taken out of the map before
 * their done runs.
 */
#include "overlay/OverlayContext.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace muvra {
namespace {

// The display's pace: the controls animate one frame per refresh of a 60 Hz screen.
constexpr double frameSeconds = 1.0 / 60;

double bezier(double a, double b, double t) {
  // One coordinate of the curve with end points 0 and 1 and control values a and b.
  double s = 1 - t;
  return 3 * s * s * t * a + 3 * s * t * t * b + t * t * t;
}

}  // namespace

double TimingCurve::operator()(double u) const {
  // Written as a negation so that NaN also gives 0.
  if (!(u > 0)) return 0;
  if (u >= 1) return 1;
  // Find t with x(t) = u by bisection (x grows with t for control x values within 0...1).
  double lo = 0;
  double hi = 1;
  // The first guess is u itself. For easeIn at u = 0.5, t = 0.5 gives x = 0.6575, too far, so hi
  // becomes 0.5 and the next t is 0.25.
  double t = u;
  for (int i = 0; i < 60; ++i) {
    double x = bezier(x1, x2, t);
    if (std::abs(x - u) < 1e-9) break;
    if (x < u) {
      lo = t;
    } else {
      hi = t;
    }
    t = (lo + hi) / 2;
  }
  return bezier(y1, y2, t);
}

OverlayTimers::OverlayTimers(platform::MainLoop& loop) : loop_(loop), shared_(std::make_shared<Shared>()) {}

OverlayTimers::~OverlayTimers() { close(); }

OverlayTimers::Id OverlayTimers::add(double seconds, bool repeats, std::function<void()> callback) {
  if (shared_->closed) return 0;
  // Ids start at 1, which leaves 0 free to mean no timer.
  Id id = shared_->next++;
  auto loopId =
      loop_.addTimer(std::chrono::duration<double>(seconds), repeats,
                     [weak = std::weak_ptr<Shared>(shared_), id, repeats, callback = std::move(callback)] {
                       auto shared = weak.lock();
                       if (!shared || shared->closed || !shared->live.count(id)) return;
                       // A one-shot timer leaves the live set before its callback, so active() no
                       // longer counts it there.
                       if (!repeats) shared->live.erase(id);
                       callback();
                     });
  shared_->live[id] = loopId;
  return id;
}

void OverlayTimers::cancel(Id id) {
  auto found = shared_->live.find(id);
  if (found == shared_->live.end()) return;
  loop_.cancelTimer(found->second);
  shared_->live.erase(found);
}

void OverlayTimers::close() {
  shared_->closed = true;
  for (const auto& [id, loopId] : shared_->live) loop_.cancelTimer(loopId);
  shared_->live.clear();
}

Animator::Animator(OverlayTimers& timers, std::function<double()> now)
    : timers_(timers), now_(std::move(now)) {}

void Animator::run(const void* owner, int property, double duration, TimingCurve curve,
                   std::function<void(double)> step, std::function<void()> done) {
  auto key = std::make_pair(owner, property);
  std::function<void()> replacedDone;
  if (auto found = tracks_.find(key); found != tracks_.end()) {
    replacedDone = std::move(found->second.done);
    tracks_.erase(found);
  }
  // A zero duration must not reach tick, which divides by it.
  if (timers_.closed() || duration <= 0) {
    // Nothing animates any more: land at the end at once.
    if (replacedDone) replacedDone();
    if (step) step(1);
    if (done) done();
    return;
  }
  // The new track is stored before the replaced one's done runs, so that a callback asking
  // running() sees the new animation.
  tracks_[key] = Track{now_(), duration, curve, std::move(step), std::move(done)};
  if (!timer_) timer_ = timers_.add(frameSeconds, true, [this] { tick(); });
  if (replacedDone) replacedDone();
}

void Animator::cancel(const void* owner, int property) {
  auto found = tracks_.find(std::make_pair(owner, property));
  if (found == tracks_.end()) return;
  auto done = std::move(found->second.done);
  tracks_.erase(found);
  if (done) done();
}

bool Animator::running(const void* owner, int property) const {
  return tracks_.count(std::make_pair(owner, property)) > 0;
}

void Animator::tick() {
  double now = now_();
  // The keys are copied first because callbacks can change tracks_ during the loop; each is looked
  // up again and skipped if gone.
  std::vector<std::pair<const void*, int>> keys;
  for (const auto& [key, track] : tracks_) keys.push_back(key);
  for (const auto& key : keys) {
    auto found = tracks_.find(key);
    if (found == tracks_.end()) continue;
    double u = (now - found->second.start) / found->second.duration;
    double progress = u >= 1 ? 1 : found->second.curve(u);
    // Copied, since the step may replace or cancel the very track that holds it.
    auto step = found->second.step;
    if (u >= 1) {
      auto done = std::move(found->second.done);
      tracks_.erase(found);
      if (step) step(progress);
      if (done) done();
    } else if (step) {
      step(progress);
    }
  }
  if (tracks_.empty() && timer_) {
    timers_.cancel(timer_);
    timer_ = 0;
  }
}

OverlayContext::OverlayContext(platform::MainLoop& loop_, std::function<double()> clock,
                               platform::OverlayDesktop* desktop_)
    : loop(loop_), now(std::move(clock)), desktop(desktop_), timers(loop_), animator(timers, now) {}

}  // namespace muvra
