#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/MediaWriter.hpp"

namespace muvra::platform {

// The matrix of limited-range Y'CbCr.
enum class YuvMatrix { bt601, bt709 };

struct Yuv420Planes {
  std::uint8_t* y;
  std::ptrdiff_t yStride;
  std::uint8_t* u;
  std::ptrdiff_t uStride;
  std::uint8_t* v;
  std::ptrdiff_t vStride;
};

// Converts an 8-bit RGBA or BGRA picture of even width and height (full range, alpha ignored) to
// limited-range planar 4:2:0: each pixel's luma, and the chroma of each 2 × 2 block's mean colour, the
// chroma sited at the block's centre. Rounds to nearest; the same bytes on every machine.
void convertToYuv420(const std::uint8_t* pixels, std::ptrdiff_t stride, PixelOrder order, int width,
                     int height, YuvMatrix matrix, const Yuv420Planes& out);

}  // namespace muvra::platform
