#pragma once

#include <concepts>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/MediaSample.hpp"

namespace muvra {

using platform::SampleTiming;

// A video frame, audio chunk or any other sample that carries its timing in a `timing` member.
template <typename Sample>
concept TimedSample = requires(Sample& sample) {
  { sample.timing } -> std::same_as<SampleTiming&>;
};

// Cuts the paused stretches out of a recording's timelines. Times going in and out are host media clock
// seconds; the clock never reads the time itself. Shared by the sample queue, the main thread and the
// command tasks: every operation is safe from any thread and none throws.
class PauseClock {
 public:
  // A finished pause; `end` > `start` always.
  struct Span {
    double start = 0;
    double end = 0;
  };

  // A sample moved onto the recording's timeline, with the caller's presentation time moved alike.
  struct Retimed {
    SampleTiming timing;
    int64_t ptsNs = 0;
  };

  bool isPaused() const;
  void reset();

  // False, changing nothing, when a pause is already in progress.
  bool pause(double at);
  // False, changing nothing, when no pause is in progress. A resume at or before the pause's start ends
  // the pause without adding a span.
  bool resume(double at);

  // The paused time before the interval [start, start + duration], or nothing when the interval touches
  // a pause. A negative or NaN duration counts as 0.
  std::optional<double> offset(double start, double duration = 0) const;
  // The recording time of host time `at`, or nothing when it falls into a pause.
  std::optional<double> map(double at) const;
  // The recording time at host time `at`; inside a pause, the moment that pause began.
  double elapsed(double at) const;

  // Moves a sample whose presentation time on the host clock is `ptsNs` onto the recording's timeline.
  // Nothing means the caller drops the sample: it lies in a pause, straddles one, or cannot be moved.
  // The sample's own time stamp (which may be on a device clock) is shifted by the same amount as
  // `ptsNs`; with no paused time before it the sample comes back untouched.
  std::optional<Retimed> retime(const SampleTiming& timing, int64_t ptsNs) const;

  template <TimedSample Sample>
  std::optional<std::pair<Sample, int64_t>> retime(Sample sample, int64_t ptsNs) const {
    auto moved = retime(sample.timing, ptsNs);
    if (!moved) return std::nullopt;
    sample.timing = moved->timing;
    return std::pair<Sample, int64_t>(std::move(sample), moved->ptsNs);
  }

 private:
  mutable std::mutex lock_;
  // Finished pauses in the order they ended, which is time order: they never overlap.
  std::vector<Span> spans_;
  std::optional<double> pausedAt_;
};

}  // namespace muvra
