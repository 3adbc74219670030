#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "platform/image/BilinearScale.hpp"
#include "platform/image/VectorWidth.hpp"

namespace muvra::platform {
namespace {

Image noise(int width, int height, unsigned seed) {
  std::mt19937 random(seed);
  Image image(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width * 4; ++x) image.view().row(y)[x] = static_cast<std::uint8_t>(random());
  return image;
}

// Bilinear in doubles: centres onto centres, edges extended.
double sample(const Image& source, double x, double y, int channel) {
  const auto at = [&](int i, int j) {
    i = std::clamp(i, 0, source.width() - 1), j = std::clamp(j, 0, source.height() - 1);
    return double(source.view().row(j)[4 * i + channel]);
  };
  const double fx = std::floor(x), fy = std::floor(y), a = x - fx, b = y - fy;
  const int i = int(fx), j = int(fy);
  return (at(i, j) * (1 - a) + at(i + 1, j) * a) * (1 - b) +
         (at(i, j + 1) * (1 - a) + at(i + 1, j + 1) * a) * b;
}

TEST(BilinearScaleTest, MatchesBilinearSamplingWithinRounding) {
  // Odd widths reach the paths for the pixels left over after whole steps; the sizes shrink, grow, and
  // do both at once.
  struct Case {
    int fromWidth, fromHeight, toWidth, toHeight;
  };
  const Case cases[] = {{64, 36, 53, 30}, {19, 11, 37, 23}, {40, 9, 21, 17}, {2, 2, 7, 5}, {33, 33, 33, 33}};
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fromWidth << "x" << c.fromHeight << " to " << c.toWidth << "x"
                                    << c.toHeight);
    const Image source = noise(c.fromWidth, c.fromHeight, seed++);
    Image target(c.toWidth, c.toHeight);
    scaleBilinear(source, target);
    const double sx = double(c.fromWidth) / c.toWidth, sy = double(c.fromHeight) / c.toHeight;
    for (int y = 0; y < c.toHeight; ++y)
      for (int x = 0; x < c.toWidth; ++x)
        for (int k = 0; k < 4; ++k) {
          const double expected = sample(source, (x + 0.5) * sx - 0.5, (y + 0.5) * sy - 0.5, k);
          // Positions in 1/128 of a pixel move a level by at most 255 / 256, and the result rounds.
          ASSERT_LE(std::abs(target.view().row(y)[4 * x + k] - expected), 1.5)
              << "at " << x << ", " << y << " channel " << k;
        }
  }
}

TEST(BilinearScaleTest, KeepsFlatColoursAndTheSameSize) {
  Image flat(9, 7, {200, 100, 50, 255});
  Image grown(31, 3);
  scaleBilinear(flat, grown);
  EXPECT_EQ(grown.pixel(0, 0), (Rgba{200, 100, 50, 255}));
  EXPECT_EQ(grown.pixel(30, 2), (Rgba{200, 100, 50, 255}));

  const Image source = noise(13, 5, 9);
  Image same(13, 5);
  scaleBilinear(source, same);
  for (int y = 0; y < 5; ++y)
    EXPECT_TRUE(std::equal(source.view().row(y), source.view().row(y) + 13 * 4, same.view().row(y)));

  Image tiny(1, 4);
  EXPECT_THROW(scaleBilinear(tiny, same), std::invalid_argument);
}

bool sameBytes(const Image& a, const Image& b) {
  return std::equal(a.data(), a.data() + a.byteCount(), b.data());
}

TEST(BilinearScaleTest, EveryVectorWidthAndWindowGivesTheSameBytes) {
  // Widths with 4-pixel steps, a 2-pixel one and a rest.
  const Image source = noise(131, 41, 3);
  const VectorWidth before = capVectorWidth(VectorWidth::none);
  Image plain(107, 29);
  scaleBilinear(source, plain);
  for (VectorWidth widest : {VectorWidth::sse2, VectorWidth::avx2, VectorWidth::avx512}) {
    capVectorWidth(widest);
    Image fast(107, 29);
    scaleBilinear(source, fast);
    EXPECT_TRUE(sameBytes(fast, plain)) << int(widest);
  }
  capVectorWidth(before);

  // A window is that part of the whole.
  Image window(39, 11);
  scaleBilinear(source, 107, 29, {61, 17, 39, 11}, window);
  EXPECT_TRUE(sameBytes(window, Image::copyOf(plain.view().region({61, 17, 39, 11}))));
  EXPECT_THROW(scaleBilinear(source, 107, 29, {70, 17, 39, 11}, window), std::invalid_argument);
}

TEST(BilinearScaleTest, APlaneScalesAsEachChannelOfAPicture) {
  // Shrinks that gather 8 pixels from 16 bytes, one that cannot (more than twice), growth, the same
  // size, and windows that start and end off the groups of 8.
  struct Case {
    int fromWidth, fromHeight, toWidth, toHeight;
    PixelRect window;
  };
  const Case cases[] = {{1920 / 8, 61, 1600 / 8, 50, {0, 0, 200, 50}},
                        {97, 40, 53, 31, {0, 0, 53, 31}},
                        {131, 12, 60, 12, {3, 2, 51, 9}},
                        {23, 9, 70, 19, {17, 0, 40, 19}},
                        {40, 6, 40, 6, {0, 0, 40, 6}},
                        {2, 2, 19, 3, {0, 0, 19, 3}}};
  unsigned seed = 20;
  const VectorWidth before = vectorWidth();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fromWidth << "x" << c.fromHeight << " to " << c.toWidth << "x"
                                    << c.toHeight);
    const Image bytes = noise(c.fromWidth, c.fromHeight, seed++);
    // The plane is the first channel of the noise; the picture has it in all four.
    std::vector<std::uint8_t> plane(std::size_t(c.fromWidth) * std::size_t(c.fromHeight));
    Image grey(c.fromWidth, c.fromHeight);
    for (int y = 0; y < c.fromHeight; ++y)
      for (int x = 0; x < c.fromWidth; ++x) {
        const std::uint8_t value = bytes.view().row(y)[4 * x];
        plane[std::size_t(y) * std::size_t(c.fromWidth) + std::size_t(x)] = value;
        std::fill_n(grey.view().row(y) + 4 * x, 4, value);
      }
    Image expected(c.window.width, c.window.height);
    scaleBilinear(grey, c.toWidth, c.toHeight, c.window, expected);
    for (VectorWidth widest : {VectorWidth::none, VectorWidth::avx2}) {
      capVectorWidth(widest);
      // A stride wider than the window, with a guard that must stay untouched.
      const int stride = c.window.width + 5;
      std::vector<std::uint8_t> out(std::size_t(stride) * std::size_t(c.window.height), 77);
      scaleBilinear(ConstBytePlane{plane.data(), c.fromWidth, c.fromHeight, c.fromWidth},
                    Sampling{double(c.fromWidth) / c.toWidth, c.window.x + 0.5},
                    Sampling{double(c.fromHeight) / c.toHeight, c.window.y + 0.5},
                    BytePlane{out.data(), c.window.width, c.window.height, stride});
      for (int y = 0; y < c.window.height; ++y) {
        for (int x = 0; x < c.window.width; ++x)
          ASSERT_EQ(out[std::size_t(y * stride + x)], expected.view().row(y)[4 * x])
              << "at " << x << ", " << y << " vectors " << int(widest);
        for (int x = c.window.width; x < stride; ++x) ASSERT_EQ(out[std::size_t(y * stride + x)], 77);
      }
    }
  }
  capVectorWidth(before);
}

}  // namespace
}  // namespace muvra::platform
