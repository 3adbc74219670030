#pragma once

#include <cstdint>

namespace muvra::platform {

// Lays the chunks of one sound stream end to end on a track that begins at `startNs`, by their time
// stamps rather than by counting samples, so that sound lost on the way (a refused chunk, a silent
// source that delivers nothing) becomes silence instead of pulling later sound forward.
//
// The first sound placed lies exactly at its time, cut where it starts before the track; later chunks
// follow the one before seamlessly while they start within `toleranceNs` of its end (time stamps
// jitter), are preceded by silence when they start later, and lose their overlapping start when they
// start earlier.
class AudioPlacement {
 public:
  // What to do with a chunk: first `silenceFrames` frames of silence, then the chunk without its first
  // `skipFrames` frames (all of them when the chunk lies wholly before the track or its sound so far).
  struct Step {
    int64_t silenceFrames = 0;
    int64_t skipFrames = 0;
    bool operator==(const Step&) const = default;
  };

  AudioPlacement(int64_t startNs, int64_t toleranceNs) : anchorNs_(startNs), toleranceNs_(toleranceNs) {}

  // A chunk of `frames` frames at `rate` frames per second presented at `ptsNs`. A change of rate
  // carries on from where the sound so far ends.
  Step place(int64_t ptsNs, int64_t frames, int rate);

  // Where the sound placed so far ends.
  int64_t endNs() const;

 private:
  int64_t anchorNs_;
  int64_t toleranceNs_;
  int rate_ = 0;
  int64_t placed_ = 0;  // frames at rate_ since anchorNs_
  bool started_ = false;
};

}  // namespace muvra::platform
