#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Output.hpp"
#include "export/SourceTimeline.hpp"
#include "export/VideoFrames.hpp"
#include "jobs/PieceScan.hpp"
#include "jobs/ThumbGrid.hpp"

// The "activity" job: how much the recorded screen changes over a timeline. The timeline is sampled
// every 250 ms into thumbnails; each step reports the share of changed thumbnail pixels and the box
// around the changed area, and the steps that start a burst of change after a quiet second become
// onsets, pinned to a frame by the onset refiner.
namespace muvra::ScreenActivity {

inline constexpr int stepMs = 250;
inline constexpr int thumbSide = 160;
inline constexpr int pixelThreshold = 24;
inline constexpr int blockSize = 8;
inline constexpr double blockFraction = 0.125;
inline constexpr std::int64_t significantPerMille = 10;
inline constexpr std::int64_t quietMs = 1000;

// The change between two thumbnails of one grid: per mille of pixels that differ by more than 24, and
// the box [x, y, width, height] (fractions of the thumbnail, top-left origin) around the 8 × 8 blocks
// of which at least an eighth changed; no box for a scattered change.
struct Change {
  std::int64_t perMille = 0;
  std::optional<std::array<double, 4>> box;
};
Change compare(const Thumbnail& earlier, const Thumbnail& later, int width, int height);

// Indices of the significant steps (at least 10 per mille) that follow at least 1000 ms without one.
std::vector<std::size_t> onsetCandidates(const std::vector<std::int64_t>& changes);

// The times of `decodeAtMs` within the piece's span on the timeline, in list order.
std::vector<double> decodeTimes(const std::vector<double>& decodeAtMs, const SourcePiece& piece);
// Timeline times as times inside the piece's media file.
std::vector<double> sourceTimes(const std::vector<double>& times, const SourcePiece& piece);

// Where the job reads video: the compressed samples for the scanner, the frame reader for its fallback,
// the frame readers of the onset refiner (several at once). Tests put fakes here.
struct Sources {
  PieceScan::ReaderFactory packets = platform::openVideoPacketReader;
  VideoFrames::DecoderFactory frames = platform::openVideoDecoder;
  VideoFrames::DecoderFactory onsetFrames = platform::openSerialVideoDecoder;
  // Decoders the scanner and the onset refiner each run at once; 0: one per core the process may use.
  // The result is the same whatever the number.
  int threads = 0;
};

// One optional thumbnail per step below `durationMs`. Consecutive steps of one piece are scanned in one
// pass; a piece the scanner cannot read is read again frame by frame, whose error ends the job.
std::vector<std::optional<Thumbnail>> thumbnails(const SourceSpec& spec, const ThumbGrid& grid,
                                                 std::int64_t durationMs, const Sources& sources = {});

// The thumbnails of media times through a frame reader; none where it has no frame.
std::vector<std::optional<Thumbnail>> fallbackThumbs(const std::vector<double>& times, VideoFrames& frames,
                                                     const ThumbGrid& grid);

// Gaps, stills and last frames held past their media's end may make a timeline outlast the media its
// pieces show by this much at most; beyond it every step would measure time that no media has.
inline constexpr double beyondMediaMs = 10 * 60 * 1000;

// {"stepMs", "durationMs", "changes", "boxes", "onsets"} ("onsets" left out when refining fails).
// `timeline` names the timeline file in error texts (empty: none). Throws ExportFailure "The recording
// has no video" for a canvas without area or a timeline without pieces; "The timeline <name> lasts ..."
// for one that outlasts its media by more than beyondMediaMs (or the error of a piece's media that
// cannot be read, then); "Not enough memory to scan the timeline <name> ..."; or the frame reader's
// error.
Payload analyze(const SourceSpec& spec, const Sources& sources = {}, const std::string& timeline = {});

}  // namespace muvra::ScreenActivity
