/*
 * Feeds chunks of sound, each a time stamp and a frame count, to an AudioPlacement and checks
 * where they land on a track. For each chunk place() answers how many frames of silence go before
 * it and how many of its own frames to skip. The placement carries the track's end from call to
 * call, so chunks go in one after another and each answer depends on those before it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/media/AudioPlacement.hpp"

namespace muvra::platform {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int kRate = 48000;
using Step = AudioPlacement::Step;

// An empty expected Step means the chunk is laid down whole, straight after the one before.
struct Chunk {
  int64_t ptsNs;
  int64_t frames;
  Step expected;
};

TEST(AudioPlacementTest, LaysChunksOutByTheirTimes) {
  // The track starts at 1000 ms; 10 ms are 480 frames; the tolerance is 10 ms.
  const struct Case {
    const char* name;
    std::vector<Chunk> chunks;
  } cases[] = {
      {"back to back", {{1000 * kMs, 480, {}}, {1010 * kMs, 480, {}}, {1020 * kMs, 480, {}}}},
      {"the first sound lies exactly at its time",
       {{1000 * kMs + kMs / 2, 480, {24, 0}}, {1011 * kMs, 480, {}}}},
      {"sound before the start is cut to the frame", {{995 * kMs, 480, {0, 240}}, {1005 * kMs, 480, {}}}},
      {"a chunk wholly before the start leaves the track empty",
       {{900 * kMs, 480, {0, 480}}, {1002 * kMs, 480, {96, 0}}}},
      {"jitter within the tolerance is absorbed",
       {{1000 * kMs, 480, {}}, {1019 * kMs, 480, {}}, {1011 * kMs, 480, {}}}},
      {"a gap becomes silence",
       {{1000 * kMs, 480, {}}, {1500 * kMs, 480, {23520, 0}}, {1510 * kMs, 480, {}}}},
      {"an overlap is cut", {{1000 * kMs, 480, {}}, {1010 * kMs, 480, {}}, {995 * kMs, 1440, {0, 1200}}}},
      {"a chunk wholly overlapped is dropped",
       {{1000 * kMs, 960, {}}, {1000 * kMs, 480, {0, 480}}, {1020 * kMs, 480, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh placement for each case, as the end of one case's track would shift the next one's
    // answers.
    AudioPlacement placement(1000 * kMs, 10 * kMs);
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const Chunk& chunk = c.chunks[i];
      const Step step = placement.place(chunk.ptsNs, chunk.frames, kRate);
      EXPECT_EQ(step.silenceFrames, chunk.expected.silenceFrames) << "chunk " << i;
      EXPECT_EQ(step.skipFrames, chunk.expected.skipFrames) << "chunk " << i;
    }
  }
}

TEST(AudioPlacementTest, NeverDriftsBeyondTheTolerance) {
  constexpr int64_t kBound = 10 * kMs + kMs / 48;  // the tolerance, and a frame for rounding
  // A source whose clock runs 1 % slow against the time stamps: every 10 ms of sound is stamped
  // 10.1 ms after the one before. Silence fills in.
  AudioPlacement slow(0, 10 * kMs);
  int64_t padded = 0;
  for (int64_t i = 0; i < 1000; ++i) {
    const int64_t pts = i * 10'100'000;
    // Each chunk adds 0.1 ms of lag, so the 10 ms tolerance is used up after about 100 chunks and
    // silence has to come in several times over the run.
    padded += slow.place(pts, 480, kRate).silenceFrames;
    // Where the chunk's sound should end by its stamp, less where the track really ends.
    ASSERT_LE(pts + 10 * kMs - slow.endNs(), kBound) << i;
  }
  EXPECT_GT(padded, 0);

  // And one that runs fast: overlaps are cut.
  AudioPlacement fast(0, 10 * kMs);
  int64_t cut = 0;
  for (int64_t i = 0; i < 1000; ++i) {
    const int64_t pts = i * 9'900'000;
    cut += fast.place(pts, 480, kRate).skipFrames;
    ASSERT_LE(fast.endNs() - (pts + 10 * kMs), kBound) << i;
  }
  EXPECT_GT(cut, 0);
}

TEST(AudioPlacementTest, CarriesOnAcrossARateChange) {
  AudioPlacement placement(0, 10 * kMs);
  EXPECT_EQ(placement.place(0, 4800, 48000), Step{});
  EXPECT_EQ(placement.endNs(), 100 * kMs);
  EXPECT_EQ(placement.place(100 * kMs, 4410, 44100), Step{});
  EXPECT_EQ(placement.endNs(), 200 * kMs);
  // The track ends at 200 ms, so the gap is 100 ms. Silence is counted at the rate of the chunk
  // being placed: 4410 frames at 44.1 kHz, where 48 kHz would give 4800.
  EXPECT_EQ(placement.place(300 * kMs, 441, 44100), (Step{4410, 0}));
  EXPECT_EQ(placement.endNs(), 310 * kMs);
}

}  // namespace
}  // namespace muvra::platform
