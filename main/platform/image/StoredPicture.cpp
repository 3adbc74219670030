/*
 * Guards the picture decoders against impossible sizes before pixels are allocated, throwing
 * std::runtime_error prefixed with the caller's text.
 */
#include "platform/image/StoredPicture.hpp"

#include <stdexcept>
#include <string>

namespace muvra::platform {

void checkPictureSize(std::uint64_t width, std::uint64_t height, const char* what) {
  if (width == 0 || height == 0) throw std::runtime_error(std::string(what) + ": empty picture");
  // Testing the sides first keeps the product from overflowing: both are at most 2^28 by then, so
  // it stays within 2^56.
  if (width > kLargestPicture || height > kLargestPicture || width * height > kLargestPicture)
    throw std::runtime_error(std::string(what) + ": picture too large");
}

void checkPictureData(std::uint64_t width, std::uint64_t height, std::uint64_t bytes,
                      std::uint64_t pixelsPerByte, const char* what) {
  checkPictureSize(width, height, what);
  if (width * height / pixelsPerByte > bytes)
    throw std::runtime_error(std::string(what) + ": picture larger than its data");
}

}  // namespace muvra::platform
