#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/image/Image.hpp"

// Pictures of files, whatever their format, as the compositor reads them (masks, overlays, stage and
// motion sheets).
namespace muvra::platform {

// Decodes PNG or JPEG, told apart by their signatures. Throws std::runtime_error "Unsupported image
// format" for anything else, or the decoder's error.
Image decodeImage(std::span<const std::uint8_t> bytes);

// Reads a whole file and decodes it. Throws std::runtime_error with the system's reason when the file
// cannot be read (e.g. "No such file or directory"), or decodeImage's error.
Image readImage(const std::string& path);

}  // namespace muvra::platform
