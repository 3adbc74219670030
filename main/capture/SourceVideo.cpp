/*
 * Derives a source's bit rate from its size and frame rate and fills in the record of encoder
 * settings around it, letting the caller's extras win.
 */
#include "capture/SourceVideo.hpp"

#include <algorithm>
#include <cmath>

namespace muvra::SourceVideo {

namespace {

constexpr double kFullHdPixels = 1920.0 * 1080.0;
constexpr double kFullHdRate = 9'000'000;
constexpr double kLowestRate = 2'000'000;
constexpr double kHighestRate = 30'000'000;

}  // namespace

int64_t bitrate(int width, int height, int fps) {
  int64_t pixels = static_cast<int64_t>(width) * static_cast<int64_t>(height);
  // For 1280 x 720 at 30 fps the root is 2/3, so the rate is 9 Mbit/s x 2/3 x 30/60 = 3 Mbit/s.
  double rate = std::sqrt(static_cast<double>(pixels) / kFullHdPixels) * kFullHdRate * fps / 60;
  // Written so that NaN (from a negative area) takes the lower bound too.
  double clamped = rate >= kLowestRate ? std::min(rate, kHighestRate) : kLowestRate;
  return static_cast<int64_t>(std::round(clamped));
}

// The default bit rate follows the size passed in, even where `extra` replaces the width or
// height.
Settings settings(int width, int height, int fps, const Extra& extra) {
  Settings result{
      .codec = Codec::h264,
      .width = extra.width.value_or(width),
      .height = extra.height.value_or(height),
      .compression = extra.compression.value_or(Compression{
          .averageBitRate = bitrate(width, height, fps),
          .maxKeyFrameIntervalDuration = keyFrameInterval,
          .expectedSourceFrameRate = fps,
          .profileLevel = ProfileLevel::h264HighAutoLevel,
      }),
      .scalingMode = extra.scalingMode,
  };
  return result;
}

}  // namespace muvra::SourceVideo
