#pragma once

#include <cstdint>

#include "platform/image/Image.hpp"

// The pictures of a screen-like scene shared by the GIF benchmarks: a still gradient desktop and a
// window card that moves over it.
namespace muvra::bench {

inline platform::Image gradientBackdrop(int width, int height) {
  platform::Image image(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.setPixel(x, y, {std::uint8_t(x * 255 / width), std::uint8_t(y * 255 / height), 160, 255});
  return image;
}

inline platform::Image textCard() {
  platform::Image image(320, 200);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 320; ++x) {
      // Light paper with dark "text" strokes, as a window would show.
      const bool ink = (y / 12) % 2 == 1 && (x * 7 + y * 3) % 11 < 4 && x > 16 && x < 300;
      image.setPixel(x, y, ink ? platform::Rgba{30, 30, 40, 255} : platform::Rgba{245, 245, 240, 255});
    }
  return image;
}

}  // namespace muvra::bench
