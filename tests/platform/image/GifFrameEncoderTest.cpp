#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/image/GifFrameEncoder.hpp"
#include "platform/image/ImageOps.hpp"
#include "support/GifDecoding.hpp"

namespace muvra::platform {
namespace {

TEST(GifFrameEncoderTest, FewColoursStayExactAndClearPixelsTakeTheTransparentIndex) {
  struct Case {
    const char* name;
    bool withHole;  // a fully transparent pixel
  };
  for (const Case c : {Case{"opaque", false}, Case{"with a hole", true}}) {
    Image picture(5, 3);
    const Rgba colours[] = {{255, 0, 0, 255}, {0, 200, 0, 255}, {10, 20, 30, 255}, {255, 255, 255, 255}};
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) picture.setPixel(x, y, colours[(x + y) % 4]);
    if (c.withHole) picture.setPixel(2, 1, {0, 0, 0, 0});

    GifFrameEncoder encoder;
    const test::DecodedGif gif = test::decodeGif(encoder.encode(picture));
    ASSERT_EQ(gif.frames.size(), 1u) << c.name;
    const test::DecodedGifFrame& frame = gif.frames[0];
    EXPECT_EQ(frame.rect, (PixelRect{0, 0, 5, 3}));
    EXPECT_EQ(frame.delay, 0);
    const std::size_t entries = frame.palette.size() / 3;
    // GIF colour tables hold a power of two entries, and for a nonzero n only those give n & (n -
    // 1) == 0. The four colours fit in 4 entries; the hole needs a fifth index, so at least 8.
    EXPECT_TRUE(entries >= 2 && entries <= 256 && (entries & (entries - 1)) == 0) << entries;
    EXPECT_EQ(frame.transparent >= 0, c.withHole) << c.name;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x)
        EXPECT_EQ(frame.canvas.pixel(x, y), picture.pixel(x, y)) << c.name << " " << x << "," << y;
  }
}

TEST(GifFrameEncoderTest, ManyColoursAreReducedCloselyAndPartialAlphaBecomesOpaque) {
  Image picture(64, 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) picture.setPixel(x, y, {std::uint8_t(x * 4), std::uint8_t(y * 4), 128, 255});
  picture.setPixel(0, 0, {100, 0, 0, 128});  // straight (199, 0, 0), half covered
  const PixelRect hole{20, 30, 10, 5};
  GifFrameEncoder encoder;
  for (const bool withHole : {false, true}) {
    if (withHole) fill(picture.region(hole), {0, 0, 0, 0});
    const test::DecodedGif gif = test::decodeGif(encoder.encode(picture));
    ASSERT_EQ(gif.frames.size(), 1u);
    const Image& shown = gif.frames[0].canvas;
    EXPECT_EQ(gif.frames[0].transparent >= 0, withHole);
    double error = 0;
    int clear = 0;
    // Column 0 is left out because (0, 0) is stored premultiplied but shown as its straight
    // colour, which would count as error. The mean below is therefore over 64 * 63 * 3 = 12096
    // samples.
    for (int y = 0; y < 64; ++y)
      for (int x = 1; x < 64; ++x) {
        const Rgba a = shown.pixel(x, y), b = picture.pixel(x, y);
        error += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
        EXPECT_EQ(a.a, b.a == 0 ? 0 : 255);
        clear += a.a == 0;
      }
    EXPECT_LT(error / (64 * 63 * 3), 4);
    EXPECT_EQ(clear, withHole ? hole.width * hole.height : 0);
    EXPECT_NEAR(shown.pixel(0, 0).r, 199, 12);
    EXPECT_EQ(shown.pixel(0, 0).a, 255);
  }

  // The encoder's buffers are reused: a second, smaller picture comes out whole.
  const test::DecodedGif again = test::decodeGif(encoder.encode(Image(2, 1, {9, 9, 9, 255})));
  EXPECT_EQ(again.frames[0].canvas.pixel(1, 0), (Rgba{9, 9, 9, 255}));
}

TEST(GifFrameEncoderTest, ALargePictureKeepsItsThinLinesOfRareColours) {
  // Large enough that the palette comes from a part of the pixels; lines of one pixel in every
  // direction, each of a colour found nowhere else, on odd rows and columns.
  constexpr int width = 1280, height = 720;
  Image picture(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      picture.setPixel(x, y, {std::uint8_t(x * 255 / width), std::uint8_t(y * 255 / height), 128, 255});
  const Rgba magenta{255, 0, 255, 255}, yellow{255, 255, 0, 255}, black{0, 0, 0, 255};
  for (int x = 0; x < width; ++x) picture.setPixel(x, 301, magenta);
  for (int y = 0; y < height; ++y) picture.setPixel(641, y, yellow);
  for (int i = 0; i < height; ++i) picture.setPixel(i + 101, i, black);

  GifFrameEncoder encoder;
  const test::DecodedGif gif = test::decodeGif(encoder.encode(picture));
  const Image& shown = gif.frames.at(0).canvas;
  const auto distance = [](Rgba a, Rgba b) {
    return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
  };
  double lines = 0, all = 0;
  for (int x = 0; x < width; ++x) lines += distance(shown.pixel(x, 301), picture.pixel(x, 301));
  for (int y = 0; y < height; ++y) lines += distance(shown.pixel(641, y), picture.pixel(641, y));
  for (int i = 0; i < height; ++i) lines += distance(shown.pixel(i + 101, i), picture.pixel(i + 101, i));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) all += distance(shown.pixel(x, y), picture.pixel(x, y));
  EXPECT_LT(lines / (3.0 * (width + 2 * height)), 12);
  EXPECT_LT(all / (3.0 * width * height), 4);
}

TEST(GifFrameEncoderTest, AFewColourfulPixelsInALargeClearPictureKeepTheirColours) {
  // What changed in a frame can be a few scattered pixels in a large box of clear ones: 300 colours
  // found nowhere else, too many to keep exactly.
  Image picture(1280, 720, {0, 0, 0, 0});
  std::vector<std::pair<int, int>> places;
  for (int i = 0; i < 300; ++i) {
    const int x = (i * 97) % 1280, y = (i * 41) % 720;
    const auto channel = [i](int k) { return std::uint8_t((i * (37 + 54 * k) + 11 * k) % 256); };
    picture.setPixel(x, y, {channel(0), channel(1), channel(2), 255});
    places.emplace_back(x, y);
  }
  GifFrameEncoder encoder;
  const test::DecodedGif gif = test::decodeGif(encoder.encode(picture));
  const Image& shown = gif.frames.at(0).canvas;
  double error = 0;
  for (const auto& [x, y] : places) {
    const Rgba a = shown.pixel(x, y), b = picture.pixel(x, y);
    error += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
  }
  EXPECT_LT(error / (3.0 * places.size()), 3);
  EXPECT_EQ(shown.pixel(1, 1).a, 0);
}

// Linux keeps one folder per live thread under /proc/self/task.
std::ptrdiff_t threadsOfThisProcess() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                       std::filesystem::directory_iterator());
}

TEST(GifFrameEncoderTest, OverWhatIsShownWritesOnlyPixelsThatComeCloser) {
  // Few colours, kept exactly: a pixel is written where its colour is further from what is shown
  // than a little, unless it has the colour it had a frame before.
  Image picture(4, 1), shown(4, 1), before(4, 1);
  const Rgba red{200, 0, 0, 255}, blue{0, 0, 200, 255};
  for (int x = 0; x < 4; ++x) shown.setPixel(x, 0, red), before.setPixel(x, 0, red);
  picture.setPixel(0, 0, red);               // as shown
  picture.setPixel(1, 0, {202, 2, 0, 255});  // a gain too small to pay
  picture.setPixel(2, 0, blue);              // moved
  picture.setPixel(3, 0, blue);
  before.setPixel(3, 0, blue);  // shown red although it was blue a frame before: held
  GifFrameEncoder encoder;
  const test::DecodedGif gif = test::decodeGif(encoder.encode(picture, {shown, before, true}));
  ASSERT_EQ(gif.frames.size(), 1u);
  const test::DecodedGifFrame& frame = gif.frames[0];
  ASSERT_GE(frame.transparent, 0);
  const std::vector<bool> written = {false, false, true, false};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(frame.indices[x] != frame.transparent, written[x]) << x;
  EXPECT_EQ(shown.pixel(2, 0), blue);  // what the viewer sees now
  EXPECT_EQ(shown.pixel(3, 0), red);

  // With nothing below, every pixel is written, and `shown` takes the colours written.
  const test::DecodedGif first = test::decodeGif(encoder.encode(picture, {shown, {}, false}));
  for (int x = 0; x < 4; ++x) EXPECT_NE(first.frames[0].indices[x], first.frames[0].transparent) << x;
  for (int x = 0; x < 4; ++x) EXPECT_EQ(shown.pixel(x, 0), picture.pixel(x, 0)) << x;
}

TEST(GifFrameEncoderTest, ReducesColoursOnTheCallingThreadAlone) {
  Image picture(256, 128);  // 32768 colours: the quantiser runs
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 256; ++x) picture.setPixel(x, y, {std::uint8_t(x), std::uint8_t(y * 2), 90, 255});
  const int callers = omp_get_max_threads();
  omp_set_num_threads(4);
  const std::ptrdiff_t before = threadsOfThisProcess();
  GifFrameEncoder encoder;
  const std::vector<std::uint8_t> bytes = encoder.encode(picture);
  // Helper threads would spin on the cores while they wait for work.
  EXPECT_LE(threadsOfThisProcess(), before);
  EXPECT_EQ(omp_get_max_threads(), 4);  // the caller's own setting is left as it was
  omp_set_num_threads(1);
  EXPECT_EQ(encoder.encode(picture), bytes);
  // Put back so that later tests in the process do not inherit the single thread.
  omp_set_num_threads(callers);
}

TEST(GifFrameEncoderTest, RefusesPicturesGifCannotHold) {
  GifFrameEncoder encoder;
  EXPECT_THROW(encoder.encode(Image()), std::runtime_error);
  // GIF stores width and height in 16 bits, so 65535 is the largest side and 65536 would wrap to
  // 0.
  EXPECT_THROW(encoder.encode(Image(65536, 1)), std::runtime_error);
}

}  // namespace
}  // namespace muvra::platform
