#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/image/Image.hpp"
#include "platform/image/StoredPicture.hpp"

// PNG through libpng.
namespace muvra::platform {

// Any PNG (palette, grey, 1 to 16 bits, with or without alpha or a transparent colour, interlaced)
// as RGBA with straight alpha and its ICC profile (iCCP); 16-bit samples are rounded to 8 bits.
// Throws std::runtime_error "Invalid PNG: " + libpng's reason.
StoredPicture readPng(std::span<const std::uint8_t> bytes);

// The same as a premultiplied picture, its stored values taken as sRGB without colour conversion.
Image decodePng(std::span<const std::uint8_t> bytes);

// An 8-bit PNG of the picture with straight alpha (RGB when every pixel is opaque), marked sRGB.
// Throws std::runtime_error for an empty picture or when libpng fails.
std::vector<std::uint8_t> encodePng(ConstImageView image);
// The same bytes handed to `write` as they are made, a few kilobytes at a time. What `write` throws
// (a std::exception) ends the encoding: std::runtime_error "Cannot encode PNG: " + its reason.
void encodePng(ConstImageView image, const std::function<void(std::span<const std::uint8_t>)>& write);

}  // namespace muvra::platform
