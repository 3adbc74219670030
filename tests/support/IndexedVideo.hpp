#pragma once

#include <string>
#include <vector>

#include "platform/VideoPicture.hpp"
#include "platform/image/Image.hpp"
#include "support/TempDir.hpp"

// Videos whose frames tell which they are: frame n is a flat grey of luma 16 + 2n (video range), so a
// decoded frame names its index by any of its pixels. H.264 with B-frames and a key frame every second.
namespace muvra::test {

// `rate` frames a second for `seconds` (at most 110 frames); `extra` ffmpeg output options go before
// the file name (e.g. {"-output_ts_offset", "0.04"}).
std::string makeIndexedVideo(const TempDir& dir, const std::string& name, double seconds, int rate = 25,
                             int width = 64, int height = 48, const std::vector<std::string>& extra = {});

// The index a decoded frame shows: from its luma plane, or from its RGBA colours.
int frameIndex(const platform::VideoPicture& picture);
int frameIndex(const platform::Image& image, int x, int y);

// The first frame of a file as ffmpeg itself shows it, turned upright by its display matrix: RGBA.
platform::Image uprightFrameByFfmpeg(const std::string& path);

}  // namespace muvra::test
