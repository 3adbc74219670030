#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/MediaProbe.hpp"
#include "platform/image/Image.hpp"

// A decoded picture of a video as the frame readers hand it out. It keeps the decoder's own pixels and
// converts them only when asked: a reader decodes many frames it never shows (decoding forward to a
// time), and most users want one form only, the compositor RGBA, the activity analysis the luma plane.
namespace muvra::platform {

// Compares two media times exactly (no rounding through seconds): negative, zero or positive.
int compareTimes(const MediaTime& a, const MediaTime& b);

// The luma plane of a picture, one byte a pixel. Video range (16...235) unless `fullRange`.
struct LumaPlane {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;
  bool fullRange = false;
};

// The planes of a limited-range Y'CbCr 4:2:0 picture, 8 bits, chroma at half width and height (rounded
// up), in the form an encoder takes; `bt709` tells its matrix from Rec. 601's.
struct Yuv420View {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::ptrdiff_t yStride = 0;
  std::ptrdiff_t uStride = 0;
  std::ptrdiff_t vStride = 0;
  int width = 0;
  int height = 0;
  bool bt709 = false;
};

class VideoPicture {
 public:
  // The pixels behind a picture, in whatever form the decoder made them. Each conversion is asked for
  // at most once per picture.
  class Pixels {
   public:
    virtual ~Pixels() = default;
    // Opaque premultiplied RGBA of the picture's size.
    virtual Image toImage() const = 0;
    // The same, written into `target` of the picture's size.
    virtual void writeImage(ImageView target) const = 0;
    // Rows `top`... of the same from column `left` on into `target`, exactly as writeImage() writes
    // them; false, with nothing written, where the pixels cannot be converted a few rows at a time.
    virtual bool writeRows(int top, ImageView target, int left) const = 0;
    // The luma plane; stays valid as long as the Pixels do.
    virtual LumaPlane luma() const = 0;
    // The decoder's own planes, where they are limited-range 4:2:0 of the Rec. 601 or 709 matrix.
    virtual std::optional<Yuv420View> yuv420() const { return std::nullopt; }
    // As VideoPicture::reduced() makes it from 4:2:0 planes, for a `part` on whole blocks of the chroma;
    // nullopt where the pixels are not such planes.
    virtual std::optional<Image> reducedImage(const PixelRect& /*part*/, int /*fx*/, int /*fy*/) const {
      return std::nullopt;
    }
  };

  VideoPicture(MediaTime time, int width, int height, std::shared_ptr<const Pixels> pixels);
  // A picture made of an RGBA raster (stills, tests); its luma is the Rec. 601 luma of the colours,
  // full range.
  static VideoPicture of(Image image, MediaTime time = {});

  // Presentation time in the file.
  const MediaTime& time() const { return time_; }
  // Size as stored, before any orientation.
  int width() const { return width_; }
  int height() const { return height_; }

  // The RGBA raster, converted on the first call and shared by every copy of this picture (from any
  // thread).
  std::shared_ptr<const Image> image() const;
  // The RGBA raster written into `target`, of the picture's size (else std::invalid_argument), and not
  // kept: converted straight into it, for a caller that works on a copy of its own.
  void writeImage(ImageView target) const;
  // Rows `top`... of the RGBA raster, from column `left` on, written into `target` (within the picture,
  // else std::invalid_argument), as writeImage() writes them. False, with nothing written, where this
  // picture is converted only whole: a `top`, `left` or height off even pixels, or a form that has no
  // such conversion.
  bool writeRows(int top, ImageView target, int left = 0) const;
  // The RGBA raster of `part` (within the picture, else std::invalid_argument) shrunk by blocks of fx × fy
  // pixels, each averaged into one (the part's sides whole multiples of the factors, which are 1...63).
  // Where the picture is 4:2:0 and `part` lies on whole blocks of its chroma (x and y even, the sides
  // whole multiples of 2fx and 2fy), its planes are averaged before their colours convert, at a fraction
  // of the cost: each 2 × 2 block of the result then has the chroma of its 2fx × 2fy pixels in common,
  // as a 4:2:0 output keeps it. Otherwise the raster of image() is averaged.
  Image reduced(const PixelRect& part, int fx, int fy) const;
  // Shared by every copy of this picture and only by them, so alive while one is.
  std::shared_ptr<const void> identity() const { return shared_; }
  // The luma plane, valid while a copy of this picture lives.
  LumaPlane luma() const;
  // The decoder's planes as they are, where they are limited-range 4:2:0 (Pixels::yuv420); valid while a
  // copy of this picture lives.
  std::optional<Yuv420View> yuv420() const;

 private:
  struct Shared;
  MediaTime time_;
  int width_ = 0;
  int height_ = 0;
  std::shared_ptr<Shared> shared_;
};

}  // namespace muvra::platform
