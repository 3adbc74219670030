#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/AudioCapture.hpp"

namespace muvra::test {

// Collects the chunks an audio capture hands out, from whatever thread, for a test to look at.
class CapturedAudio {
 public:
  platform::AudioCapture::ChunkHandler handler();

  std::vector<platform::AudioChunk> chunks() const;

  // Waits until `done` holds for the chunks so far; false when `timeout` passed first.
  bool waitFor(const std::function<bool(const std::vector<platform::AudioChunk>&)>& done,
               std::chrono::milliseconds timeout) const;
  // Waits until the chunks reach host time `ns`.
  bool waitUntilCovered(int64_t ns, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<platform::AudioChunk> chunks_;
};

// The first channel of a run of chunks, laid end to end, with where it begins on the host clock.
struct MonoSound {
  int64_t startNs = 0;
  int sampleRate = 48000;
  std::vector<float> samples;

  int64_t timeOf(int64_t frame) const { return startNs + frame * 1'000'000'000 / sampleRate; }
};
MonoSound firstChannel(const std::vector<platform::AudioChunk>& chunks);

// A stretch of frames [begin, end).
struct Stretch {
  int64_t begin = 0;
  int64_t end = 0;
};

// The stretches whose 10 ms blocks peak above `threshold`, joined across quieter blocks shorter than
// 50 ms (the zero crossings of a tone).
std::vector<Stretch> loudStretches(const MonoSound& sound, float threshold);

float peak(const MonoSound& sound, Stretch stretch);
// The frequency of a tone from its zero crossings.
double toneFrequency(const MonoSound& sound, Stretch stretch);

// The first gap or overlap between consecutive chunks, or a chunk that is not 48000 Hz with whole
// frames of the first chunk's channels; empty when the chunks form one unbroken run.
std::string timelineFault(const std::vector<platform::AudioChunk>& chunks);

}  // namespace muvra::test
