#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/image/Image.hpp"
#include "support/TempDir.hpp"

// Pictures for export jobs, made in the tests and written as PNG files.
namespace muvra::test {

// A picture of one colour with rectangles of others painted over it, in order.
platform::Image paintedPicture(int width, int height, platform::Rgba colour,
                               const std::vector<std::pair<platform::PixelRect, platform::Rgba>>& parts = {});

// An opaque white disc of `diameter` (the whole side by default) in the middle of a transparent square
// of `side`: a camera or face shape.
platform::Image discPicture(int side, int diameter = 0);

// Writes a PNG file into the folder and gives its path.
std::string writePicture(const TempDir& dir, const std::string& name, const platform::Image& image);

}  // namespace muvra::test
