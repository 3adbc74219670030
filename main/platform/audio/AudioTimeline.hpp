#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "platform/MediaSample.hpp"

namespace muvra::platform {

// Lays captured sound onto the host clock as one unbroken run of chunks starting at `startNs`.
//
// A device says nothing reliable about when its sound was captured (a null sink's monitor reports
// latencies off by half a second), but every piece comes with an upper bound: its first frame was
// captured no later than the moment it was in hand minus the sound in hand before it. Sound waits for a
// while after it came in, so that later pieces, whose bounds carried back over the frames in between
// tighten its own, can show where it really began. Then it is laid down right after what went before
// unless its bound says otherwise by more than the tolerance: a bound later than that is a gap (filled
// with silence), an earlier one means the timeline ran ahead (the excess is dropped). While nothing
// comes in, silence keeps the timeline up to the waiting time before now.
//
// Not thread-safe: the owner serialises the calls.
class AudioTimeline {
 public:
  struct Settings {
    int sampleRate = 48000;
    int channels = 2;
    int64_t holdbackNs = 200'000'000;        // how long sound waits after it came in
    int64_t toleranceNs = 20'000'000;        // deviation from the bound that is left alone
    int64_t longestSilenceNs = 100'000'000;  // silence goes out in chunks of at most this length
  };
  using Emit = std::function<void(AudioChunk)>;

  AudioTimeline(int64_t startNs, Emit emit);
  AudioTimeline(int64_t startNs, Emit emit, Settings settings);

  // Interleaved `samples` (a partial last frame is ignored) that were in hand at `nowNs` and whose first
  // frame was captured at `latestStartNs` or before.
  void add(std::vector<float> samples, int64_t latestStartNs, int64_t nowNs);

  // Hands out the sound that waited long enough; with none waiting, fills with silence up to the
  // waiting time before `nowNs`.
  void advance(int64_t nowNs);

  // Hands out everything that waits, then silence up to `endNs`; nothing goes past it.
  void finish(int64_t endNs);

  // Where the next chunk will begin.
  int64_t nextPtsNs() const { return ptsOf(emittedFrames_); }

 private:
  struct Piece {
    std::vector<float> samples;
    int64_t latestStartNs = 0;
    int64_t arrivedNs = 0;
  };

  int64_t framesOf(const Piece& piece) const;
  int64_t ptsOf(int64_t frames) const;
  int64_t framesIn(int64_t ns) const;
  int64_t nsIn(int64_t frames) const;

  // Hands out the front piece; with `endNs`, none of it past that time.
  void placeFront(std::optional<int64_t> endNs);
  void emitSilence(int64_t frames);
  void emitSound(std::vector<float> samples);

  Settings settings_;
  int64_t startNs_;
  Emit emit_;
  int64_t emittedFrames_ = 0;
  std::deque<Piece> waiting_;
};

}  // namespace muvra::platform
