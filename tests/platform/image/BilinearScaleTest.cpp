#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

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
  for (VectorWidth widest : {VectorWidth::sse2, VectorWidth::avx2}) {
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

}  // namespace
}  // namespace muvra::platform
