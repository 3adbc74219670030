#include "platform/image/TiffCodec.hpp"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace muvra::platform {

namespace {

// libtiff's allocations for one picture stay below this: a picture of kLargestPicture pixels as
// 32-bit RGBA takes 1 GiB.
constexpr tmsize_t kLargestAllocation = tmsize_t{1} << 30;

// The most pixels a byte of a file's strips or tiles can stand for with its compression, for 1-bit
// samples; 0 where the compression has no useful bound (Group 4 fax codes a white row in one bit, Zstandard
// repeats a byte over a whole block), which leaves such pictures to the size limit alone.
std::uint64_t mostPixelsPerByte(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
      return 8;
    case COMPRESSION_PACKBITS:  // two bytes repeat one up to 128 times
      return 128 / 2 * 8;
    case COMPRESSION_LZW:  // a code of at least 9 bits stands for at most 4096 bytes
      return 4096 * 8 / 9 * 8;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:  // deflate packs at most 1032 bytes into one
      return 1032 * 8;
    case COMPRESSION_JPEG:  // Huffman coding: a bit or more for each block of 8 × 8 to 32 × 32 pixels
      return 8 * 64 * 16;
    default:
      return 0;
  }
}

struct MemoryFile {
  std::span<const std::uint8_t> bytes;
  toff_t offset = 0;
  char error[256] = "unknown error";
};

tmsize_t readFromMemory(thandle_t handle, void* out, tmsize_t count) {
  auto* file = static_cast<MemoryFile*>(handle);
  if (count < 0 || file->offset >= file->bytes.size()) return 0;
  const std::size_t taken =
      std::min<std::size_t>(static_cast<std::size_t>(count), file->bytes.size() - file->offset);
  std::memcpy(out, file->bytes.data() + file->offset, taken);
  file->offset += taken;
  return static_cast<tmsize_t>(taken);
}

tmsize_t refuseWrite(thandle_t, void*, tmsize_t) { return -1; }

toff_t seekInMemory(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(handle);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = file->offset;
  if (whence == SEEK_END) base = file->bytes.size();
  // Positions past the end are allowed, as for files; reads there give nothing.
  file->offset = base + offset;
  return file->offset;
}

int closeMemory(thandle_t) { return 0; }
toff_t sizeOfMemory(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }
int noMapping(thandle_t, void**, toff_t*) { return 0; }
void noUnmapping(thandle_t, void*, toff_t) {}

int keepError(TIFF*, void* data, const char*, const char* format, va_list arguments) {
  auto* file = static_cast<MemoryFile*>(data);
  std::vsnprintf(file->error, sizeof file->error, format, arguments);
  return 1;
}

int ignoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* tiff) const noexcept { TIFFClose(tiff); }
};
struct OptionsDeleter {
  void operator()(TIFFOpenOptions* options) const noexcept { TIFFOpenOptionsFree(options); }
};

}  // namespace

StoredPicture readTiff(std::span<const std::uint8_t> bytes) {
  // The process-wide handlers would write to standard error whatever a file's own handlers do.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
  MemoryFile file{bytes};
  const std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(TIFFOpenOptionsAlloc());
  if (!options) throw std::runtime_error("Invalid TIFF: out of memory");
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kLargestAllocation);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keepError, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignoreWarning, nullptr);
  // "m": no memory mapping, every read goes through readFromMemory.
  const std::unique_ptr<TIFF, TiffCloser> tiff(
      TIFFClientOpenExt("picture", "rm", &file, readFromMemory, refuseWrite, seekInMemory, closeMemory,
                        sizeOfMemory, noMapping, noUnmapping, options.get()));
  const auto failure = [&] { return std::runtime_error(std::string("Invalid TIFF: ") + file.error); };
  if (!tiff) throw failure();

  std::uint32_t width = 0, height = 0;
  if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height))
    throw std::runtime_error("Invalid TIFF: no picture size");
  checkPictureSize(width, height, "Invalid TIFF");
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &compression);
  if (const std::uint64_t most = mostPixelsPerByte(compression))
    checkPictureData(width, height, bytes.size(), most, "Invalid TIFF");
  char reason[1024] = {};
  if (!TIFFRGBAImageOK(tiff.get(), reason)) throw std::runtime_error(std::string("Invalid TIFF: ") + reason);

  StoredPicture picture;
  std::uint16_t photometric = 0;
  if (TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric))
    picture.grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  std::uint32_t length = 0;
  void* profile = nullptr;
  if (TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &length, &profile) && profile != nullptr) {
    const auto* start = static_cast<const std::uint8_t*>(profile);
    picture.profile.assign(start, start + length);
  }
  // Each pixel is one 32-bit word holding red in its lowest byte up to alpha in its highest, that is
  // R, G, B, A in memory on a little-endian machine; colour comes premultiplied.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  picture.pixels = Image(static_cast<int>(width), static_cast<int>(height));
  picture.premultiplied = true;
  if (!TIFFReadRGBAImageOriented(tiff.get(), width, height,
                                 reinterpret_cast<std::uint32_t*>(picture.pixels.data()), ORIENTATION_TOPLEFT,
                                 0))
    throw failure();
  return picture;
}

}  // namespace muvra::platform
