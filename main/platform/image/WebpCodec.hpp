#pragma once

#include <cstdint>
#include <span>

#include "platform/image/StoredPicture.hpp"

// Reading WebP through libwebp.
namespace muvra::platform {

// A WebP picture (lossy or lossless, with or without alpha), or the first frame of an animation on
// its canvas, with its ICC profile. Throws std::runtime_error "Invalid WebP: " + the reason.
StoredPicture readWebp(std::span<const std::uint8_t> bytes);

}  // namespace muvra::platform
