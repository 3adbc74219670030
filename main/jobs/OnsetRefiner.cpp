/*
 * Turns candidate steps into onset times in two passes. The first refine() maps each step to a
 * piece of the source and a short window of its media time, and groups the windows by piece. The
 * second cuts a piece's windows into stretches, which threads take from a shared counter and hand
 * to read(). There one decoder feeds frames to a WindowSampler, and the thumbnails it keeps are
 * compared with the first of their window. Results return in window order, are moved to timeline
 * time and sorted by step.
 */
#include "jobs/OnsetRefiner.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "base/ExportFailure.hpp"
#include "jobs/ScreenActivity.hpp"
#include "platform/Cores.hpp"
#include "services/MediaInfo.hpp"

namespace muvra {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::int32_t kRangeTimescale = 60000;

// Rounds to ticks of 1/60000 s, so 100 ms becomes 6000. The clamp keeps the value within what the
// cast to a 64-bit integer can hold.
platform::MediaTime rangeTime(double ms) {
  const double value = std::clamp(std::round(ms / 1000 * kRangeTimescale), -9e15, 9e15);
  return {static_cast<std::int64_t>(value), kRangeTimescale};
}

// A time without a usable timescale becomes infinity, which read() takes as past the end of the
// range.
double millisecondsOf(const platform::MediaTime& time) {
  return time.timescale > 0 ? double(time.value) * 1000 / time.timescale : kInfinity;
}

// The sampling of one piece's windows: each window's sample times are startMs, startMs + 1/30 s, ...
// and endMs itself; a sample time takes the frame held when the first frame after it arrives.
class WindowSampler {
 public:
  // Windows and grid are kept by reference and must outlive the sampler.
  WindowSampler(const std::vector<OnsetRefiner::Window>& windows, const ThumbGrid& grid,
                Orientation orientation)
      : windows_(windows), grid_(grid), orientation_(orientation), samples_(windows.size()) {
    if (!windows_.empty()) next_ = windows_.front().startMs;
  }

  bool windowsRemain() const { return current_ < windows_.size(); }

  // Earlier sample times must be served from the old frame before it is replaced. With frames at
  // 0, 40 and 80 ms and a window from 0, the frame at 40 settles the samples at 0 and 33.3, and
  // the one at 80 settles 66.7 with frame 40.
  void frame(double ms, const platform::VideoPicture& picture) {
    advance(ms);
    if (!windowsRemain()) return;
    held_ = picture;
    heldMs_ = ms;
    heldThumb_.reset();
  }

  // Closes the windows that end before `limit`. The held frame goes with its window, so it can't
  // enter the list of the next one, whose early sample times take the first frame that arrives for
  // it.
  void advance(double limit) {
    consume(limit);
    while (windowsRemain() && limit > windows_[current_].endMs) {
      consume(kInfinity);
      ++current_;
      held_.reset();
      heldThumb_.reset();
      if (windowsRemain()) next_ = windows_[current_].startMs;
    }
  }

  const std::vector<std::vector<std::pair<double, Thumbnail>>>& samples() const { return samples_; }

 private:
  void consume(double limit) {
    while (windowsRemain() && next_ <= windows_[current_].endMs && next_ < limit) {
      if (held_) {
        // The thumbnail is made only once a sample time lands on the frame, so frames between
        // samples cost no scaling.
        if (!heldThumb_) {
          if (!sampler_ || !sampler_->matches(held_->width(), held_->height()))
            sampler_.emplace(grid_, held_->width(), held_->height(), orientation_);
          heldThumb_ = sampler_->sample(*held_);
        }
        auto& list = samples_[current_];
        // Several sample times can fall on one slow frame; it is listed once, under its own time.
        if (list.empty() || list.back().first != heldMs_) list.emplace_back(heldMs_, *heldThumb_);
      }
      const double end = windows_[current_].endMs;
      // The last step is shortened to land on the window's end, and infinity then marks the window
      // as fully sampled.
      next_ = next_ < end ? std::min(next_ + OnsetRefiner::sampleMs, end) : kInfinity;
    }
  }

  const std::vector<OnsetRefiner::Window>& windows_;
  const ThumbGrid& grid_;
  Orientation orientation_;
  std::size_t current_ = 0;
  double next_ = kInfinity;
  std::optional<platform::VideoPicture> held_;
  double heldMs_ = 0;
  std::optional<Thumbnail> heldThumb_;
  std::optional<ThumbSampler> sampler_;
  std::vector<std::vector<std::pair<double, Thumbnail>>> samples_;
};

}  // namespace

OnsetRefiner::OnsetRefiner(SourceSpec source, ThumbGrid grid, VideoFrames::DecoderFactory openDecoder,
                           int threads)
    : source_(std::move(source)),
      grid_(grid),
      openDecoder_(std::move(openDecoder)),
      threads_(threads > 0 ? threads : platform::usableCores()) {}

std::vector<OnsetRefiner::Onset> OnsetRefiner::refine(const std::vector<std::size_t>& candidates) const {
  if (candidates.empty()) return {};
  const SourceFrames frames(source_);
  std::map<std::size_t, std::vector<Window>> groups;
  for (std::size_t candidate : candidates) {
    const auto stepMs = static_cast<std::int64_t>(candidate) * ScreenActivity::stepMs;
    const auto location = frames.locate(double(stepMs));
    if (!location) continue;
    const SourcePiece& piece = source_.pieces[location->index];
    const double x = location->mediaMs;
    // The look-back stops at the piece's start. A step at media time 5000 gets 4700 to 5000, or
    // 4900 to 5000 if the piece starts at 4900; a step on the very start has no window.
    const double start = std::max(piece.fromMs, x - lookBackMs);
    if (x > start) groups[location->index].push_back({stepMs, start, x});
  }
  std::vector<Onset> onsets;
  for (auto& [index, windows] : groups) {
    std::stable_sort(windows.begin(), windows.end(),
                     [](const Window& a, const Window& b) { return a.startMs < b.startMs; });
    const SourcePiece& piece = source_.pieces[index];
    for (const Result& result : refine(piece, windows)) {
      // Media time to timeline time: an onset at 2900 in a piece cut from 2000 and placed at 5000
      // gives 5900. Rounding must not carry the onset past its step, hence the minimum below.
      const double ms = std::round(result.onsetMs + piece.atMs - piece.fromMs);
      const auto rounded = static_cast<std::int64_t>(std::clamp(ms, -9e15, 9e15));
      onsets.push_back({result.stepMs, std::min(result.stepMs, rounded)});
    }
  }
  std::stable_sort(onsets.begin(), onsets.end(),
                   [](const Onset& a, const Onset& b) { return a.stepMs < b.stepMs; });
  return onsets;
}

std::vector<OnsetRefiner::Result> OnsetRefiner::refine(const SourcePiece& piece,
                                                       const std::vector<Window>& windows) const {
  const std::string& path = piece.path;
  const MediaInfo info = MediaInfo::read(path);
  if (!info.video) throw ExportFailure("No video track in " + path);

  // Ranges never overlap: a window that starts at or before the end of the one before begins after it.
  // A window that starts after the end of every range before it opens a stretch of its own, which no
  // frame of another stretch reaches.
  std::vector<Stretch> stretches;
  double previousEnd = -kInfinity;
  for (const Window& window : windows) {
    if (stretches.empty() || window.startMs > previousEnd) stretches.emplace_back();
    Stretch& stretch = stretches.back();
    stretch.windows.push_back(window);
    // Windows 0 to 300 and 250 to 550 give the ranges 0 to 301 and 302 to 551 in one stretch. A
    // window that lies wholly within what is already covered adds no range but stays in the
    // stretch.
    const double start = std::max(window.startMs, previousEnd + 1);
    const double end = window.endMs + 1;
    if (end > start) {
      stretch.ranges.emplace_back(start, end);
      previousEnd = end;
    }
  }

  // Also keeps the helper count below from wrapping around, as it subtracts one from the number of
  // stretches.
  if (stretches.empty()) return {};
  std::vector<std::vector<Result>> found(stretches.size());
  std::vector<std::exception_ptr> failures(stretches.size());
  std::atomic<std::size_t> taken = 0;
  std::atomic<bool> failed = false;
  const Orientation turned = orientation(info.transform);
  const auto work = [&] {
    std::unique_ptr<platform::VideoDecoder> decoder;
    // The counter gives a stretch to one thread only, so the slots of `found` and `failures` need
    // no lock. After a failure no new stretch is begun.
    for (std::size_t s = taken++; s < stretches.size() && !failed; s = taken++) {
      try {
        if (!decoder) {
          try {
            decoder = openDecoder_(path);
          } catch (const ExportFailure&) {
            throw;
          } catch (const std::exception& error) {
            throw ExportFailure(reasonOr(error, "Cannot read " + path));
          }
        }
        found[s] = read(*decoder, path, stretches[s], turned);
      } catch (...) {
        failures[s] = std::current_exception();
        failed = true;
      }
    }
    // A range is left at the first frame past its end, so the decoder may still have a reading
    // under way.
    if (decoder) decoder->cancel();
  };
  {
    // The calling thread works too, hence one helper fewer. The closing brace joins the helpers
    // before their results are read.
    const std::size_t helpers = std::min(stretches.size(), std::size_t(threads_)) - 1;
    std::vector<std::jthread> others;
    for (std::size_t i = 0; i < helpers; ++i) others.emplace_back(work);
    work();
  }
  // If several stretches failed, the earliest one's error is thrown.
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  std::vector<Result> results;
  for (auto& part : found) results.insert(results.end(), part.begin(), part.end());
  return results;
}

std::vector<OnsetRefiner::Result> OnsetRefiner::read(platform::VideoDecoder& decoder, const std::string& path,
                                                     const Stretch& stretch, Orientation turned) const {
  WindowSampler sampler(stretch.windows, grid_, turned);
  for (const auto& [start, end] : stretch.ranges) {
    try {
      decoder.start(rangeTime(start));
    } catch (const std::exception& error) {
      throw ExportFailure(reasonOr(error, "Cannot read " + path));
    }
    for (;;) {
      std::optional<platform::VideoPicture> picture;
      try {
        picture = decoder.next();
      } catch (const std::exception& error) {
        throw ExportFailure(reasonOr(error, "Reading failed"));
      }
      if (!picture) break;
      const double ms = millisecondsOf(picture->time());
      // Past the range: a frame the reading of the range does not hand out.
      if (ms >= end) break;
      if (!std::isfinite(ms)) continue;
      sampler.frame(ms, *picture);
    }
  }
  // No frame follows the last one, so its sample times are settled here and the remaining windows
  // closed.
  sampler.advance(kInfinity);

  const std::vector<Window>& windows = stretch.windows;
  std::vector<Result> results;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    const auto& list = sampler.samples()[w];
    // A change needs two different frames to show.
    if (list.size() < 2) continue;
    const std::int64_t total =
        ScreenActivity::compare(list.front().second, list.back().second, grid_.width, grid_.height).perMille;
    if (total < minChange) continue;
    // A total of 30 gives 10, 13 gives 6 and 4 gives 3. The threshold never exceeds the total, so
    // the last sample meets it at the latest.
    const std::int64_t threshold = total >= 20 ? 10 : total < 6 ? 3 : total / 2;
    for (std::size_t i = 1; i < list.size(); ++i) {
      if (ScreenActivity::compare(list.front().second, list[i].second, grid_.width, grid_.height).perMille >=
          threshold) {
        results.push_back({windows[w].stepMs, windows[w].startMs, windows[w].endMs, list[i].first});
        break;
      }
    }
  }
  return results;
}

}  // namespace muvra
