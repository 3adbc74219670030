#include "platform/image/JpegCodec.hpp"

#include <turbojpeg.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

namespace muvra::platform {

namespace {

struct HandleDeleter {
  void operator()(void* handle) const noexcept { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

struct BufferDeleter {
  void operator()(unsigned char* buffer) const noexcept { tjFree(buffer); }
};
using Buffer = std::unique_ptr<unsigned char, BufferDeleter>;

// Larger pictures are refused rather than allocated (2^28 pixels = 1 GiB of RGBA).
constexpr long long maxPixels = 1LL << 28;

Handle makeHandle(tjhandle handle, const char* what) {
  if (handle == nullptr) throw std::runtime_error(std::string(what) + tjGetErrorStr2(nullptr));
  return Handle(handle);
}

}  // namespace

Image decodeJpeg(std::span<const std::uint8_t> bytes) {
  const Handle handle = makeHandle(tjInitDecompress(), "Invalid JPEG: ");
  int width = 0, height = 0, subsampling = 0, colourSpace = 0;
  if (tjDecompressHeader3(handle.get(), bytes.data(), bytes.size(), &width, &height, &subsampling,
                          &colourSpace) != 0)
    throw std::runtime_error(std::string("Invalid JPEG: ") + tjGetErrorStr2(handle.get()));
  if (width <= 0 || height <= 0 || static_cast<long long>(width) * height > maxPixels)
    throw std::runtime_error("Invalid JPEG: picture too large");
  Image image(width, height);
  if (tjDecompress2(handle.get(), bytes.data(), bytes.size(), image.data(), width,
                    static_cast<int>(image.stride()), height, TJPF_RGBA, 0) != 0 &&
      tjGetErrorCode(handle.get()) != TJERR_WARNING)
    throw std::runtime_error(std::string("Invalid JPEG: ") + tjGetErrorStr2(handle.get()));
  return image;
}

int jpegQuality(double quality) {
  if (!(quality > 0)) return 1;
  if (quality >= 1) return 100;
  return std::max(1, static_cast<int>(std::round(quality * 100)));
}

std::vector<std::uint8_t> encodeJpeg(ConstImageView image, double quality) {
  if (image.empty()) throw std::runtime_error("Cannot encode an empty picture as JPEG");
  const Handle handle = makeHandle(tjInitCompress(), "Cannot encode JPEG: ");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int subsampling = quality >= 0.9 ? TJSAMP_444 : TJSAMP_420;
  const int result =
      tjCompress2(handle.get(), image.data(), image.width(), static_cast<int>(image.stride()), image.height(),
                  TJPF_RGBA, &out, &size, subsampling, jpegQuality(quality), 0);
  const Buffer buffer(out);
  if (result != 0)
    throw std::runtime_error(std::string("Cannot encode JPEG: ") + tjGetErrorStr2(handle.get()));
  return {buffer.get(), buffer.get() + size};
}

}  // namespace muvra::platform
