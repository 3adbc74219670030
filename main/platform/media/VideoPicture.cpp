/*
 * Gives a picture's pixels in the form a caller asks for: a whole RGBA image, some rows, a reduced
 * part, luma or 4:2:0 planes. VideoPicture checks sizes and ranges, then passes the work to its
 * Pixels source; ImagePixels, the source for rasters in memory, relies on those checks. The
 * converted image and a raster's luma are made on first demand under a once_flag, so threads
 * asking at the same time share one result.
 */
#include "platform/VideoPicture.hpp"

#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/image/ImageOps.hpp"

namespace muvra::platform {

namespace {

// The pixels of an RGBA raster. The raster itself is the picture's image; luma is made on demand.
class ImagePixels final : public VideoPicture::Pixels {
 public:
  explicit ImagePixels(std::shared_ptr<const Image> image) : image_(std::move(image)) {}

  Image toImage() const override { return Image::copyOf(image_->view()); }

  void writeImage(ImageView target) const override {
    const ConstImageView source = *image_;
    for (int y = 0; y < source.height(); ++y)
      std::memcpy(target.row(y), source.row(y), std::size_t(source.width()) * 4);
  }

  bool writeRows(int top, ImageView target, int left) const override {
    for (int y = 0; y < target.height(); ++y)
      std::memcpy(target.row(y), image_->view().row(top + y) + std::size_t(left) * 4,
                  std::size_t(target.width()) * 4);
    return true;
  }

  // The plane points into luma_, so it is valid only while this object lives.
  LumaPlane luma() const override {
    std::call_once(lumaMade_, [this] {
      const Image& image = *image_;
      luma_.resize(std::size_t(image.width()) * std::size_t(image.height()));
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
          const Rgba p = image.pixel(x, y);
          // The weights sum to 256, so greys keep their value: white gives 255 * 256 >> 8 = 255,
          // and pure red 77 * 255 >> 8 = 76.
          luma_[std::size_t(y) * image.width() + x] =
              static_cast<std::uint8_t>((29 * p.b + 150 * p.g + 77 * p.r) >> 8);
        }
      }
    });
    return {luma_.data(), image_->width(), image_->height(), image_->width(), true};
  }

 private:
  std::shared_ptr<const Image> image_;
  mutable std::once_flag lumaMade_;
  mutable std::vector<std::uint8_t> luma_;
};

}  // namespace

int compareTimes(const MediaTime& a, const MediaTime& b) {
  // Cross-multiplying keeps the order only for positive timescales, so other times are compared in
  // seconds.
  if (a.timescale <= 0 || b.timescale <= 0) {
    const double x = a.seconds(), y = b.seconds();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // No rounding decides the result: 1/3 against 333/1000 compares 1000 with 999 and gives 1. The
  // 128-bit type keeps large products from overflowing.
  const __int128 x = static_cast<__int128>(a.value) * b.timescale;
  const __int128 y = static_cast<__int128>(b.value) * a.timescale;
  return x < y ? -1 : (x > y ? 1 : 0);
}

struct VideoPicture::Shared {
  std::shared_ptr<const Pixels> pixels;
  std::shared_ptr<const Image> given;  // pictures made of a raster; never changes
  std::once_flag once;
  std::shared_ptr<const Image> converted;  // written once, under `once`
};

VideoPicture::VideoPicture(MediaTime time, int width, int height, std::shared_ptr<const Pixels> pixels)
    : time_(time), width_(width), height_(height), shared_(std::make_shared<Shared>()) {
  shared_->pixels = std::move(pixels);
}

VideoPicture VideoPicture::of(Image image, MediaTime time) {
  auto raster = std::make_shared<const Image>(std::move(image));
  VideoPicture picture(time, raster->width(), raster->height(), std::make_shared<ImagePixels>(raster));
  // Set before the picture is handed out and not changed after, which is why image can read it
  // without the once_flag.
  picture.shared_->given = std::move(raster);
  return picture;
}

std::shared_ptr<const Image> VideoPicture::image() const {
  Shared& shared = *shared_;
  if (shared.given) return shared.given;
  // If toImage throws, the flag stays unset and the next call tries again.
  std::call_once(shared.once,
                 [&shared] { shared.converted = std::make_shared<const Image>(shared.pixels->toImage()); });
  return shared.converted;
}

void VideoPicture::writeImage(ImageView target) const {
  if (target.width() != width_ || target.height() != height_)
    throw std::invalid_argument("VideoPicture::writeImage: the target is not of the picture's size");
  shared_->pixels->writeImage(target);
}

bool VideoPicture::writeRows(int top, ImageView target, int left) const {
  // Written as subtractions so that large arguments cannot overflow: at width 100 and left 90, a
  // target 20 wide fails as 20 > 10.
  if (left < 0 || target.width() > width_ - left || top < 0 || target.height() > height_ - top)
    throw std::invalid_argument("VideoPicture::writeRows: the rows are not within the picture");
  return target.empty() || shared_->pixels->writeRows(top, target, left);
}

Image VideoPicture::reduced(const PixelRect& part, int fx, int fy) const {
  if (part.x < 0 || part.y < 0 || part.width < 0 || part.height < 0 || part.width > width_ - part.x ||
      part.height > height_ - part.y)
    throw std::invalid_argument("VideoPicture::reduced: the part is not within the picture");
  if (std::optional<Image> planes = shared_->pixels->reducedImage(part, fx, fy)) return std::move(*planes);
  // Without a reduction from the source itself, the whole picture is made into an image, which is
  // kept for later calls. The temporary pointer holds it until averageBlocks returns.
  return averageBlocks(image()->region(part), fx, fy);
}

LumaPlane VideoPicture::luma() const { return shared_->pixels->luma(); }

std::optional<Yuv420View> VideoPicture::yuv420() const { return shared_->pixels->yuv420(); }

}  // namespace muvra::platform
