// The onset refiner on a generated video whose box appears at a known frame.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "jobs/OnsetRefiner.hpp"
#include "support/ErrorText.hpp"
#include "support/MediaFixtures.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using test::TempDir;

TEST(OnsetRefinerTest, PinsEachCandidateToItsFrameAcrossPieces) {
  TempDir dir;
  // A box appears at frame 33 (1100 ms at 30 fps) of a 2 s clip.
  const std::string path =
      test::makeMedia(dir, "box.mp4",
                      {"-f", "lavfi", "-i", "color=c=0x808080:size=320x180:rate=30:duration=2", "-vf",
                       "drawbox=x=100:y=50:w=80:h=60:color=white:t=fill:enable='gte(n,33)'", "-c:v",
                       "libx264", "-pix_fmt", "yuv420p"});
  // The clip twice: at 0, and from its 500 ms at 5000 ms (the box then appears at 5600 ms).
  const SourceSpec spec{
      320,
      180,
      {{path, 0, 0, 2000, 320, 180, std::nullopt}, {path, 5000, 500, 2000, 320, 180, std::nullopt}},
      std::nullopt};
  std::atomic<int> opened = 0;  // the stretches open theirs side by side
  const OnsetRefiner refiner(spec, ThumbGrid(320, 180, 160), [&](const std::string& file) {
    ++opened;
    return platform::openVideoDecoder(file);
  });
  EXPECT_TRUE(refiner.refine({}).empty());
  // A candidate at the very first media time of a piece has an empty window.
  EXPECT_TRUE(refiner.refine({20}).empty());
  EXPECT_EQ(opened, 0);

  // Steps 5 (1250 ms) and 23 (5750 ms), asked out of piece order; 1 finds no change in its window.
  const auto onsets = refiner.refine({1, 23, 5});
  ASSERT_EQ(onsets.size(), 2u);
  EXPECT_EQ(onsets[0].stepMs, 1250);
  EXPECT_NEAR(double(onsets[0].ms), 1100, 34);
  EXPECT_EQ(onsets[1].stepMs, 5750);
  EXPECT_NEAR(double(onsets[1].ms), 5600, 34);
  EXPECT_LE(onsets[1].ms, onsets[1].stepMs);
}

TEST(OnsetRefinerTest, APieceWithoutVideoFailsTheRefinement) {
  TempDir dir;
  const std::string sound = test::makeSound(dir, "sound.m4a", 2);
  const OnsetRefiner refiner({320, 180, {{sound, 0, 0, 2000, 320, 180, std::nullopt}}, std::nullopt},
                             ThumbGrid(320, 180, 160));
  EXPECT_EQ(test::errorOf([&] { refiner.refine({4}); }), "No video track in " + sound);
}

}  // namespace
}  // namespace muvra
