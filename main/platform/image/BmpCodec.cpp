#include "platform/image/BmpCodec.hpp"

#include <leptonica/allheaders.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace muvra::platform {

namespace {

struct PixDeleter {
  void operator()(PIX* pix) const noexcept { pixDestroy(&pix); }
};
using Pix = std::unique_ptr<PIX, PixDeleter>;

std::int32_t littleEndian32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::int32_t>(std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
                                   std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24);
}

// The size from the header, checked before Leptonica allocates anything for it: an OS/2 header (12
// bytes) holds 16-bit sides, every later one 32-bit sides, the height negative for rows from the top.
void checkHeaderSize(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 26) throw std::runtime_error("Invalid BMP: file cut short");
  const std::int64_t header = littleEndian32(bytes, 14);
  std::int64_t width = 0, height = 0;
  if (header == 12) {
    width = bytes[18] | bytes[19] << 8;
    height = bytes[20] | bytes[21] << 8;
  } else {
    width = littleEndian32(bytes, 18);
    height = std::llabs(littleEndian32(bytes, 22));
  }
  if (width <= 0 || height <= 0) throw std::runtime_error("Invalid BMP: empty picture");
  // Leptonica reads only uncompressed rows, of at least one bit a pixel.
  checkPictureData(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), bytes.size(), 8,
                   "Invalid BMP");
}

}  // namespace

StoredPicture readBmp(std::span<const std::uint8_t> bytes) {
  // Leptonica reports on standard error unless told not to; its functions answer with null instead.
  static std::once_flag quiet;
  std::call_once(quiet, [] { setMsgSeverity(L_SEVERITY_NONE); });
  checkHeaderSize(bytes);
  const Pix read(pixReadMemBmp(bytes.data(), bytes.size()));
  if (!read) throw std::runtime_error("Invalid BMP: cannot decode the picture");
  const Pix rgb(pixConvertTo32(read.get()));
  if (!rgb) throw std::runtime_error("Invalid BMP: unsupported pixel layout");
  l_int32 width = 0, height = 0, depth = 0;
  pixGetDimensions(rgb.get(), &width, &height, &depth);
  checkPictureSize(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), "Invalid BMP");

  StoredPicture picture;
  picture.pixels = Image(width, height);
  const l_int32 wordsPerRow = pixGetWpl(rgb.get());
  const l_uint32* words = pixGetData(rgb.get());
  for (int y = 0; y < height; ++y) {
    const l_uint32* in = words + std::ptrdiff_t{y} * wordsPerRow;
    std::uint8_t* out = picture.pixels.view().row(y);
    // Each word holds red in its highest byte, then green and blue.
    for (int x = 0; x < width; ++x, out += 4) {
      out[0] = static_cast<std::uint8_t>(in[x] >> L_RED_SHIFT);
      out[1] = static_cast<std::uint8_t>(in[x] >> L_GREEN_SHIFT);
      out[2] = static_cast<std::uint8_t>(in[x] >> L_BLUE_SHIFT);
      out[3] = 255;
    }
  }
  return picture;
}

}  // namespace muvra::platform
