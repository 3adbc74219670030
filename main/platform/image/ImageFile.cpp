/*
 * Turns the bytes of a picture file into one premultiplied Image. The signature picks the reader,
 * whose StoredPicture is then colour-converted if asked and premultiplied if it is not yet.
 */
#include "platform/image/ImageFile.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/files/InputFile.hpp"
#include "platform/image/BmpCodec.hpp"
#include "platform/image/ColourProfile.hpp"
#include "platform/image/GifCodec.hpp"
#include "platform/image/ImageOps.hpp"
#include "platform/image/JpegCodec.hpp"
#include "platform/image/PngCodec.hpp"
#include "platform/image/TiffCodec.hpp"
#include "platform/image/WebpCodec.hpp"

namespace muvra::platform {

namespace {

// The size test comes first, so short or empty input simply fails to match. Where char is signed,
// 0x89 would compare as negative without the cast.
bool startsWith(std::span<const std::uint8_t> bytes, std::string_view signature, std::size_t at = 0) {
  return bytes.size() >= at + signature.size() &&
         std::equal(signature.begin(), signature.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The sv literals keep embedded zero bytes: the TIFF signatures are four bytes long, where a plain
// C string would end at the zero.
StoredPicture readStored(std::span<const std::uint8_t> bytes) {
  using namespace std::string_view_literals;
  if (startsWith(bytes, "\x89PNG\r\n\x1a\n"sv)) return readPng(bytes);
  if (startsWith(bytes, "\xff\xd8\xff"sv)) return readJpeg(bytes);
  if (startsWith(bytes, "GIF87a"sv) || startsWith(bytes, "GIF89a"sv)) return readGif(bytes);
  if (startsWith(bytes, "RIFF"sv) && startsWith(bytes, "WEBP"sv, 8)) return readWebp(bytes);
  if (startsWith(bytes, "BM"sv)) return readBmp(bytes);
  // Classic and big TIFF, in either byte order.
  if (startsWith(bytes, "II*\0"sv) || startsWith(bytes, "MM\0*"sv) || startsWith(bytes, "II+\0"sv) ||
      startsWith(bytes, "MM\0+"sv))
    return readTiff(bytes);
  throw std::runtime_error("Unsupported image format");
}

}  // namespace

Image decodeImage(std::span<const std::uint8_t> bytes, ColourManagement colours) {
  StoredPicture picture = readStored(bytes);
  // Conversion precedes premultiplying, as profile curves describe straight colour, not values
  // scaled by alpha.
  if (colours == ColourManagement::toSrgb && !picture.profile.empty()) convertToSrgb(picture);
  if (!picture.premultiplied) premultiply(picture.pixels);
  // A member of a local is not moved implicitly, and Image cannot be copied.
  return std::move(picture.pixels);
}

Image readImage(const std::string& path, ColourManagement colours) {
  const std::string bytes = readInputFile(path, kPictureFileLimit);
  return decodeImage(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), colours);
}

}  // namespace muvra::platform
