// The picture formats besides our own PNG and JPEG output, as other programs write them, and the colour
// profiles they may be tagged with.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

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

using test::TempDir;

// Runs ImageMagick's convert; the argument list is taken by value because the program's name is
// put in front. ASSERT_EQ needs a function returning void and leaves only this helper, so after a
// failure the calling test carries on and may fail again on the missing file.
void convert(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "convert");
  const test::ProcessResult made = test::runProcess(arguments);
  ASSERT_EQ(made.status, 0) << made.err;
}

// Lossy formats and colour conversion move levels slightly, so pixels are compared with a
// tolerance per channel, alpha included.
bool near(Rgba got, Rgba want, int tolerance = 2) {
  return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.b - want.b) <= tolerance && std::abs(got.a - want.a) <= tolerance;
}

std::string text(Rgba p) {
  return std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) + "," +
         std::to_string(p.a);
}

TEST(PictureFormatsTest, ReadsWhatOtherProgramsWrite) {
  TempDir dir;
  // 8 × 6: opaque red on the left, blue at half strength on the right.
  Image source(8, 6, {255, 0, 0, 255});
  // Pixels are premultiplied, so full blue at half strength is stored as 128 in both blue and
  // alpha.
  for (int y = 0; y < 6; ++y)
    for (int x = 4; x < 8; ++x) source.setPixel(x, y, {0, 0, 128, 128});
  const std::string png = dir.file("source.png");
  writeFile(png, encodePng(source));
  const std::string red = dir.file("red.png"), blue = dir.file("blue.png");
  convert({"-size", "8x6", "xc:red", red});
  convert({"-size", "8x6", "xc:blue", blue});

  const Rgba halfBlue{0, 0, 128, 128}, opaqueRed{255, 0, 0, 255}, none{0, 0, 0, 0};
  // In the GIF case alpha 128 is about 50 %, below the threshold of 60 %, so the right half turns
  // fully transparent. The animations put red before blue: a reader that took the last frame would
  // return blue.
  const struct {
    const char* name;
    std::vector<std::string> make;  // convert's arguments before the output
    Rgba left, right;
  } cases[] = {
      {"webp.webp", {png, "-define", "webp:lossless=true"}, opaqueRed, halfBlue},
      {"lossy.webp", {png, "-quality", "90"}, opaqueRed, halfBlue},
      {"tiff.tiff", {png}, opaqueRed, halfBlue},
      {"tiled.tiff", {png, "-define", "tiff:tile-geometry=16x16", "-compress", "zip"}, opaqueRed, halfBlue},
      {"grey16.tiff",
       {"-size", "8x6", "xc:rgb(128,128,128)", "-colorspace", "gray", "-depth", "16"},
       {128, 128, 128, 255},
       {128, 128, 128, 255}},
      {"gif.gif",
       {png, "-channel", "A", "-threshold", "60%"},
       opaqueRed,
       none},                                                               // GIF alpha is all or nothing
      {"animated.gif", {"-delay", "10", red, blue}, opaqueRed, opaqueRed},  // the first frame
      {"animated.webp", {"-delay", "10", red, blue}, opaqueRed, opaqueRed},
      {"bitmap.bmp", {red, "-type", "TrueColor"}, opaqueRed, opaqueRed},
      {"palette.bmp", {blue, "-type", "Palette", "BMP3:"}, {0, 0, 255, 255}, {0, 0, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.make;
    std::string output = dir.file(c.name);
    // A format prefix ("BMP3:") goes before the output's path.
    if (arguments.back().back() == ':') {
      output = arguments.back() + output;
      arguments.pop_back();
    }
    arguments.push_back(output);
    convert(arguments);
    // Reads by the plain path, as `output` may carry a format prefix that belongs to convert's
    // syntax and not to the file's name.
    const Image picture = readImage(dir.file(c.name));
    ASSERT_EQ(picture.width(), 8);
    ASSERT_EQ(picture.height(), 6);
    // Columns 1 and 6 lie on either side of the colour change at x = 4 and not next to it, so
    // smearing by lossy compression hardly reaches them.
    EXPECT_TRUE(near(picture.pixel(1, 2), c.left, 3)) << text(picture.pixel(1, 2));
    EXPECT_TRUE(near(picture.pixel(6, 5), c.right, 3)) << text(picture.pixel(6, 5));
  }
}

// A profile with sRGB's primaries and white but linear values: (128, 64, 32) in it is sRGB (188, 137, 99).
std::vector<std::uint8_t> linearProfile(bool grey) {
  // An exponent of 1 makes the curve linear. 128/255 = 0.502 is then a light level, which sRGB's
  // curve encodes as 0.737, or 188.
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
  // All three channels point to one curve object, so it is freed once, below.
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE profile =
      grey ? cmsCreateGrayProfile(&white, linear) : cmsCreateRGBProfile(&white, &primaries, curves);
  cmsUInt32Number size = 0;
  // With no buffer the call only reports the size needed; the second call fills a vector of that
  // size.
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<std::uint8_t> bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  cmsFreeToneCurve(linear);
  return bytes;
}

// Each file is read twice: with colour management, which turns the stored (128, 64, 32) into sRGB
// (188, 137, 99), and with ColourManagement::none, which must return the stored numbers. The
// second reading also shows that convert tagged the file without changing its pixels.
TEST(PictureFormatsTest, TaggedColoursBecomeSrgbButLensesStayAsStored) {
  TempDir dir;
  const std::vector<std::uint8_t> rgb = linearProfile(false), grey = linearProfile(true);
  const std::string rgbProfile = dir.file("linear.icc"), greyProfile = dir.file("linear-grey.icc");
  writeFile(rgbProfile, rgb);
  writeFile(greyProfile, grey);
  // Assigned, not converted: the file stores (128, 64, 32).
  for (const char* name : {"tagged.png", "tagged.jpg", "tagged.tiff", "tagged.webp"}) {
    SCOPED_TRACE(name);
    convert({"-size", "4x4", "xc:rgb(128,64,32)", "-define", "webp:lossless=true", "-profile", rgbProfile,
             dir.file(name)});
    EXPECT_TRUE(near(readImage(dir.file(name)).pixel(1, 1), {188, 137, 99, 255}, 3))
        << text(readImage(dir.file(name)).pixel(1, 1));
    EXPECT_TRUE(near(readImage(dir.file(name), ColourManagement::none).pixel(1, 1), {128, 64, 32, 255}, 3));
  }
  // A grey picture with a grey profile; a profile of another colour space is ignored.
  convert({"-size", "4x4", "xc:rgb(128,128,128)", "-colorspace", "gray", "-profile", greyProfile,
           dir.file("grey.png")});
  EXPECT_TRUE(near(readImage(dir.file("grey.png")).pixel(1, 1), {188, 188, 188, 255}))
      << text(readImage(dir.file("grey.png")).pixel(1, 1));
  // A grey profile cannot describe three-channel pixels, so the colours must come back as stored
  // instead of being converted or refused.
  convert({"-size", "4x4", "xc:rgb(128,64,32)", "-profile", greyProfile, dir.file("mismatch.jpg")});
  EXPECT_TRUE(near(readImage(dir.file("mismatch.jpg")).pixel(1, 1), {128, 64, 32, 255}, 3));
}

TEST(PictureFormatsTest, JpegProfilesAreJoinedFromTheirChunks) {
  // Start of image, then APP2 markers of "ICC_PROFILE\0", sequence number, count and data.
  auto chunk = [](int sequence, int count, const std::string& data) {
    // The explicit length of 12 takes in the zero byte that ends the identifier; building the
    // string from the literal alone would stop at 11 characters.
    const std::string payload = std::string("ICC_PROFILE", 12) + char(sequence) + char(count) + data;
    // The length field counts its own two bytes but not the marker. Data "ab" makes a payload of
    // 12 + 2 + 2 = 16 bytes and a length of 18, stored high byte first.
    const std::size_t length = payload.size() + 2;
    return std::string{char(0xFF), char(0xE2), char(length >> 8), char(length & 0xFF)} + payload;
  };
  const std::string start{char(0xFF), char(0xD8)}, scan{char(0xFF), char(0xDA), 0, 2};
  // A profile is returned only if every sequence number from 1 to the count is there once and all
  // counts agree; otherwise the result is empty and never a partial profile. In the case cut to 10
  // bytes the length field still promises 18, so the reader must check it against the end of the
  // data.
  const struct {
    const char* name;
    std::string file;
    std::string profile;
  } cases[] = {
      {"in order", start + chunk(1, 2, "ab") + chunk(2, 2, "cd") + scan, "abcd"},
      {"out of order", start + chunk(2, 2, "cd") + chunk(1, 2, "ab") + scan, "abcd"},
      {"one missing", start + chunk(1, 3, "ab") + chunk(3, 3, "cd") + scan, ""},
      {"twice the same", start + chunk(1, 2, "ab") + chunk(1, 2, "cd") + scan, ""},
      {"counts disagree", start + chunk(1, 2, "ab") + chunk(2, 3, "cd") + scan, ""},
      {"after the scan", start + scan + chunk(1, 1, "ab"), ""},
      {"length past the end", start + chunk(1, 1, "ab").substr(0, 10), ""},
      {"none", start + scan, ""},
  };
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.file.data());
    const std::vector<std::uint8_t> profile = jpegProfile(std::span(bytes, c.file.size()));
    EXPECT_EQ(std::string(profile.begin(), profile.end()), c.profile) << c.name;
  }
}

TEST(PictureFormatsTest, BrokenPicturesGiveTheirFormatsReason) {
  TempDir dir;
  const struct {
    const char* name;
    const char* prefix;
  } cases[] = {{"cut.gif", "Invalid GIF: "},
               {"cut.webp", "Invalid WebP: "},
               {"cut.tiff", "Invalid TIFF: "},
               {"cut.bmp", "Invalid BMP: "},
               {"huge.bmp", "Invalid BMP: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the extension from the case's name, which also tells convert the format to write:
    // "cut.gif" is cut from "whole.gif".
    const std::string whole = dir.file(std::string("whole.") + (std::strrchr(c.name, '.') + 1));
    convert({"-size", "64x64", "plasma:red-blue", whole});
    std::vector<std::uint8_t> bytes = test::readBytes(whole);
    // Bytes 18 to 21 of a BMP hold the width, low byte first, so 0x40 in the last one gives
    // 0x40000000 = 2^30.
    if (std::string(c.name) == "huge.bmp") {
      // A width of 2^30 pixels in the header.
      bytes[18] = 0, bytes[19] = 0, bytes[20] = 0, bytes[21] = 0x40;
    } else {
      // Keeps enough of the start for the format to be recognised but not enough for a picture.
      // Files under 60 bytes are halved, since cutting those at 40 could leave them nearly whole
      // or even make them longer.
      bytes.resize(bytes.size() < 60 ? bytes.size() / 2 : 40);
    }
    EXPECT_TRUE(test::errorOf([&] { decodeImage(bytes); }).starts_with(c.prefix))
        << test::errorOf([&] { decodeImage(bytes); });
  }
}

// A few bytes that declare a huge picture are refused before anything of that size is allocated: each
// format's data holds only so many pixels a byte.
TEST(PictureFormatsTest, DeclaredSizesBeyondTheDataAreRefused) {
  TempDir dir;
  // Gives the bytes of a valid 16 × 16 picture, so that the sizes patched in below are the only
  // thing wrong with it.
  const auto made = [&](const char* name) {
    const std::string path = dir.file(name);
    convert({"-size", "16x16", "plasma:red-blue", path});
    return test::readBytes(path);
  };
  const auto bigEndian16 = [](std::vector<std::uint8_t>& bytes, std::size_t at, unsigned value) {
    bytes[at] = std::uint8_t(value >> 8), bytes[at + 1] = std::uint8_t(value);
  };
  // A 1 × 1 frame on a logical screen of 4096 × 58422.
  const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 0x00, 0x10, 0x36, 0xE4, 0x80, 0,
                                         0,   0,   0,   0,   255, 255, 255,  0x2C, 0,    0,    0,    0,
                                         1,   0,   1,   0,   0,   2,   2,    0x44, 0x01, 0,    0x3B};
  // 16000 × 16000 in the frame header of a 16 × 16 picture.
  std::vector<std::uint8_t> jpeg = made("small.jpg");
  // Looks for the baseline frame header, marker FF C0. After the marker come two bytes of length
  // and one of precision, so the height is at +5 and the width at +7. The bound at + 9 keeps the
  // last byte written, at + 8, inside the data.
  for (std::size_t at = 2; at + 9 < jpeg.size(); ++at)
    if (jpeg[at] == 0xFF && jpeg[at + 1] == 0xC0) {
      bigEndian16(jpeg, at + 5, 16000);
      bigEndian16(jpeg, at + 7, 16000);
      // Only the first match is patched; the same two bytes further on need not be a frame header.
      break;
    }
  std::vector<std::uint8_t> webp = made("small.webp");  // lossy: the VP8 frame's 14-bit sides
  // The offsets below hold only for a lossy "VP8 " chunk directly after the 12-byte RIFF header;
  // another chunk layout would put the patch into unrelated bytes.
  ASSERT_EQ(std::string(webp.begin() + 12, webp.begin() + 16), "VP8 ");
  // 16000 is 0x3E80, written low byte first as 80 3E, for the width and then the height.
  webp[26] = 0x80, webp[27] = 0x3E, webp[28] = 0x80, webp[29] = 0x3E;
  std::vector<std::uint8_t> bmp = made("small.bmp");
  // Width at 18 and height at 22 are 32-bit fields, low byte first, so the upper two bytes of each
  // are cleared as well.
  bmp[18] = 0x80, bmp[19] = 0x3E, bmp[20] = 0, bmp[21] = 0, bmp[22] = 0x80, bmp[23] = 0x3E, bmp[24] = 0,
  bmp[25] = 0;
  // Uncompressed grey, 16000 × 16000, with one strip of 16 bytes.
  std::vector<std::uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 7, 0};
  // Appends one 12-byte directory entry: tag, type, a count of 1 and the value, all low byte
  // first. Type 3 is a 16-bit and type 4 a 32-bit number; as the value starts at the low end of
  // its field, the same layout serves both.
  const auto entry = [&](unsigned tag, unsigned type, unsigned value) {
    const std::uint8_t e[12] = {std::uint8_t(tag),
                                std::uint8_t(tag >> 8),
                                std::uint8_t(type),
                                0,
                                1,
                                0,
                                0,
                                0,
                                std::uint8_t(value),
                                std::uint8_t(value >> 8),
                                0,
                                0};
    tiff.insert(tiff.end(), e, e + 12);
  };
  // TIFF wants the entries in ascending order of tag, and their number must match the 7 written in
  // the bytes above.
  entry(256, 3, 16000);  // width
  entry(257, 3, 16000);  // length
  entry(258, 3, 8);      // bits per sample
  entry(262, 3, 1);      // black is zero
  entry(273, 4, 100);    // strip offset
  entry(278, 3, 16000);  // rows per strip
  entry(279, 4, 16);     // strip bytes
  // The 10 bytes before the entries and 7 · 12 bytes of entries end at 94. The zeros added here
  // provide the four-byte offset that says no further directory follows, and the 16-byte strip at
  // 100 to 115.
  tiff.resize(116);
  const struct {
    const char* name;
    // Refers to the vectors above instead of copying them, so they must outlive the table.
    const std::vector<std::uint8_t>& bytes;
    const char* error;
  } cases[] = {{"gif", gif, "Invalid GIF: picture larger than its data"},
               {"jpeg", jpeg, "Invalid JPEG: picture larger than its data"},
               {"webp", webp, "Invalid WebP: picture larger than its data"},
               {"bmp", bmp, "Invalid BMP: picture larger than its data"},
               {"tiff", tiff, "Invalid TIFF: picture larger than its data"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole message, not just its prefix: a decoder that failed later for another
    // reason, such as running out of data, would not pass.
    EXPECT_EQ(test::errorOf([&] { decodeImage(c.bytes); }), c.error);
  }
}

}  // namespace
}  // namespace muvra::platform
