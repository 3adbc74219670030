#include <gtest/gtest.h>

#include <cstdint>

#include "capture/SourceVideo.hpp"

namespace muvra {
namespace {

TEST(SourceVideoTest, BitrateGrowsWithRootOfAreaAndWithFrameRateWithinBounds) {
  struct Case {
    int width;
    int height;
    int fps;
    int64_t bitrate;
  };
  const Case cases[] = {
      {1920, 1080, 60, 9'000'000},     // the reference
      {1920, 1080, 30, 4'500'000},     // half the frames, half the rate
      {3840, 2160, 60, 18'000'000},    // four times the area, twice the rate
      {2560, 1440, 60, 12'000'000},    // screen
      {1000, 1000, 60, 6'250'000},     //
      {1280, 720, 30, 3'000'000},      // the largest camera picture
      {320, 180, 60, 2'000'000},       // computes 1.5 Mbit/s
      {0, 0, 60, 2'000'000},           //
      {7680, 4320, 60, 30'000'000},    // computes 36 Mbit/s
      {1440, 900, 60, 7'115'125},      // 7,115,124.74 rounds up
      {3024, 1964, 60, 15'231'464},    // 15,231,464.14 rounds down
      {1921, 1081, 60, 9'006'510},     // odd sizes
      {-1920, 1080, 60, 2'000'000},    // a negative area is no number
      {1920, 1080, -60, 2'000'000},    //
      {46341, 46341, 60, 30'000'000},  // an area past 32 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SourceVideo::bitrate(c.width, c.height, c.fps), c.bitrate)
        << c.width << "x" << c.height << "@" << c.fps;
  }
}

TEST(SourceVideoTest, SettingsCarryH264HighWithTwoSecondKeyFrames) {
  SourceVideo::Settings screen = SourceVideo::settings(2560, 1440, 60);
  EXPECT_EQ(screen.codec, SourceVideo::Codec::h264);
  EXPECT_EQ(screen.width, 2560);
  EXPECT_EQ(screen.height, 1440);
  EXPECT_EQ(screen.compression, (SourceVideo::Compression{
                                    .averageBitRate = 12'000'000,
                                    .maxKeyFrameIntervalDuration = 2.0,
                                    .expectedSourceFrameRate = 60,
                                    .profileLevel = SourceVideo::ProfileLevel::h264HighAutoLevel,
                                }));
  EXPECT_FALSE(screen.scalingMode);
}

TEST(SourceVideoTest, ExtraEntriesReplaceTheirSettingsShallowly) {
  SourceVideo::Settings plain = SourceVideo::settings(1280, 720, 30);

  SourceVideo::Settings camera =
      SourceVideo::settings(1280, 720, 30, {.scalingMode = SourceVideo::ScalingMode::resizeAspect});
  EXPECT_EQ(camera.scalingMode, SourceVideo::ScalingMode::resizeAspect);
  camera.scalingMode.reset();
  EXPECT_EQ(camera, plain);

  // The rate still follows the arguments, not the overriding size.
  SourceVideo::Settings wide = SourceVideo::settings(1280, 720, 30, {.width = 1920});
  EXPECT_EQ(wide.width, 1920);
  EXPECT_EQ(wide.height, 720);
  EXPECT_EQ(wide.compression, plain.compression);

  SourceVideo::Compression own{.averageBitRate = 1, .maxKeyFrameIntervalDuration = 0.5};
  EXPECT_EQ(SourceVideo::settings(1280, 720, 30, {.compression = own}).compression, own);
}

}  // namespace
}  // namespace muvra
