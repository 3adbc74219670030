#include "capture/PauseClock.hpp"

#include <cerrno>
#include <cmath>
#include <string>

#include "base/Output.hpp"

namespace muvra {

namespace {

constexpr double kNanosecondsPerSecond = 1'000'000'000.0;

// The shift in whole nanoseconds, or nothing when it does not fit the timeline's 64 bits.
std::optional<int64_t> shiftNanoseconds(double seconds) {
  double ns = std::round(seconds * kNanosecondsPerSecond);
  // 2^63 is exactly representable; anything at or past it would overflow the conversion.
  if (!(ns < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(ns);
}

std::optional<int64_t> subtract(int64_t value, int64_t shift) {
  int64_t result = 0;
  if (__builtin_sub_overflow(value, shift, &result)) return std::nullopt;
  return result;
}

}  // namespace

bool PauseClock::isPaused() const {
  std::lock_guard guard(lock_);
  return pausedAt_.has_value();
}

void PauseClock::reset() {
  std::lock_guard guard(lock_);
  spans_.clear();
  pausedAt_.reset();
}

bool PauseClock::pause(double at) {
  std::lock_guard guard(lock_);
  if (pausedAt_) return false;
  pausedAt_ = at;
  return true;
}

bool PauseClock::resume(double at) {
  std::lock_guard guard(lock_);
  if (!pausedAt_) return false;
  double start = *pausedAt_;
  pausedAt_.reset();
  if (at > start) spans_.push_back({start, at});
  return true;
}

std::optional<double> PauseClock::offset(double start, double duration) const {
  double end = duration >= 0 ? start + duration : start;
  std::lock_guard guard(lock_);
  // An interval that ends exactly where the current pause began still counts as before it.
  if (pausedAt_ && (end > *pausedAt_ || start >= *pausedAt_)) return std::nullopt;
  double total = 0;
  for (const Span& span : spans_) {
    if (span.start >= end) break;
    if (start < span.end) return std::nullopt;
    total += span.end - span.start;
  }
  return total;
}

std::optional<double> PauseClock::map(double at) const {
  auto paused = offset(at);
  if (!paused) return std::nullopt;
  return at - *paused;
}

double PauseClock::elapsed(double at) const {
  std::lock_guard guard(lock_);
  double total = 0;
  for (const Span& span : spans_) {
    if (span.start > at) break;
    if (at < span.end) return span.start - total;
    total += span.end - span.start;
  }
  if (pausedAt_ && at >= *pausedAt_) return *pausedAt_ - total;
  return at - total;
}

std::optional<PauseClock::Retimed> PauseClock::retime(const SampleTiming& timing, int64_t ptsNs) const {
  double length = timing.durationNs > 0 ? static_cast<double>(timing.durationNs) / kNanosecondsPerSecond : 0;
  auto paused = offset(static_cast<double>(ptsNs) / kNanosecondsPerSecond, length);
  if (!paused) return std::nullopt;
  if (!(*paused > 0)) return Retimed{timing, ptsNs};

  // Only absurd host times get here; the sample is dropped like one that could not be copied.
  auto shift = shiftNanoseconds(*paused);
  auto moved = shift ? subtract(timing.ptsNs, *shift) : std::nullopt;
  auto movedPts = shift ? subtract(ptsNs, *shift) : std::nullopt;
  if (!moved || !movedPts) {
    log("could not retime a sample after a pause (" + std::to_string(EOVERFLOW) + ")");
    return std::nullopt;
  }
  return Retimed{{*moved, timing.durationNs}, *movedPts};
}

}  // namespace muvra
