#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/image/Image.hpp"

// PNG through libpng. Stored values are taken as sRGB without colour conversion.
namespace muvra::platform {

// Any PNG (palette, grey, 1 to 16 bits, with or without alpha or a transparent colour, interlaced)
// as a premultiplied picture; 16-bit samples are rounded to 8 bits. Throws std::runtime_error
// "Invalid PNG: " + libpng's reason.
Image decodePng(std::span<const std::uint8_t> bytes);

// An 8-bit PNG of the picture with straight alpha (RGB when every pixel is opaque), marked sRGB.
// Throws std::runtime_error for an empty picture or when libpng fails.
std::vector<std::uint8_t> encodePng(ConstImageView image);

}  // namespace muvra::platform
