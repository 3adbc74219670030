#pragma once

#include <cstdint>
#include <span>

#include "platform/image/StoredPicture.hpp"

// Reading GIF through giflib.
namespace muvra::platform {

// The first frame of a GIF, on a picture of the logical screen's size (grown to hold the frame when
// the screen is smaller), transparent where the frame does not reach or is transparent; later frames
// are not decoded. Throws std::runtime_error "Invalid GIF: " + the reason.
StoredPicture readGif(std::span<const std::uint8_t> bytes);

}  // namespace muvra::platform
