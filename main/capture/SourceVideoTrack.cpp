/*
 * Translates the shared source settings into the media writer's own track record, adding the live
 * preset, BT.709 and no frame reordering. Codec and profile level are not passed on, and an absent
 * scaling mode becomes `stretch`.
 */
#include "capture/SourceVideoTrack.hpp"

namespace muvra {

platform::VideoTrackSettings sourceVideoTrack(const SourceVideo::Settings& settings) {
  return platform::VideoTrackSettings{
      .width = settings.width,
      .height = settings.height,
      .expectedFrameRate = settings.compression.expectedSourceFrameRate,
      .averageBitRate = settings.compression.averageBitRate,
      .maxKeyFrameIntervalSeconds = settings.compression.maxKeyFrameIntervalDuration,
      .preset = kLivePreset,
      .bt709 = true,
      .frameReordering = false,
      .fit = settings.scalingMode == SourceVideo::ScalingMode::resizeAspect ? platform::FrameFit::resizeAspect
                                                                            : platform::FrameFit::stretch,
  };
}

}  // namespace muvra
