#pragma once

#include <cstddef>
#include <cstdint>

namespace muvra::platform::x11 {

// 32-bit pixels read in place (an XImage's), rows top-down.
struct PixelView {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;
};

// How a picture of another size is put into the output picture.
enum class Fit {
  stretch,  // fills the output
  aspect    // fits inside it, keeping its aspect, centred on black
};

// Where a picture lies in the output, in output pixels.
struct Placement {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Placement&) const = default;
};

// The placement of a width × height picture in an output of outWidth × outHeight. With `aspect`, a
// picture at most one pixel smaller each way (the output's sides are rounded up to even numbers) fills
// the output, as an edge of black would show where a window has none.
Placement place(int width, int height, int outWidth, int outHeight, Fit fit);

// Draws pictures into output buffers of a fixed size: a copy when the sizes agree, else a resampling
// (area averaging when it shrinks by a whole factor, bilinear otherwise). The rest of the output is
// black.
class FrameScaler {
 public:
  // `out` holds outHeight rows of outWidth × 4 bytes.
  static void draw(const PixelView& source, std::uint8_t* out, int outWidth, int outHeight, Fit fit);
};

}  // namespace muvra::platform::x11
