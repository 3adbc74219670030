#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "platform/audio/AudioTimeline.hpp"

namespace muvra::platform {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000 * kMs;
constexpr int kRate = 48000;
constexpr int64_t kFragment = 480;        // frames a device hands over at once
constexpr int64_t kStart = 50 * kSecond;  // host time of the start

// The interleaved stereo frames of a device, numbered from 1 so that silence (0, 0) stands apart.
void appendFrame(std::vector<float>& samples, int64_t number) {
  samples.push_back(static_cast<float>(number / 4096));
  samples.push_back(static_cast<float>(number % 4096));
}
int64_t frameNumber(const float* frame) {
  return static_cast<int64_t>(frame[0]) * 4096 + static_cast<int64_t>(frame[1]);
}

TEST(AudioTimelineTest, SilenceKeepsTheTimelineWhileNothingComes) {
  std::vector<AudioChunk> chunks;
  AudioTimeline timeline(kStart, [&](AudioChunk chunk) { chunks.push_back(std::move(chunk)); });
  timeline.advance(kStart + 100 * kMs);  // still within the waiting time
  EXPECT_TRUE(chunks.empty());
  timeline.advance(kStart + kSecond);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.front().timing.ptsNs, kStart);
  EXPECT_EQ(timeline.nextPtsNs(), kStart + 800 * kMs);
  timeline.finish(kStart + 1500 * kMs);
  EXPECT_EQ(timeline.nextPtsNs(), kStart + 1500 * kMs);
  int64_t expectedPts = kStart;
  for (const auto& chunk : chunks) {
    EXPECT_EQ(chunk.timing.ptsNs, expectedPts);
    EXPECT_LE(chunk.timing.durationNs, 100 * kMs);
    EXPECT_TRUE(std::all_of(chunk.samples.begin(), chunk.samples.end(), [](float x) { return x == 0; }));
    expectedPts += chunk.timing.durationNs;
  }
}

// A device feeding a timeline: it captures fragments at its own rate, they come in late by a base
// latency plus jitter, and a reader takes them in (all that is in hand at once) unless it stalls. The
// run checks every chunk that comes out against where each numbered frame was really captured.
struct Scenario {
  std::string name;
  int64_t lengthNs;
  double ppm;                                       // how much faster the device's clock runs than the host's
  int64_t jitterNs;                                 // fragments come in up to this much later than usual
  std::vector<std::pair<int64_t, int64_t>> quiet;   // host times (from the start) the device delivers nothing
  std::vector<std::pair<int64_t, int64_t>> stalls;  // host times (from the start) the reader sleeps
  int64_t maxErrorNs;
  int64_t maxDroppedFrames;  // the device starts a little before the timeline, so a few go
};

struct Outcome {
  std::string fault;
  int64_t maxErrorNs = 0;
  int64_t droppedFrames = 0;
  int64_t endNs = 0;
  int64_t soundInQuiet = 0;  // frames of sound placed well inside a stretch the device kept quiet
};

Outcome run(const Scenario& scenario) {
  const int64_t deviceStart = kStart - 5 * kMs;
  const double framesPerNs = kRate * (1 + scenario.ppm * 1e-6) / kSecond;
  auto capturedAt = [&](int64_t frame) {
    return deviceStart + static_cast<int64_t>(std::llround(frame / framesPerNs));
  };
  auto inside = [](const std::vector<std::pair<int64_t, int64_t>>& spans, int64_t at) {
    return std::any_of(spans.begin(), spans.end(),
                       [&](auto span) { return at >= kStart + span.first && at < kStart + span.second; });
  };

  Outcome outcome;
  outcome.endNs = kStart;
  int64_t lastNumber = 0, placedFrames = 0, deliveredFrames = 0;
  AudioTimeline timeline(kStart, [&](AudioChunk chunk) {
    if (chunk.timing.ptsNs != outcome.endNs && outcome.fault.empty()) {
      outcome.fault = "chunk at " + std::to_string(chunk.timing.ptsNs) + " after one ending at " +
                      std::to_string(outcome.endNs);
    }
    for (int64_t i = 0; i < chunk.frames(); ++i) {
      int64_t number = frameNumber(&chunk.samples[static_cast<size_t>(i * 2)]);
      if (number == 0) continue;
      int64_t at = chunk.timing.ptsNs + (i * kSecond) / kRate;
      if (number <= lastNumber && outcome.fault.empty()) outcome.fault = "frame placed twice or out of order";
      lastNumber = number;
      outcome.maxErrorNs = std::max(outcome.maxErrorNs, std::abs(at - capturedAt(number - 1)));
      bool wellInsideQuiet = !scenario.quiet.empty() && inside(scenario.quiet, at - 30 * kMs) &&
                             inside(scenario.quiet, at + 30 * kMs);
      if (wellInsideQuiet) ++outcome.soundInQuiet;
      ++placedFrames;
    }
    outcome.endNs = chunk.timing.ptsNs + chunk.timing.durationNs;
  });

  struct Fragment {
    std::vector<float> samples;
    int64_t arrivesNs;
  };
  std::deque<Fragment> inTransit;
  std::mt19937 random(7);
  std::uniform_int_distribution<int64_t> jitter(0, scenario.jitterNs);
  int64_t nextFrame = 0;
  const int64_t endNs = kStart + scenario.lengthNs;
  for (int64_t now = kStart; now <= endNs; now += kMs) {
    // The device finishes its fragments on its own clock, whether or not anybody reads.
    while (capturedAt(nextFrame + kFragment) <= now) {
      int64_t capturedNs = capturedAt(nextFrame);
      Fragment fragment{{}, capturedAt(nextFrame + kFragment) + kMs + jitter(random)};
      for (int64_t frame = nextFrame; frame < nextFrame + kFragment; ++frame) {
        appendFrame(fragment.samples, frame + 1);
      }
      nextFrame += kFragment;
      if (inside(scenario.quiet, capturedNs)) continue;
      deliveredFrames += kFragment;
      // In order: a fragment never overtakes the one before it.
      if (!inTransit.empty()) fragment.arrivesNs = std::max(fragment.arrivesNs, inTransit.back().arrivesNs);
      inTransit.push_back(std::move(fragment));
    }
    if (inside(scenario.stalls, now)) continue;
    // What a socket holds reaches the reader at once; the rest trickles in after it.
    int64_t inHand = 0;
    for (auto& fragment : inTransit) {
      if (fragment.arrivesNs > now) break;
      if (inHand < 16 * kFragment) {
        inHand += kFragment;
      } else {
        fragment.arrivesNs = now + kMs;
      }
    }
    while (!inTransit.empty() && inTransit.front().arrivesNs <= now) {
      timeline.add(std::move(inTransit.front().samples), now - inHand * kSecond / kRate, now);
      inHand -= kFragment;
      inTransit.pop_front();
    }
    if ((now - kStart) % (20 * kMs) == 0) timeline.advance(now);
  }
  timeline.finish(endNs);
  if (outcome.fault.empty() && outcome.endNs != endNs) outcome.fault = "timeline does not end at the stop";
  outcome.droppedFrames = deliveredFrames - placedFrames;
  return outcome;
}

TEST(AudioTimelineTest, LaysDeviceSoundWhereItWasCaptured) {
  constexpr int64_t kShort = 20 * kSecond, kLong = 240 * kSecond;
  constexpr int64_t kDrifted = int64_t{500} * 240 * kRate / 1'000'000;
  // clang-format off
  const Scenario scenarios[] = {
      // name, length, ppm, jitter, quiet, stalls, largest error, frames dropped at most
      {"steady, jittery device", kShort, 0, 8 * kMs, {}, {}, 25 * kMs, kFragment},
      {"device clock 500 ppm fast", kLong, 500, 3 * kMs, {}, {}, 30 * kMs, kDrifted + 2 * kFragment},
      {"device clock 500 ppm slow", kLong, -500, 3 * kMs, {}, {}, 30 * kMs, kFragment},
      {"monitor silent until something plays", kShort, 0, 2 * kMs, {{-kSecond, 1500 * kMs}}, {}, 25 * kMs, 0},
      {"sound lost in an overflow", kShort, 0, 2 * kMs, {{5 * kSecond, 5300 * kMs}}, {}, 25 * kMs, kFragment},
      {"reader stalls shorter than the waiting time", kShort, 0, 2 * kMs, {}, {{3 * kSecond, 3150 * kMs}},
       25 * kMs, kFragment},
      {"reader stalls a second, its backlog trickles in", kShort, 0, 2 * kMs, {}, {{3 * kSecond, 4 * kSecond}},
       25 * kMs, kFragment},
  };
  // clang-format on
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    Outcome outcome = run(scenario);
    EXPECT_EQ(outcome.fault, "");
    EXPECT_LE(outcome.maxErrorNs, scenario.maxErrorNs);
    EXPECT_LE(outcome.droppedFrames, scenario.maxDroppedFrames);
    EXPECT_GE(outcome.droppedFrames, 0);
    EXPECT_EQ(outcome.soundInQuiet, 0);
  }
}

}  // namespace
}  // namespace muvra::platform
