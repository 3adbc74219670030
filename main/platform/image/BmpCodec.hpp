#pragma once

#include <cstdint>
#include <span>

#include "platform/image/StoredPicture.hpp"

// Reading BMP through Leptonica.
namespace muvra::platform {

// An opaque picture of a Windows or OS/2 bitmap (1 to 32 bits, palettes, RLE), rows from the top
// whatever the file's order. Throws std::runtime_error "Invalid BMP: " + the reason.
StoredPicture readBmp(std::span<const std::uint8_t> bytes);

}  // namespace muvra::platform
