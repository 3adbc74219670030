#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

// The pictures of the compositor and the image codecs: 8-bit RGBA, sRGB-encoded, colour premultiplied
// by alpha, rows from the top. An Image owns its pixels; views borrow them (a whole picture, a
// rectangle of it, or a caller's buffer) and stay valid only while the pixels do.
namespace muvra::platform {

// One premultiplied pixel: every colour value is at most its alpha.
struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;
  bool operator==(const Rgba&) const = default;
};

// The premultiplied pixel of a straight colour with components in 0...1 (clamped; NaN counts as 0).
Rgba premultipliedColour(double red, double green, double blue, double alpha);

// A rectangle of whole pixels, origin top-left.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  // The common part, empty (0 × 0 at the origin) when there is none.
  PixelRect intersected(const PixelRect& other) const;
  bool contains(const PixelRect& other) const;
  bool operator==(const PixelRect&) const = default;
};

template <class Byte>
class BasicImageView {
 public:
  BasicImageView() = default;
  // Rows of `width` pixels, `stride` bytes apart (at least width × 4).
  BasicImageView(Byte* data, int width, int height, std::ptrdiff_t stride)
      : data_(data), width_(width), height_(height), stride_(stride) {}
  // A mutable view reads as a constant one.
  template <class Other>
  requires(std::is_const_v<Byte> && !std::is_const_v<Other>)
      BasicImageView(const BasicImageView<Other>& other)  // NOLINT(google-explicit-constructor)
      : BasicImageView(other.data(), other.width(), other.height(), other.stride()) {}

  Byte* data() const { return data_; }
  int width() const { return width_; }
  int height() const { return height_; }
  std::ptrdiff_t stride() const { return stride_; }
  bool empty() const { return width_ <= 0 || height_ <= 0; }
  PixelRect bounds() const { return {0, 0, width_, height_}; }

  Byte* row(int y) const { return data_ + y * stride_; }
  Rgba pixel(int x, int y) const {
    const Byte* p = row(y) + x * 4;
    return {p[0], p[1], p[2], p[3]};
  }
  void setPixel(int x, int y, Rgba colour) const requires(!std::is_const_v<Byte>) {
    Byte* p = row(y) + x * 4;
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
    p[3] = colour.a;
  }

  // The part of the view inside `rect`, clipped to the view; its origin is the clipped rectangle's.
  BasicImageView region(const PixelRect& rect) const {
    const PixelRect r = rect.intersected(bounds());
    if (r.empty()) return {data_, 0, 0, stride_};
    return {row(r.y) + r.x * 4, r.width, r.height, stride_};
  }

 private:
  Byte* data_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  std::ptrdiff_t stride_ = 0;
};

using ImageView = BasicImageView<std::uint8_t>;
using ConstImageView = BasicImageView<const std::uint8_t>;

// An owned picture with packed rows (stride = width × 4). Movable; copies are explicit (copyOf).
class Image {
 public:
  Image() = default;
  // A transparent picture (every byte 0). Throws std::invalid_argument for a negative size or one
  // whose byte count does not fit.
  Image(int width, int height);
  Image(int width, int height, Rgba colour);
  // A packed copy of the pixels of a view.
  static Image copyOf(ConstImageView source);
  // A picture whose pixels are left undefined, for a caller about to write every byte (clearing a
  // full-HD frame costs as much as a simple pass over it).
  static Image unfilled(int width, int height);

  Image(Image&& other) noexcept;
  Image& operator=(Image&& other) noexcept;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image() = default;

  int width() const { return width_; }
  int height() const { return height_; }
  std::ptrdiff_t stride() const { return std::ptrdiff_t{width_} * 4; }
  bool empty() const { return width_ <= 0 || height_ <= 0; }
  PixelRect bounds() const { return {0, 0, width_, height_}; }
  std::uint8_t* data() { return pixels_.get(); }
  const std::uint8_t* data() const { return pixels_.get(); }
  std::size_t byteCount() const { return std::size_t(width_) * std::size_t(height_) * 4; }

  ImageView view() { return {data(), width_, height_, stride()}; }
  ConstImageView view() const { return {data(), width_, height_, stride()}; }
  operator ImageView() { return view(); }             // NOLINT(google-explicit-constructor)
  operator ConstImageView() const { return view(); }  // NOLINT(google-explicit-constructor)
  ImageView region(const PixelRect& rect) { return view().region(rect); }
  ConstImageView region(const PixelRect& rect) const { return view().region(rect); }

  Rgba pixel(int x, int y) const { return view().pixel(x, y); }
  void setPixel(int x, int y, Rgba colour) { view().setPixel(x, y, colour); }

 private:
  enum class Fill { zero, none };
  Image(int width, int height, Fill fill);

  std::unique_ptr<std::uint8_t[]> pixels_;
  int width_ = 0;
  int height_ = 0;
};

// A plane of one byte a pixel (a luma or chroma plane of a planar picture).
struct ConstBytePlane {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;
};
struct BytePlane {
  std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;
};

}  // namespace muvra::platform
