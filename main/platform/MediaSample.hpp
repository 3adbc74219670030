#pragma once

#include <cstdint>
#include <vector>

namespace muvra::platform {

// Timing of one captured sample, in nanoseconds (timescale 1,000,000,000). Captured samples are never
// compressed, so each has a single timing entry and no decode time.
struct SampleTiming {
  int64_t ptsNs = 0;
  // Zero (or negative) when the sample's duration is not known; it then counts as an instant.
  int64_t durationNs = 0;

  bool operator==(const SampleTiming&) const = default;
};

// Captured sound: interleaved float samples in -1...1, stamped on the host clock (see HostClock.hpp).
struct AudioChunk {
  SampleTiming timing;
  int sampleRate = 48000;
  int channels = 2;
  std::vector<float> samples;  // frames × channels

  int64_t frames() const { return channels > 0 ? static_cast<int64_t>(samples.size()) / channels : 0; }
};

}  // namespace muvra::platform
