/*
 * Builds frames over pixels that the frame co-owns, copies or merely points at, so how long the
 * pixels stay valid depends on which function made the frame.
 */
#include <cstring>
#include <memory>

#include "platform/MediaWriter.hpp"

namespace muvra::platform {

VideoFrame VideoFrame::of(Image image, int64_t ptsNs) {
  return of(std::make_shared<const Image>(std::move(image)), ptsNs);
}

VideoFrame VideoFrame::of(std::shared_ptr<const Image> owned, int64_t ptsNs) {
  VideoFrame frame;
  frame.order = PixelOrder::rgba;
  frame.width = owned->width();
  frame.height = owned->height();
  frame.stride = owned->stride();
  frame.pixels = owned->data();
  // Moved last, since the size and the pixel pointer above are read through `owned`.
  frame.owner = std::move(owned);
  frame.ptsNs = ptsNs;
  return frame;
}

// Sets no owner, so the caller must keep the image alive for as long as the frame is used.
VideoFrame VideoFrame::borrowing(ConstImageView image) {
  VideoFrame frame;
  frame.order = PixelOrder::rgba;
  frame.width = image.width();
  frame.height = image.height();
  frame.stride = image.stride();
  frame.pixels = image.data();
  return frame;
}

VideoFrame VideoFrame::copyOf(PixelOrder order, const std::uint8_t* pixels, int width, int height,
                              std::ptrdiff_t stride, int64_t ptsNs) {
  VideoFrame frame;
  frame.order = order;
  frame.ptsNs = ptsNs;
  // Returns a frame given only its order and time; the stride test also turns away negative
  // (bottom-up) strides.
  if (pixels == nullptr || width <= 0 || height <= 0 || stride < std::ptrdiff_t{width} * 4) return frame;
  const std::size_t rowBytes = std::size_t(width) * 4;
  auto copy = std::make_shared_for_overwrite<std::uint8_t[]>(rowBytes * std::size_t(height));
  for (int y = 0; y < height; ++y) std::memcpy(copy.get() + y * rowBytes, pixels + y * stride, rowBytes);
  frame.width = width;
  frame.height = height;
  frame.stride = static_cast<std::ptrdiff_t>(rowBytes);
  frame.pixels = copy.get();
  frame.owner = std::move(copy);
  return frame;
}

}  // namespace muvra::platform
