#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "capture/PauseClock.hpp"
#include "support/CapturedOutput.hpp"

namespace muvra {
namespace {

using test::CapturedOutput;

constexpr int64_t kSecond = 1'000'000'000;
const double kNaN = std::nan("");

// Finished pauses 10..15 and 20..22, and a pause in progress since 30.
void pauseTwiceAndHold(PauseClock& clock) {
  clock.pause(10);
  clock.resume(15);
  clock.pause(20);
  clock.resume(22);
  clock.pause(30);
}

TEST(PauseClockTest, PauseAndResumeRefuseTheWrongStateAndSkipEmptyPauses) {
  PauseClock clock;
  EXPECT_FALSE(clock.isPaused());
  EXPECT_FALSE(clock.resume(1));

  EXPECT_TRUE(clock.pause(10));
  EXPECT_FALSE(clock.pause(12));  // keeps the first start
  EXPECT_TRUE(clock.isPaused());
  EXPECT_TRUE(clock.resume(14));
  EXPECT_FALSE(clock.isPaused());
  EXPECT_EQ(clock.map(20), 16);

  // Resuming at the pause's start, or before it, ends the pause and adds no paused time.
  for (double resumeAt : {30.0, 29.0}) {
    EXPECT_TRUE(clock.pause(30));
    EXPECT_TRUE(clock.resume(resumeAt));
    EXPECT_FALSE(clock.isPaused());
    EXPECT_EQ(clock.map(40), 36) << resumeAt;
  }
}

TEST(PauseClockTest, OffsetOfIntervalsAroundThePauses) {
  PauseClock clock;
  pauseTwiceAndHold(clock);
  struct Case {
    double start;
    double duration;
    std::optional<double> offset;
  };
  const Case cases[] = {
      {5, 0, 0},
      {5, 5, 0},               // ends exactly at a span's start
      {5, 5.5, std::nullopt},  // straddles a span
      {10, 0, 0},              // an instant at a span's start
      {12, 0, std::nullopt},   // inside a span
      {15, 0, 5},              // starts exactly at a span's end
      {15, 5, 5},
      {22, 0, 7},
      {25, 5, 7},               // ends exactly where the pause in progress began
      {25, 5.1, std::nullopt},  // runs into it
      {30, 0, std::nullopt},
      {400, 0, std::nullopt},
      {5, -3, 0},              // negative duration: an instant
      {21, -2, std::nullopt},  // ... at its start, not at start + duration
      {5, kNaN, 0},            // NaN duration: an instant
      {14, kNaN, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clock.offset(c.start, c.duration), c.offset) << c.start << " + " << c.duration;
  }
}

TEST(PauseClockTest, MapAndElapsedOfMoments) {
  PauseClock clock;
  pauseTwiceAndHold(clock);
  struct Case {
    double at;
    std::optional<double> mapped;
    double elapsed;
  };
  const Case cases[] = {
      {5, 5, 5},
      {10, 10, 10},            // a span's start: only the earlier spans count
      {12, std::nullopt, 10},  // inside a span: elapsed clamps to its start
      {15, 10, 10},            // a span's end: that span counts too
      {21, std::nullopt, 15},
      {25, 18, 18},
      {29.5, 22.5, 22.5},
      {30, std::nullopt, 23},  // the pause in progress: elapsed stays at its start
      {1000, std::nullopt, 23},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clock.map(c.at), c.mapped) << c.at;
    EXPECT_EQ(clock.elapsed(c.at), c.elapsed) << c.at;
  }

  clock.resume(40);
  EXPECT_EQ(clock.map(50), 33);
  EXPECT_EQ(clock.elapsed(35), 23);
}

TEST(PauseClockTest, ResetForgetsEveryPause) {
  PauseClock clock;
  pauseTwiceAndHold(clock);
  clock.reset();
  EXPECT_FALSE(clock.isPaused());
  for (double at : {0.0, 12.0, 30.0, 1000.0}) {
    EXPECT_EQ(clock.map(at), at);
    EXPECT_EQ(clock.elapsed(at), at);
  }
  SampleTiming timing{12 * kSecond, kSecond};
  auto moved = clock.retime(timing, 12 * kSecond);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->timing, timing);
  EXPECT_EQ(moved->ptsNs, 12 * kSecond);
}

TEST(PauseClockTest, RetimeDropsOrShiftsSamples) {
  PauseClock clock;
  clock.pause(10);
  clock.resume(15);
  // The sample's own time stamp is on a device clock 1000 s ahead of the host clock.
  constexpr int64_t kDevice = 1000 * kSecond;
  struct Case {
    const char* name;
    int64_t hostPts;
    int64_t duration;
    std::optional<int64_t> shift;  // nothing: dropped
  };
  const Case cases[] = {
      {"before the pause", 5 * kSecond, kSecond, 0},
      {"ends exactly at the pause", 9 * kSecond, kSecond, 0},
      {"straddles the pause", 9 * kSecond, kSecond + 1, std::nullopt},
      {"inside the pause", 12 * kSecond, 0, std::nullopt},
      {"at the pause's end", 15 * kSecond, kSecond, 5 * kSecond},
      {"after the pause", 20 * kSecond, 0, 5 * kSecond},
      {"unknown duration inside", 14 * kSecond, -kSecond, std::nullopt},
  };
  for (const Case& c : cases) {
    SampleTiming timing{c.hostPts + kDevice, c.duration};
    auto moved = clock.retime(timing, c.hostPts);
    ASSERT_EQ(moved.has_value(), c.shift.has_value()) << c.name;
    if (!moved) continue;
    EXPECT_EQ(moved->ptsNs, c.hostPts - *c.shift) << c.name;
    EXPECT_EQ(moved->timing.ptsNs, c.hostPts + kDevice - *c.shift) << c.name;
    EXPECT_EQ(moved->timing.durationNs, c.duration) << c.name;
  }
}

TEST(PauseClockTest, RetimeRoundsTheShiftToTheNearestNanosecond) {
  PauseClock clock;
  clock.pause(1);
  clock.resume(1.0000000017);
  auto moved = clock.retime(SampleTiming{2 * kSecond, 0}, 2 * kSecond);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->ptsNs, 2 * kSecond - 2);
  EXPECT_EQ(moved->timing.ptsNs, 2 * kSecond - 2);
}

TEST(PauseClockTest, RetimeDropsWhatTheTimelineCannotHold) {
  struct Case {
    const char* name;
    double pauseStart;
    int64_t ownPts;
  };
  const Case cases[] = {
      {"shift beyond 64 bits of nanoseconds", -3e10, 0},
      {"own time stamp underflows", -2, std::numeric_limits<int64_t>::min() + 1},
  };
  for (const Case& c : cases) {
    CapturedOutput output;
    PauseClock clock;
    clock.pause(c.pauseStart);
    clock.resume(-1);
    EXPECT_FALSE(clock.retime(SampleTiming{c.ownPts, 0}, 0)) << c.name;
    EXPECT_EQ(output.err(), "[recorder] could not retime a sample after a pause (75)\n") << c.name;
  }
}

TEST(PauseClockTest, RetimeMovesAnySampleThroughWithoutCopyingIt) {
  struct Frame {
    SampleTiming timing;
    std::vector<uint8_t> pixels;
  };
  PauseClock clock;
  clock.pause(10);
  clock.resume(15);
  for (int64_t pts : {5 * kSecond, 20 * kSecond}) {
    Frame frame{{pts, 0}, std::vector<uint8_t>(64, 7)};
    const uint8_t* pixels = frame.pixels.data();
    auto moved = clock.retime(std::move(frame), pts);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->first.pixels.data(), pixels);
    EXPECT_EQ(moved->first.timing.ptsNs, moved->second);
  }
  EXPECT_FALSE(clock.retime(Frame{{12 * kSecond, 0}, {}}, 12 * kSecond));
}

}  // namespace
}  // namespace muvra
