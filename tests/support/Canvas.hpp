#pragma once

#include <cstdint>
#include <vector>

#include "platform/draw/Painter.hpp"
#include "platform/image/Image.hpp"

namespace muvra::test {

// Pixels for a Painter to paint on, read back as straight RGBA with y counted from the bottom, the way
// the painter's user space runs.
class Canvas {
 public:
  Canvas(int width, int height) : width_(width), height_(height), words_(size_t(width) * height, 0) {}

  platform::draw::Painter painter() {
    return platform::draw::Painter(reinterpret_cast<uint8_t*>(words_.data()), width_, height_,
                                   std::ptrdiff_t{width_} * 4);
  }

  // The colour at a pixel, un-premultiplied; y from the bottom.
  platform::Rgba at(int x, int yUp) const {
    uint32_t word = words_[size_t(height_ - 1 - yUp) * width_ + x];
    auto a = uint8_t(word >> 24);
    auto straight = [a](uint32_t c) { return uint8_t(a ? (c * 255 + a / 2) / a : 0); };
    return {straight((word >> 16) & 0xff), straight((word >> 8) & 0xff), straight(word & 0xff), a};
  }
  uint8_t alphaAt(int x, int yUp) const { return at(x, yUp).a; }

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_;
  int height_;
  std::vector<uint32_t> words_;
};

}  // namespace muvra::test
