#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/image/Image.hpp"

// A picture as its file holds it, before it becomes a picture of the compositor: the decoders of the
// picture formats give it, and ImageFile turns it into a premultiplied sRGB Image. Each decoder
// throws std::runtime_error "Invalid <format>: " + the reason.
namespace muvra::platform {

// Larger pictures are refused rather than allocated (2^28 pixels = 1 GiB of RGBA).
inline constexpr std::uint64_t kLargestPicture = std::uint64_t{1} << 28;

struct StoredPicture {
  Image pixels;                       // RGBA, rows from the top
  bool premultiplied = false;         // colour already multiplied by alpha
  bool grey = false;                  // stored as grey levels, so a grey profile applies to it
  std::vector<std::uint8_t> profile;  // the ICC colour profile the file is tagged with; empty if none
};

// Throws std::runtime_error "<what>: picture too large" for a size beyond kLargestPicture, and
// "<what>: empty picture" for a side that is not positive.
void checkPictureSize(std::uint64_t width, std::uint64_t height, const char* what);

// Throws std::runtime_error "<what>: picture larger than its data" when `bytes` of compressed data
// cannot hold a picture of that size even at the format's highest compression (`pixelsPerByte`), so
// that a few bytes never make the decoder allocate a huge picture.
void checkPictureData(std::uint64_t width, std::uint64_t height, std::uint64_t bytes,
                      std::uint64_t pixelsPerByte, const char* what);

}  // namespace muvra::platform
