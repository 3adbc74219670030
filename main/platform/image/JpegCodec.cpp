#include "platform/image/JpegCodec.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace muvra::platform {

namespace {

struct HandleDeleter {
  void operator()(void* handle) const noexcept { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

// Memory that TurboJPEG allocated has to go back through tjFree().
struct BufferDeleter {
  void operator()(unsigned char* buffer) const noexcept { tjFree(buffer); }
};
using Buffer = std::unique_ptr<unsigned char, BufferDeleter>;

// What the frame header says about the coding, for the bound on the pixels that the data can hold.
struct FrameCoding {
  bool arithmetic = false;
  std::uint64_t mcuPixels = 64;  // the pixels of one MCU: 8 × 8 times the largest sampling factors
};

// The frame header (SOF) before the first scan, or nothing when there is none there (tjDecompressHeader3
// then fails on its own).
std::optional<FrameCoding> frameCoding(std::span<const std::uint8_t> bytes) {
  std::size_t at = 2;  // after the start of image
  while (at + 4 <= bytes.size()) {
    if (bytes[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = bytes[at + 1];
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      at += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;
    const std::size_t length = std::size_t{bytes[at + 2]} << 8 | bytes[at + 3];
    if (length < 2 || length > bytes.size() - at - 2) return std::nullopt;
    // SOF0 to SOF15 but DHT (C4), JPG (C8) and DAC (CC); from SOF9 on, arithmetic coding.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      const std::span<const std::uint8_t> header = bytes.subspan(at + 4, length - 2);
      if (header.size() < 6) return std::nullopt;
      FrameCoding coding;
      coding.arithmetic = marker >= 0xC9;
      unsigned largestH = 1, largestV = 1;
      for (std::size_t c = 0; c < header[5] && 6 + 3 * c + 1 < header.size(); ++c) {
        const std::uint8_t factors = header[6 + 3 * c + 1];
        largestH = std::max(largestH, unsigned(factors >> 4));
        largestV = std::max(largestV, unsigned(factors & 0x0F));
      }
      coding.mcuPixels = std::uint64_t{64} * largestH * largestV;
      return coding;
    }
    at += 2 + length;
  }
  return std::nullopt;
}

// Huffman coding spends at least one bit on each block of the first scan that holds a component (a DC
// code), and a block of a subsampled component stands for at most an MCU's pixels. Arithmetic coding
// spends a fraction of a bit on a block of zeros: its pictures are bounded by the size limit alone
// (hardly any program writes them).
void checkJpegData(std::span<const std::uint8_t> bytes, int width, int height) {
  const std::optional<FrameCoding> coding = frameCoding(bytes);
  if (!coding || coding->arithmetic) return;
  checkPictureData(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), bytes.size(),
                   8 * coding->mcuPixels, "Invalid JPEG");
}

// Takes ownership of a new handle. When creation failed there is no handle to ask, so the reason
// is read with a null one.
Handle makeHandle(tjhandle handle, const char* what) {
  if (handle == nullptr) throw std::runtime_error(std::string(what) + tjGetErrorStr2(nullptr));
  return Handle(handle);
}

}  // namespace

StoredPicture readJpeg(std::span<const std::uint8_t> bytes) {
  const Handle handle = makeHandle(tjInitDecompress(), "Invalid JPEG: ");
  int width = 0, height = 0, subsampling = 0, colourSpace = 0;
  if (tjDecompressHeader3(handle.get(), bytes.data(), bytes.size(), &width, &height, &subsampling,
                          &colourSpace) != 0)
    throw std::runtime_error(std::string("Invalid JPEG: ") + tjGetErrorStr2(handle.get()));
  if (width <= 0 || height <= 0) throw std::runtime_error("Invalid JPEG: empty picture");
  checkPictureSize(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), "Invalid JPEG");
  checkJpegData(bytes, width, height);
  StoredPicture picture;
  picture.pixels = Image(width, height);
  picture.grey = colourSpace == TJCS_GRAY;
  if (tjDecompress2(handle.get(), bytes.data(), bytes.size(), picture.pixels.data(), width,
                    static_cast<int>(picture.pixels.stride()), height, TJPF_RGBA, 0) != 0 &&
      tjGetErrorCode(handle.get()) != TJERR_WARNING)
    throw std::runtime_error(std::string("Invalid JPEG: ") + tjGetErrorStr2(handle.get()));
  picture.profile = jpegProfile(bytes);
  return picture;
}

Image decodeJpeg(std::span<const std::uint8_t> bytes) { return std::move(readJpeg(bytes).pixels); }

std::vector<std::uint8_t> jpegProfile(std::span<const std::uint8_t> bytes) {
  // ICC.1 annex B.4: the profile is cut into chunks of APP2 markers that begin "ICC_PROFILE\0", each
  // with its sequence number (from 1) and the chunk count.
  static constexpr std::uint8_t kTag[] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
  std::vector<std::span<const std::uint8_t>> chunks;
  std::size_t at = 2;  // after the start of image
  // Marker and length take four bytes, so the reads up to at + 3 stay inside the span.
  while (at + 4 <= bytes.size()) {
    if (bytes[at] != 0xFF) return {};
    const std::uint8_t marker = bytes[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a length
      at += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;  // the headers end at the first scan
    // Big-endian, and it counts its own two bytes but not the marker: 0x00 0x10 is 16, which
    // leaves 14 bytes of payload and puts the next marker at + 18.
    const std::size_t length = std::size_t{bytes[at + 2]} << 8 | bytes[at + 3];
    if (length < 2 || length > bytes.size() - at - 2) return {};
    const std::span<const std::uint8_t> payload = bytes.subspan(at + 4, length - 2);
    // Strictly longer than the tag and its two numbers, so a stored chunk has at least one byte
    // and an empty slot below can only mean a chunk not seen.
    if (marker == 0xE2 && payload.size() > sizeof kTag + 2 &&
        std::equal(kTag, kTag + sizeof kTag, payload.begin())) {
      const std::size_t sequence = payload[sizeof kTag], count = payload[sizeof kTag + 1];
      if (sequence == 0 || sequence > count) return {};
      // The first chunk fixes the count. Slots go by sequence number, so the chunks may come in
      // any order; a different count or a repeated number gives no profile.
      if (chunks.empty()) chunks.resize(count);
      if (chunks.size() != count || !chunks[sequence - 1].empty()) return {};
      chunks[sequence - 1] = payload.subspan(sizeof kTag + 2);
    }
    at += 2 + length;
  }
  std::vector<std::uint8_t> profile;
  for (const auto& chunk : chunks) {
    if (chunk.empty()) return {};
    profile.insert(profile.end(), chunk.begin(), chunk.end());
  }
  return profile;
}

int jpegQuality(double quality) {
  // Written as a negation so that NaN lands here too.
  if (!(quality > 0)) return 1;
  if (quality >= 1) return 100;
  // A tiny quality can still round to 0: 0.004 gives round(0.4) = 0, raised to 1.
  return std::max(1, static_cast<int>(std::round(quality * 100)));
}

std::vector<std::uint8_t> encodeJpeg(ConstImageView image, double quality) {
  if (image.empty()) throw std::runtime_error("Cannot encode an empty picture as JPEG");
  const Handle handle = makeHandle(tjInitCompress(), "Cannot encode JPEG: ");
  // A null buffer of size 0 makes TurboJPEG allocate the output itself.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int subsampling = quality >= 0.9 ? TJSAMP_444 : TJSAMP_420;
  const int result =
      tjCompress2(handle.get(), image.data(), image.width(), static_cast<int>(image.stride()), image.height(),
                  TJPF_RGBA, &out, &size, subsampling, jpegQuality(quality), 0);
  // Owned before the result is tested, so the throw below frees it too.
  const Buffer buffer(out);
  if (result != 0)
    throw std::runtime_error(std::string("Cannot encode JPEG: ") + tjGetErrorStr2(handle.get()));
  return {buffer.get(), buffer.get() + size};
}

}  // namespace muvra::platform
