#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/image/Image.hpp"

// Pictures of files, whatever their format, as the compositor reads them (masks, overlays, stage,
// stills and motion sheets).
namespace muvra::platform {

// How the colours of a picture tagged with an ICC profile are read.
enum class ColourManagement {
  toSrgb,  // converted from the profile's colour space to sRGB, the compositor's
  none,    // taken as they are stored (the lens pictures of glass hold displacements, not colours)
};

// Decodes PNG, JPEG, GIF (its first frame), WebP (the first frame of an animation), BMP or TIFF (the
// first page), told apart by their signatures. Throws std::runtime_error "Unsupported image format"
// for anything else, or the decoder's error ("Invalid PNG: ...").
Image decodeImage(std::span<const std::uint8_t> bytes, ColourManagement colours = ColourManagement::toSrgb);

// Reads a picture file (a regular file of at most platform::kPictureFileLimit bytes) and decodes it.
// Throws the errors of platform::readInputFile ("Cannot read <path>: <reason>", "<path> is not a
// regular file", "<path> is too large"), or decodeImage's.
Image readImage(const std::string& path, ColourManagement colours = ColourManagement::toSrgb);

}  // namespace muvra::platform
