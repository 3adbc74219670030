/*
 * Collects audio chunks from a capture thread and measures what was recorded. The handler appends
 * under a mutex and wakes the waiting test, which then takes a copy of the chunks. firstChannel()
 * flattens that copy into one channel, loudStretches() finds where it sounds, and peak() and
 * toneFrequency() measure a stretch. timelineFault() works on the chunks themselves, because
 * flattening drops their time stamps.
 */
#include "support/CapturedAudio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace muvra::test {

platform::AudioCapture::ChunkHandler CapturedAudio::handler() {
  // The handler keeps a bare pointer to this object, which therefore has to outlive the capture
  // that calls it.
  return [this](platform::AudioChunk chunk) {
    {
      std::lock_guard lock(mutex_);
      chunks_.push_back(std::move(chunk));
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    changed_.notify_all();
  };
}

std::vector<platform::AudioChunk> CapturedAudio::chunks() const {
  std::lock_guard lock(mutex_);
  return chunks_;
}

bool CapturedAudio::waitFor(const std::function<bool(const std::vector<platform::AudioChunk>&)>& done,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition runs with the mutex held, so `done` must not call chunks() on this object: it
  // would lock the same mutex again.
  return changed_.wait_for(lock, timeout, [&] { return done(chunks_); });
}

bool CapturedAudio::waitUntilCovered(int64_t ns, std::chrono::milliseconds timeout) const {
  return waitFor(
      [ns](const auto& chunks) {
        // Looks only at the end of the last chunk, which relies on chunks arriving in time order.
        return !chunks.empty() && chunks.back().timing.ptsNs + chunks.back().timing.durationNs >= ns;
      },
      timeout);
}

MonoSound firstChannel(const std::vector<platform::AudioChunk>& chunks) {
  MonoSound sound;
  if (chunks.empty()) return sound;
  sound.startNs = chunks.front().timing.ptsNs;
  sound.sampleRate = chunks.front().sampleRate;
  for (const auto& chunk : chunks) {
    // Samples are interleaved, so stepping by the channel count picks the first of each frame: L0
    // R0 L1 R1 gives L0 L1. The count must be at least 1 for the loop to advance.
    for (size_t i = 0; i < chunk.samples.size(); i += static_cast<size_t>(chunk.channels)) {
      sound.samples.push_back(chunk.samples[i]);
    }
  }
  return sound;
}

std::vector<Stretch> loudStretches(const MonoSound& sound, float threshold) {
  // At 48000 Hz a block is 480 frames and the bridge 2400. The rate must be at least 100, or the
  // block length would be zero.
  const int64_t block = sound.sampleRate / 100;
  const int64_t bridge = sound.sampleRate / 20;
  const auto total = static_cast<int64_t>(sound.samples.size());
  std::vector<Stretch> stretches;
  for (int64_t begin = 0; begin < total; begin += block) {
    int64_t end = std::min(total, begin + block);
    float loudest = 0;
    for (int64_t i = begin; i < end; ++i) loudest = std::max(loudest, std::fabs(sound.samples[i]));
    if (loudest <= threshold) continue;
    // With a stretch ending at frame 480, a loud block at 2880 is exactly 2400 away and still
    // joins; one at 3360 starts a new stretch.
    if (!stretches.empty() && begin - stretches.back().end <= bridge) {
      stretches.back().end = end;
    } else {
      stretches.push_back({begin, end});
    }
  }
  return stretches;
}

float peak(const MonoSound& sound, Stretch stretch) {
  float loudest = 0;
  for (int64_t i = stretch.begin; i < stretch.end; ++i)
    loudest = std::max(loudest, std::fabs(sound.samples[i]));
  return loudest;
}

double toneFrequency(const MonoSound& sound, Stretch stretch) {
  int64_t crossings = 0;
  int64_t first = -1, last = -1;
  for (int64_t i = stretch.begin + 1; i < stretch.end; ++i) {
    if ((sound.samples[i - 1] < 0) != (sound.samples[i] < 0)) {
      if (first < 0) first = i;
      last = i;
      ++crossings;
    }
  }
  // One crossing spans no time, so there is nothing to divide by.
  if (crossings < 2) return 0;
  // A tone crosses zero twice per period, so n crossings span (n - 1) / 2 periods. At 48000 Hz,
  // five crossings over 96 frames are 2 periods in 0.002 s, which is 1000 Hz.
  return (crossings - 1) / 2.0 / (static_cast<double>(last - first) / sound.sampleRate);
}

std::string timelineFault(const std::vector<platform::AudioChunk>& chunks) {
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto& chunk = chunks[i];
    std::string where = "chunk " + std::to_string(i) + ": ";
    if (chunk.sampleRate != 48000 || chunk.channels != chunks.front().channels || chunk.channels < 1)
      return where + "not 48000 Hz with the channels of the first";
    if (chunk.samples.empty() || chunk.samples.size() % size_t(chunk.channels) != 0)
      return where + "no whole frames";
    int64_t expected = chunk.frames() * 1'000'000'000 / 48000;
    // The division above drops the fraction, so a duration rounded the other way may differ by 1
    // ns.
    if (std::abs(chunk.timing.durationNs - expected) > 1) {
      return where + "lasts " + std::to_string(chunk.timing.durationNs) + " ns for " +
             std::to_string(chunk.frames()) + " frames";
    }
    if (i == 0) continue;
    const auto& before = chunks[i - 1].timing;
    // Positive for a gap, negative for an overlap. No rounding is forgiven here: each chunk must
    // begin exactly where the previous one ends.
    int64_t gap = chunk.timing.ptsNs - (before.ptsNs + before.durationNs);
    if (gap != 0) return where + "begins " + std::to_string(gap) + " ns after the previous one ends";
  }
  return "";
}

}  // namespace muvra::test
