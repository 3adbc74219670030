/*
 * Builds, copies and moves owned pixel buffers, clips rectangles and turns straight colours into
 * premultiplied pixels. The sized constructors and copyOf all go through the private constructor
 * taking a Fill, which checks the size before it allocates, so the loops that follow can index the
 * buffer without checks of their own. A picture with no pixels holds no buffer.
 */
#include "platform/image/Image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace muvra::platform {

namespace {

std::uint8_t unitToByte(double value) {
  if (!(value > 0)) return 0;  // also NaN
  if (value >= 1) return 255;
  return static_cast<std::uint8_t>(std::round(value * 255));
}

}  // namespace

// Colour is scaled by alpha before rounding, and rounding keeps order, so no component can exceed
// the alpha byte: red 1 at alpha 0.5 gives 127.5 for both, stored as 128.
Rgba premultipliedColour(double red, double green, double blue, double alpha) {
  auto clamp = [](double v) { return v > 0 ? std::min(v, 1.0) : 0.0; };
  const double a = clamp(alpha);
  return {unitToByte(clamp(red) * a), unitToByte(clamp(green) * a), unitToByte(clamp(blue) * a),
          unitToByte(a)};
}

PixelRect PixelRect::intersected(const PixelRect& other) const {
  // In 64 bits, so that rectangles reaching far outside cannot overflow.
  const long long left = std::max<long long>(x, other.x);
  const long long top = std::max<long long>(y, other.y);
  const long long right =
      std::min<long long>(static_cast<long long>(x) + width, static_cast<long long>(other.x) + other.width);
  const long long bottom =
      std::min<long long>(static_cast<long long>(y) + height, static_cast<long long>(other.y) + other.height);
  // Right and bottom are exclusive, so rectangles that merely touch share nothing: x 0 with width
  // 10 against x 10 gives right = left = 10.
  if (right <= left || bottom <= top) return {};
  return {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
          static_cast<int>(bottom - top)};
}

bool PixelRect::contains(const PixelRect& other) const {
  return !other.empty() && intersected(other) == other;
}

Image::Image(int width, int height) : Image(width, height, Fill::zero) {}

// The size limit is tested by division, because the product itself could overflow; width > 0 also
// guards the divisor.
Image::Image(int width, int height, Fill fill) {
  if (width < 0 || height < 0)
    throw std::invalid_argument("Invalid picture size " + std::to_string(width) + "x" +
                                std::to_string(height));
  // Views address rows with int × stride products, so keep every offset within ptrdiff_t and the
  // row length within int.
  if (width > std::numeric_limits<int>::max() / 4 ||
      (width > 0 &&
       std::size_t(height) > std::size_t(std::numeric_limits<std::ptrdiff_t>::max()) / 4 / width))
    throw std::invalid_argument("Picture too large: " + std::to_string(width) + "x" + std::to_string(height));
  width_ = width;
  height_ = height;
  if (byteCount() == 0) return;
  pixels_ = fill == Fill::zero ? std::make_unique<std::uint8_t[]>(byteCount())
                               : std::make_unique_for_overwrite<std::uint8_t[]>(byteCount());
}

Image Image::unfilled(int width, int height) { return Image(width, height, Fill::none); }

Image::Image(int width, int height, Rgba colour) : Image(width, height, Fill::none) {
  const std::uint8_t bytes[4] = {colour.r, colour.g, colour.b, colour.a};
  for (std::size_t i = 0; i < byteCount(); i += 4) std::memcpy(pixels_.get() + i, bytes, 4);
}

Image Image::copyOf(ConstImageView source) {
  Image copy(std::max(source.width(), 0), std::max(source.height(), 0), Fill::none);
  if (copy.empty()) return copy;
  const std::size_t rowBytes = std::size_t(copy.width_) * 4;
  // Row by row, because the source's stride may be wider than its pixels.
  for (int y = 0; y < copy.height_; ++y) std::memcpy(copy.view().row(y), source.row(y), rowBytes);
  return copy;
}

// Zeroing the sizes keeps the moved-from picture empty, in step with its null pointer; a defaulted
// move would leave the old sizes behind.
Image::Image(Image&& other) noexcept
    : pixels_(std::move(other.pixels_)),
      width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)) {}

Image& Image::operator=(Image&& other) noexcept {
  pixels_ = std::move(other.pixels_);
  width_ = std::exchange(other.width_, 0);
  height_ = std::exchange(other.height_, 0);
  return *this;
}

}  // namespace muvra::platform
