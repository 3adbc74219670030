/*
 * Keeps the end of the sound so far as an anchor time plus a count of frames at the current rate,
 * and compares each chunk's time stamp with it to choose silence, a skip or neither. place only
 * decides and counts, so the caller must carry out every step it returns.
 */
#include "platform/media/AudioPlacement.hpp"

#include <algorithm>

#include "platform/media/LibAv.hpp"

namespace muvra::platform {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

// Nearest, halves away from zero, for either sign.
int64_t rescale(int64_t value, int64_t to, int64_t from) {
  return av_rescale_rnd(value, to, from, AV_ROUND_NEAR_INF);
}

}  // namespace

int64_t AudioPlacement::endNs() const {
  return rate_ > 0 ? anchorNs_ + rescale(placed_, kNsPerSecond, rate_) : anchorNs_;
}

AudioPlacement::Step AudioPlacement::place(int64_t ptsNs, int64_t frames, int rate) {
  if (rate <= 0 || frames <= 0) return {};
  if (rate != rate_) {
    // Taken before the rate and count change, since endNs needs the old pair.
    anchorNs_ = endNs();
    rate_ = rate;
    placed_ = 0;
  }
  int64_t offsetNs = 0;
  if (__builtin_sub_overflow(ptsNs, endNs(), &offsetNs)) offsetNs = ptsNs < 0 ? INT64_MIN : INT64_MAX;
  const int64_t offset = rescale(offsetNs, rate, kNsPerSecond);
  const int64_t tolerance = started_ ? rescale(toleranceNs_, rate, kNsPerSecond) : 0;
  Step step;
  if (offset > tolerance) {
    step.silenceFrames = offset;
  } else if (offset < -tolerance) {
    // On a fresh track, 480 frames at 48000 Hz starting 4 ms early lose 192 and keep 288.
    step.skipFrames = std::min(-offset, frames);
  }
  const int64_t kept = frames - step.skipFrames;
  if (kept > 0) {
    placed_ += step.silenceFrames + kept;
    started_ = true;
  }
  return step;
}

}  // namespace muvra::platform
