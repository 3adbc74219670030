#pragma once

#include <cstdint>
#include <span>

#include "platform/image/StoredPicture.hpp"

// Reading TIFF through libtiff.
namespace muvra::platform {

// The first page of a TIFF in any layout libtiff's RGBA interface reads (grey, palette, RGB, YCbCr,
// CMYK, 1 to 16 bits, strips or tiles, any compression it knows), turned upright, with its ICC
// profile. Throws std::runtime_error "Invalid TIFF: " + libtiff's reason.
StoredPicture readTiff(std::span<const std::uint8_t> bytes);

}  // namespace muvra::platform
