/*
 * Takes pictures through the PNG and JPEG codecs and through files on disk, and compares what
 * comes back with what went in. PNG must return the same premultiplied bytes; JPEG is lossy, so it
 * is judged by mean difference and by file size. Further kinds of PNG and one JPEG are made with
 * ImageMagick's convert, which must be installed for those tests to pass. Much of the broken or
 * unsuitable input is checked by the text of the error it raises, so rewording a message breaks
 * tests here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/image/ImageFile.hpp"
#include "platform/image/JpegCodec.hpp"
#include "platform/image/OutputFile.hpp"
#include "platform/image/PngCodec.hpp"
#include "support/ErrorText.hpp"
#include "support/GifDecoding.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

namespace muvra::platform {
namespace {

using test::errorOf;

using test::readBytes;
using test::TempDir;

// A smooth picture with some detail, as screens and cameras give.
Image photo(int width, int height) {
  Image image(width, height);
  // Blue swings between 28 and 228 (128 plus or minus 100), so the cast never wraps around; red
  // and green stay below 255 because x < width and y < height.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.setPixel(x, y,
                     {std::uint8_t(x * 255 / width), std::uint8_t(y * 255 / height),
                      std::uint8_t(128 + 100 * std::sin(x * 0.3) * std::cos(y * 0.2)), 255});
  return image;
}

// Averages over all four channels, alpha included. Between opaque pictures alpha adds nothing, so
// a result of 1.5 means 2 levels per colour channel. The size comes from a, so b must be at least
// as large.
double meanDifference(ConstImageView a, ConstImageView b) {
  double sum = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width() * 4; ++x) sum += std::abs(int(a.row(y)[x]) - int(b.row(y)[x]));
  return sum / (a.width() * a.height() * 4.0);
}

bool samePixels(ConstImageView a, ConstImageView b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  for (int y = 0; y < a.height(); ++y)
    if (std::memcmp(a.row(y), b.row(y), std::size_t(a.width()) * 4) != 0) return false;
  return true;
}

TEST(PngCodecTest, RoundTripKeepsEveryPremultipliedPixel) {
  // Every colour value at every alpha: straight alpha in the file must give the same bytes back.
  Image all(256, 256);
  // Row a holds alpha a, and c runs only up to a because a premultiplied channel never exceeds its
  // alpha. For c = 100 at a = 128 the straight value is 199, and 199 * 128 / 255 = 99.9 rounds
  // back to 100.
  for (int a = 0; a < 256; ++a)
    for (int c = 0; c <= a; ++c)
      all.setPixel(c, a, {std::uint8_t(c), std::uint8_t(a - c), std::uint8_t(c / 2), std::uint8_t(a)});
  const std::vector<std::uint8_t> file = encodePng(all);
  // A PNG starts with 8 signature bytes, 4 of chunk length, 4 of chunk type, then width and height
  // in 4 each, so byte 24 is the bit depth and byte 25 the colour type.
  EXPECT_EQ(file[25], 6);  // RGBA
  EXPECT_TRUE(samePixels(decodePng(file), all));

  const Image opaque = photo(33, 17);
  const std::vector<std::uint8_t> rgb = encodePng(opaque);
  EXPECT_EQ(rgb[25], 2);  // RGB: nothing to say about alpha
  EXPECT_TRUE(samePixels(decodeImage(rgb), opaque));
  EXPECT_THROW(encodePng(Image()), std::runtime_error);
}

TEST(PngCodecTest, ReadsEveryKindOfPng) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> convert;  // picture and options; the output type prefixes the path
    std::string type;
    int bitDepth, colourType;
    int x, y;
    Rgba expected;  // premultiplied
  };
  // Worked example for the grey with alpha: 25% grey is 64, and at half cover 64 * 128 / 255 = 32.
  const Case cases[] = {
      {"palette",
       {"-size", "4x2", "xc:red", "-fill", "rgb(0,0,255)", "-draw", "point 1,0"},
       "PNG8:",
       8,
       3,
       1,
       0,
       {0, 0, 255, 255}},
      {"palette with a transparent entry",
       {"-size", "4x2", "xc:none", "-fill", "red", "-draw", "point 2,1"},
       "PNG8:",
       8,
       3,
       0,
       0,
       {0, 0, 0, 0}},
      {"16-bit RGBA",
       {"-size", "4x2", "xc:rgba(255,0,0,0.5)", "-depth", "16"},
       "PNG64:",
       16,
       6,
       3,
       1,
       {128, 0, 0, 128}},
      {"16-bit grey",
       {"-size", "4x2", "xc:gray(50%)", "-depth", "16", "-define", "png:color-type=0"},
       "PNG:",
       16,
       0,
       2,
       1,
       {128, 128, 128, 255}},
      {"grey with alpha",
       {"-size", "4x2", "xc:graya(25%,0.5)", "-depth", "8", "-define", "png:color-type=4"},
       "PNG:",
       8,
       4,
       0,
       0,
       {32, 32, 32, 128}},
      {"1-bit grey",
       {"-size", "4x2", "xc:white", "-depth", "1", "-define", "png:bit-depth=1", "-define",
        "png:color-type=0"},
       "PNG:",
       1,
       0,
       3,
       1,
       {255, 255, 255, 255}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"convert"};
    argv.insert(argv.end(), c.convert.begin(), c.convert.end());
    const std::string path = dir.file("in" + std::to_string(n++) + ".png");
    argv.push_back(c.type + path);
    const test::ProcessResult made = test::runProcess(argv);
    ASSERT_EQ(made.status, 0) << c.name << ": " << made.err;
    const std::vector<std::uint8_t> bytes = readBytes(path);
    // Confirms that convert really wrote the kind the case names; otherwise the case could pass
    // without testing it.
    ASSERT_EQ(bytes[24], c.bitDepth) << c.name;
    ASSERT_EQ(bytes[25], c.colourType) << c.name;
    const Image image = readImage(path);
    EXPECT_EQ(image.width(), 4) << c.name;
    EXPECT_EQ(image.height(), 2) << c.name;
    const Rgba p = image.pixel(c.x, c.y);
    // One level of slack, since 50% of 255 is 127.5 and may round either way.
    EXPECT_TRUE(std::abs(p.r - c.expected.r) <= 1 && std::abs(p.g - c.expected.g) <= 1 &&
                std::abs(p.b - c.expected.b) <= 1 && std::abs(p.a - c.expected.a) <= 1)
        << c.name << ": " << +p.r << " " << +p.g << " " << +p.b << " " << +p.a;
  }

  // Interlaced or not, the same picture.
  const std::string plain = dir.file("plain.png"), interlaced = dir.file("interlaced.png");
  // 17x9 is not a multiple of the 8x8 tile of PNG's interlacing, so partly filled tiles are read
  // too.
  ASSERT_EQ(
      test::runProcess({"convert", "-size", "17x9", "gradient:red-blue", "-interlace", "none", plain}).status,
      0);
  ASSERT_EQ(
      test::runProcess({"convert", "-size", "17x9", "gradient:red-blue", "-interlace", "PNG", interlaced})
          .status,
      0);
  EXPECT_TRUE(samePixels(readImage(plain), readImage(interlaced)));
}

TEST(PngCodecTest, BrokenFilesGiveReasons) {
  std::vector<std::uint8_t> file = encodePng(photo(20, 20));
  EXPECT_EQ(errorOf([&] { decodePng(std::span(file).first(file.size() / 2)); }),
            "Invalid PNG: file cut short");
  EXPECT_EQ(errorOf([&] { decodePng(std::span(file).first(5)); }), "Invalid PNG: not a PNG file");
  // Byte 30 lies in IHDR's CRC, which fills bytes 29 to 32 after the chunk's 13 bytes of data.
  file[30] ^= 0xff;  // inside IHDR: its checksum no longer matches
  EXPECT_TRUE(errorOf([&] { decodePng(file); }).starts_with("Invalid PNG: "))
      << errorOf([&] { decodePng(file); });
}

TEST(JpegCodecTest, QualityTradesSizeForFidelity) {
  const Image source = photo(160, 120);
  const std::vector<std::uint8_t> low = encodeJpeg(source, 0.3), high = encodeJpeg(source, 0.95);
  EXPECT_LT(low.size() * 2, high.size());
  const Image decodedHigh = decodeJpeg(high), decodedLow = decodeJpeg(low);
  ASSERT_EQ(decodedHigh.width(), 160);
  ASSERT_EQ(decodedHigh.height(), 120);
  EXPECT_LT(meanDifference(decodedHigh, source), 1.5);
  EXPECT_LT(meanDifference(decodedHigh, source), meanDifference(decodedLow, source));
  EXPECT_EQ(decodedHigh.pixel(7, 9).a, 255);

  // No alpha in JPEG: a half-covered pixel is its colour over black.
  const Image half(16, 16, {100, 0, 0, 128});
  // Premultiplied colour is already colour over black: straight red 199 at half cover gives 100.
  const Rgba p = decodeImage(encodeJpeg(half, 1)).pixel(8, 8);
  EXPECT_NEAR(p.r, 100, 2);
  EXPECT_EQ(p.a, 255);
}

TEST(JpegCodecTest, QualityScaleAndErrors) {
  // Quality times 100 is rounded and held to 1..100: 0.555 gives 55.5 and so 56, while 0.004 gives
  // 0.4 and is raised to 1. NaN fails every range comparison, so it needs a defined answer, here
  // 1.
  const std::pair<double, int> qualities[] = {{0, 1},   {0.004, 1}, {0.5, 50}, {0.555, 56}, {0.9, 90},
                                              {1, 100}, {1.5, 100}, {-1, 1},   {NAN, 1}};
  for (const auto& [quality, expected] : qualities) EXPECT_EQ(jpegQuality(quality), expected) << quality;

  // A JPEG cut short still gives its picture, as viewers show it.
  const std::vector<std::uint8_t> file = encodeJpeg(photo(64, 64), 0.8);
  EXPECT_EQ(decodeJpeg(std::span(file).first(file.size() * 2 / 3)).width(), 64);
  EXPECT_TRUE(errorOf([&] { decodeJpeg(std::span(file).first(40)); }).starts_with("Invalid JPEG: "));
  EXPECT_THROW(encodeJpeg(Image(), 0.5), std::runtime_error);
}

TEST(ImageFileTest, ReadsByContentAndReportsFileErrors) {
  TempDir dir;
  const std::string jpeg = dir.file("made-by-convert.jpg");
  ASSERT_EQ(test::runProcess({"convert", "-size", "8x8", "xc:rgb(0,0,255)", jpeg}).status, 0);
  const Rgba p = readImage(jpeg).pixel(3, 3);
  EXPECT_LE(p.r, 2);
  EXPECT_GE(p.b, 250);

  // The name does not matter, the contents do.
  const std::string png = dir.file("really-a-png.jpg");
  writeFile(png, encodePng(Image(3, 2, {1, 2, 3, 255})));
  EXPECT_EQ(readImage(png).pixel(2, 1), (Rgba{1, 2, 3, 255}));

  // Read as outside input: regular files only, within the pictures' size limit.
  EXPECT_EQ(errorOf([&] { readImage(dir.file("missing.png")); }),
            "Cannot read " + dir.file("missing.png") + ": No such file or directory");
  EXPECT_EQ(errorOf([&] { readImage(dir.path().string()); }), dir.path().string() + " is not a regular file");
  // /dev/zero never ends, so its type has to be checked before its contents are read.
  EXPECT_EQ(errorOf([&] { readImage("/dev/zero"); }), "/dev/zero is not a regular file");
  EXPECT_EQ(errorOf([&] { readImage(dir.write("text.png", "hello")); }), "Unsupported image format");
  EXPECT_EQ(errorOf([&] { readImage(dir.write("empty.png", "")); }), "Unsupported image format");
}

TEST(OutputFileTest, ReplacesContentsAndReportsSystemErrors) {
  TempDir dir;
  const std::string path = dir.write("old.bin", "old contents that are longer");
  // Shorter than the old contents, so a file that was not truncated would keep their tail and fail
  // the comparison.
  writeFile(path, std::vector<std::uint8_t>{'n', 'e', 'w'});
  const std::vector<std::uint8_t> expected = {'n', 'e', 'w'};
  EXPECT_EQ(readBytes(path), expected);

  EXPECT_EQ(errorOf([&] { OutputFile file(dir.file("no/such/folder.png")); }), "No such file or directory");
  EXPECT_EQ(errorOf([] {
              // /dev/full opens normally and fails writes with ENOSPC. The error has to come out
              // of write(), because an exception leaving a destructor would by default end the
              // program.
              OutputFile full("/dev/full");
              const std::uint8_t byte = 0;
              full.write(std::span(&byte, 1));
            }),
            "No space left on device");
}

}  // namespace
}  // namespace muvra::platform
