#pragma once

#include "capture/SourceVideo.hpp"
#include "platform/MediaWriter.hpp"

namespace muvra {

// The x264 preset of the live writers (screen, camera): the fastest one that keeps 1920 × 1080 at 60
// frames a second in real time on two cores with margin.
inline constexpr const char* kLivePreset = "veryfast";

// The media writer's video track for the settings that every recorded source shares: captured frames
// keep their own times (no B-frames), and the picture is converted and tagged as BT.709.
platform::VideoTrackSettings sourceVideoTrack(const SourceVideo::Settings& settings);

}  // namespace muvra
