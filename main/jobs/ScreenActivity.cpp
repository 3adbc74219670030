/*
 * Turns a timeline into the activity payload: a change series, its boxes and the refined onsets.
 * The entry point first checks the canvas and the timeline's length, then every step is located in
 * its piece, and runs of steps in one piece are scanned together, with a frame-by-frame reader as
 * fallback. The thumbnails stay aligned with the steps by index, empty where there is no picture,
 * so an index times the step length gives the timeline time throughout. Each thumbnail is compared
 * with the latest one before it that exists, and the resulting series selects the steps handed to
 * the onset refiner.
 */
#include "jobs/ScreenActivity.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "base/ExportFailure.hpp"
#include "jobs/OnsetRefiner.hpp"
#include "services/MediaInfo.hpp"

namespace muvra::ScreenActivity {

namespace {

// A fraction as the number its three-decimal text reads as: no floating-point noise in the output.
double threeDecimals(double value) {
  // Box fractions lie between 0 and 1, so the buffer is ample; 8/90 becomes the text 0.089 and is
  // read back as that number.
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return std::strtod(text, nullptr);
}

std::string timelineName(const std::string& file) { return file.empty() ? "timeline" : "timeline " + file; }

// Refuses a timeline that outlasts the media its pieces show by more than beyondMediaMs, naming the
// piece that ends last. Shorter timelines are taken without a look at their media.
void requireMedia(const SourceSpec& spec, double durationMs, const std::string& timeline) {
  if (durationMs <= beyondMediaMs) return;  // also refuses NaN further down
  double mediaMs = 0;
  // Only the first failure is kept, and it is thrown only if the timeline turns out too long for
  // the media that could be read.
  std::optional<ExportFailure> unreadable;
  std::map<std::string, double> lengths;
  for (const SourcePiece& piece : spec.pieces) {
    // Pieces that share a file read its length once. A file that fails keeps the length 0 and is
    // not tried again.
    auto [length, fresh] = lengths.try_emplace(piece.path, 0.0);
    if (fresh) {
      try {
        length->second = double(std::max<std::int64_t>(MediaInfo::read(piece.path).durationMs, 0));
      } catch (const ExportFailure& error) {
        if (!unreadable) unreadable = error;
      }
    }
    // A piece shows no more of its media than its span, and no more than its media holds.
    mediaMs += std::min(std::max(piece.toMs - piece.fromMs, 0.0), length->second);
  }
  if (durationMs <= mediaMs + beyondMediaMs) return;
  // A piece whose media cannot be read may be why: its own words say more.
  if (unreadable) throw *unreadable;
  std::size_t last = 0;
  for (std::size_t i = 0; i < spec.pieces.size(); ++i) {
    // On equal ends the earlier piece stays selected.
    if (!(spec.pieces[i].endMs() <= spec.pieces[last].endMs())) last = i;
  }
  throw ExportFailure("The " + timelineName(timeline) + " lasts " + millisecondsText(durationMs) +
                      " ms (piece " + std::to_string(last) +
                      " ends there), more than 10 minutes beyond the " + millisecondsText(mediaMs) +
                      " ms of media its pieces show");
}

// Caps only the upper end, so that the narrowing cast cannot overflow; sides of zero or less are
// refused in analyze before this runs.
int canvasSide(std::int64_t side) { return static_cast<int>(std::min<std::int64_t>(side, INT_MAX)); }

// Batches of consecutive steps of one piece (or of a gap), each turned into thumbnails at once.
class ThumbnailSeries {
 public:
  // Keeps references only, so the spec, grid and sources must outlive the series.
  ThumbnailSeries(const SourceSpec& spec, const ThumbGrid& grid, const Sources& sources)
      : spec_(spec), grid_(grid), sources_(sources) {}

  void add(const std::optional<SourceFrames::Location>& location) {
    const std::optional<std::size_t> piece =
        location ? std::optional<std::size_t>(location->index) : std::nullopt;
    // Two empty optionals compare equal, so neighbouring gap steps form one batch too. The flush
    // has to come before the assignment because it reads batch_ to know whose steps are pending.
    if (piece != batch_) {
      flush();
      batch_ = piece;
    }
    // The 0 for a gap step is a placeholder: only the number of pending entries matters there.
    pending_.push_back(location ? location->mediaMs : 0);
  }

  // Call once, after the last add: it flushes the batch still pending and moves the result out.
  std::vector<std::optional<Thumbnail>> finish() {
    flush();
    return std::move(thumbnails_);
  }

 private:
  void flush() {
    std::vector<double> pending = std::exchange(pending_, {});
    if (!batch_ || pending.empty()) {
      // A gap adds one empty thumbnail per step; with nothing pending the size stays as it is.
      thumbnails_.resize(thumbnails_.size() + pending.size());
      return;
    }
    const SourcePiece& piece = spec_.pieces[*batch_];
    // The filter compares against the piece's span on the timeline, so it must run before the
    // conversion to media times.
    const std::vector<double> exact =
        sourceTimes(decodeTimes(spec_.decodeAtMs.value_or(std::vector<double>{}), piece), piece);
    std::vector<std::optional<Thumbnail>> scanned;
    try {
      PieceScan scan(piece, grid_, exact, sources_.packets, sources_.threads);
      scanned = scan.scan(pending);
    } catch (const std::exception&) {
      // Read again frame by frame; only that reader's failure ends the job.
      VideoFrames frames(piece.path, sources_.frames);
      try {
        scanned = fallbackThumbs(pending, frames, grid_);
      } catch (...) {
        frames.cancel();
        throw;
      }
      frames.cancel();
    }
    for (auto& thumbnail : scanned) thumbnails_.push_back(std::move(thumbnail));
  }

  const SourceSpec& spec_;
  const ThumbGrid& grid_;
  const Sources& sources_;
  std::optional<std::size_t> batch_;  // the piece of the pending steps; none for a gap (also at first)
  std::vector<double> pending_;
  std::vector<std::optional<Thumbnail>> thumbnails_;
};

}  // namespace

Change compare(const Thumbnail& a, const Thumbnail& b, int width, int height) {
  Change change;
  if (width <= 0 || height <= 0) return change;
  // Rounds up so that a partial block at the right or bottom edge counts: a 160 × 90 thumbnail has
  // 20 × 12 blocks, the last row 2 pixels high.
  const int blocksWide = (width + blockSize - 1) / blockSize,
            blocksHigh = (height + blockSize - 1) / blockSize;
  std::vector<int> blocks(std::size_t(blocksWide) * std::size_t(blocksHigh), 0);
  std::int64_t changed = 0;
  // Pixels beyond the shorter buffer count as unchanged but still belong to the area the per mille
  // is taken of.
  const std::size_t length = std::min({a.size(), b.size(), std::size_t(width) * std::size_t(height)});
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t k = std::size_t(y) * width + x;
      if (k >= length) break;
      if (std::abs(int(a[k]) - int(b[k])) > pixelThreshold) {
        ++changed;
        ++blocks[std::size_t(y / blockSize) * blocksWide + x / blockSize];
      }
    }
  }
  // Integer division rounds down: of 14400 pixels, 143 changed give 9 and 144 give 10, the first
  // value that counts as significant.
  change.perMille = changed * 1000 / (std::int64_t(width) * height);
  if (changed < 1) return change;
  // These start values make the final test fail when no block qualifies, which leaves the box
  // empty.
  int minX = INT_MAX, minY = INT_MAX, maxX = INT_MIN, maxY = INT_MIN;
  for (int j = 0; j < blocksHigh; ++j) {
    for (int i = 0; i < blocksWide; ++i) {
      const int blockWidth = std::min(blockSize, width - blockSize * i);
      const int blockHeight = std::min(blockSize, height - blockSize * j);
      // The threshold follows the block's real area: a full 8 × 8 block needs 8 changed pixels, an
      // 8 × 2 edge block only 2.
      if (double(blocks[std::size_t(j) * blocksWide + i]) < double(blockWidth * blockHeight) * blockFraction)
        continue;
      minX = std::min(minX, blockSize * i);
      minY = std::min(minY, blockSize * j);
      maxX = std::max(maxX, blockSize * i + blockWidth);
      maxY = std::max(maxY, blockSize * j + blockHeight);
    }
  }
  if (minX < maxX && minY < maxY) {
    change.box = std::array<double, 4>{double(minX) / width, double(minY) / height,
                                       double(maxX - minX) / width, double(maxY - minY) / height};
  }
  return change;
}

std::vector<std::size_t> onsetCandidates(const std::vector<std::int64_t>& changes) {
  std::vector<std::size_t> candidates;
  // The start of the timeline counts as the end of a burst, so no step before 1000 ms can be a
  // candidate.
  std::int64_t previousEnd = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (changes[i] < significantPerMille) continue;
    const std::int64_t t = static_cast<std::int64_t>(i) * stepMs;
    if (t - previousEnd >= quietMs) candidates.push_back(i);
    // Every significant step moves the end, candidate or not. With steps 4, 5 and 10 significant,
    // 4 (1000 ms) qualifies, 5 follows directly, and 10 (2500 ms) qualifies 1000 ms after the end
    // at 1500.
    previousEnd = t + stepMs;
  }
  return candidates;
}

std::vector<double> decodeTimes(const std::vector<double>& decodeAtMs, const SourcePiece& piece) {
  std::vector<double> times;
  for (double t : decodeAtMs) {
    // The end is exclusive, so a time on the border of two adjoining pieces goes to the later one.
    if (piece.atMs <= t && t < piece.endMs()) times.push_back(t);
  }
  return times;
}

std::vector<double> sourceTimes(const std::vector<double>& times, const SourcePiece& piece) {
  std::vector<double> media;
  media.reserve(times.size());
  // For a piece at 5000 on the timeline that starts at 2000 in its media, 5250 becomes 2250.
  for (double t : times) media.push_back(t - piece.atMs + piece.fromMs);
  return media;
}

std::vector<std::optional<Thumbnail>> thumbnails(const SourceSpec& spec, const ThumbGrid& grid,
                                                 std::int64_t durationMs, const Sources& sources) {
  const SourceFrames frames(spec, sources.frames);
  ThumbnailSeries series(spec, grid, sources);
  for (std::int64_t t = 0; t < durationMs; t += stepMs) series.add(frames.locate(double(t)));
  return series.finish();
}

std::vector<std::optional<Thumbnail>> fallbackThumbs(const std::vector<double>& times, VideoFrames& frames,
                                                     const ThumbGrid& grid) {
  std::vector<std::optional<Thumbnail>> thumbnails;
  std::optional<ThumbSampler> sampler;
  for (double t : times) {
    const std::optional<platform::VideoPicture> picture = frames.frame(t);
    if (!picture) {
      thumbnails.emplace_back();
      continue;
    }
    // The sampler is reused until the picture size changes.
    if (!sampler || !sampler->matches(picture->width(), picture->height()))
      sampler.emplace(grid, picture->width(), picture->height(), frames.orientation());
    thumbnails.emplace_back(sampler->sample(*picture));
  }
  return thumbnails;
}

namespace {

Payload measure(const SourceSpec& spec, std::int64_t durationMs, const Sources& sources) {
  const ThumbGrid grid(canvasSide(spec.width), canvasSide(spec.height), thumbSide);

  const std::vector<std::optional<Thumbnail>> thumbs = thumbnails(spec, grid, durationMs, sources);
  std::vector<std::int64_t> changes;
  Payload boxes = Payload::array();
  // Points into thumbs, which stays unmodified for the whole loop. It survives gaps, so the first
  // picture after one is compared with the last picture before it.
  const Thumbnail* latest = nullptr;
  for (const std::optional<Thumbnail>& thumb : thumbs) {
    if (!thumb || latest == nullptr) {
      changes.push_back(0);
      boxes.push_back(nullptr);
      if (thumb) latest = &*thumb;
      continue;
    }
    const Change change = compare(*latest, *thumb, grid.width, grid.height);
    changes.push_back(change.perMille);
    if (change.box) {
      Payload box = Payload::array();
      for (double value : *change.box) box.push_back(threeDecimals(value));
      boxes.push_back(std::move(box));
    } else {
      boxes.push_back(nullptr);
    }
    latest = &*thumb;
  }

  Payload result = {{"stepMs", stepMs}, {"durationMs", durationMs}, {"changes", changes}, {"boxes", boxes}};
  // The key is set only once the whole list is built, so a failure midway leaves no partial
  // onsets.
  try {
    const OnsetRefiner refiner(spec, grid, sources.onsetFrames, sources.threads);
    Payload onsets = Payload::array();
    for (const OnsetRefiner::Onset& onset : refiner.refine(onsetCandidates(changes)))
      onsets.push_back({onset.stepMs, onset.ms});
    result["onsets"] = std::move(onsets);
  } catch (const std::exception&) {
    // The series stands without its onsets.
  }
  return result;
}

}  // namespace

Payload analyze(const SourceSpec& spec, const Sources& sources, const std::string& timeline) {
  if (spec.width <= 0 || spec.height <= 0 || spec.pieces.empty())
    throw ExportFailure("The recording has no video");
  const double duration = std::trunc(spec.durationMs());
  // Has to precede the cast below: a NaN duration ends here with an exception, whereas clamp would
  // let it through.
  requireMedia(spec, duration, timeline);
  try {
    // Converting a double outside the 64-bit range is undefined, hence the clamp; both bounds are
    // exact as doubles.
    return measure(spec, static_cast<std::int64_t>(std::clamp(duration, -9e15, 9e15)), sources);
  } catch (const std::bad_alloc&) {
    throw ExportFailure("Not enough memory to scan the " + timelineName(timeline) + ", which lasts " +
                        millisecondsText(duration) + " ms");
  }
}

}  // namespace muvra::ScreenActivity
