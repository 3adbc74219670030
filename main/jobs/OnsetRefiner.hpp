#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "export/SourceTimeline.hpp"
#include "export/VideoFrames.hpp"
#include "jobs/ThumbGrid.hpp"

namespace muvra {

// Pins the onset candidates of the activity series (250 ms steps) to the frame at which the change
// began: it decodes the 300 ms of video up to each candidate step at 30 samples a second, compares every
// sample with the first, and takes the first whose change reaches a threshold that grows with the change
// over the whole window. Stretches of video that no two windows share are read side by side, one
// decoder each; the onsets are the same whatever the number. Used by one thread.
class OnsetRefiner {
 public:
  static constexpr double lookBackMs = 300.0;
  static constexpr double sampleMs = 33.333333333333336;
  static constexpr std::int64_t minChange = 3;

  struct Onset {
    std::int64_t stepMs = 0;  // the candidate step's timeline time
    std::int64_t ms = 0;      // the onset frame's timeline time, never later than stepMs
    bool operator==(const Onset&) const = default;
  };

  // The search window of one candidate, in the piece's media time: [startMs, endMs], endMs the step's.
  struct Window {
    std::int64_t stepMs = 0;
    double startMs = 0;
    double endMs = 0;
  };

  struct Result {
    std::int64_t stepMs = 0;
    double startMs = 0;
    double endMs = 0;
    double onsetMs = 0;  // media time of the onset frame
  };

  // `threads`: stretches read at once, each opening its decoder with `openDecoder` (which may thus be
  // called from several threads at once); 0: one per core the process may use.
  OnsetRefiner(SourceSpec source, ThumbGrid grid,
               VideoFrames::DecoderFactory openDecoder = platform::openSerialVideoDecoder, int threads = 0);

  // The onsets of the candidate step indices (ascending), sorted by stepMs. No candidates open nothing.
  // Throws ExportFailure: MediaInfo::read's text, "No video track in <path>", the reader's reason (else
  // "Cannot read <path>" or "Reading failed").
  std::vector<Onset> refine(const std::vector<std::size_t>& candidates) const;

  // One result per window (sorted by startMs) that has an onset, in window order.
  std::vector<Result> refine(const SourcePiece& piece, const std::vector<Window>& windows) const;

 private:
  // Windows that share frames, and the ranges of video they are read from.
  struct Stretch {
    std::vector<Window> windows;
    std::vector<std::pair<double, double>> ranges;
  };
  std::vector<Result> read(platform::VideoDecoder& decoder, const std::string& path, const Stretch& stretch,
                           Orientation turned) const;

  SourceSpec source_;
  ThumbGrid grid_;
  VideoFrames::DecoderFactory openDecoder_;
  int threads_;
};

}  // namespace muvra
