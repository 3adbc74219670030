/*
 * Checks that the shared video settings reach the platform's track settings unchanged in size,
 * rates and key frame interval, and that the writer's own choices, such as the preset, are added.
 */
#include <gtest/gtest.h>

#include "capture/SourceVideoTrack.hpp"

namespace muvra {
namespace {

TEST(SourceVideoTrackTest, CarriesTheSharedSettingsToTheWriter) {
  const platform::VideoTrackSettings screen = sourceVideoTrack(SourceVideo::settings(1920, 1080, 60));
  EXPECT_EQ(screen.width, 1920);
  EXPECT_EQ(screen.height, 1080);
  EXPECT_EQ(screen.expectedFrameRate, 60);
  EXPECT_EQ(screen.averageBitRate, 9'000'000);
  EXPECT_EQ(screen.maxKeyFrameIntervalSeconds, 2.0);
  EXPECT_EQ(screen.preset, "veryfast");
  EXPECT_TRUE(screen.bt709);
  EXPECT_FALSE(screen.frameReordering);
  // Without a scaling mode the picture is stretched to the track's size; resizeAspect below
  // selects the fit of that name.
  EXPECT_EQ(screen.fit, platform::FrameFit::stretch);

  SourceVideo::Extra fitted;
  fitted.scalingMode = SourceVideo::ScalingMode::resizeAspect;
  const platform::VideoTrackSettings camera = sourceVideoTrack(SourceVideo::settings(1280, 720, 30, fitted));
  EXPECT_EQ(camera.averageBitRate, 3'000'000);
  EXPECT_EQ(camera.fit, platform::FrameFit::resizeAspect);
}

}  // namespace
}  // namespace muvra
