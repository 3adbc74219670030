#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "export/FrameLayers.hpp"

namespace muvra {
namespace {

using platform::Image;
using platform::Rgba;

// A card mask with hard and soft edges, and rows of noise that are too fragmented for runs.
Image cardMask(int width, int height) {
  Image mask(width, height);
  std::mt19937 random(7);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t alpha = 0;
      if (y % 17 == 3) {
        alpha = static_cast<std::uint8_t>(random() % 3 == 0 ? 0 : random() % 3 == 0 ? 255 : random() % 256);
      } else if (x >= 10 && x < width - 10 && y >= 5) {
        alpha = x < 14 || x >= width - 14 ? static_cast<std::uint8_t>(60 * (x % 4) + 10) : 255;
      }
      mask.setPixel(x, y, Rgba{alpha, alpha, alpha, alpha});
    }
  }
  return mask;
}

TEST(FrameLayersTest, MaskRunsBlendAsTheMaskDoes) {
  const Image mask = cardMask(300, 60);
  Image input(300, 60, Rgba{200, 10, 30, 255});
  platform::fill(input.region({100, 0, 50, 60}), Rgba{0, 50, 100, 128});
  const Image background(300, 60, Rgba{5, 250, 90, 255});

  Image expected = Image::copyOf(background);
  platform::blendWithMask(input, mask, expected);
  Image blended = Image::copyOf(background);
  MaskRuns(mask).blend(input, mask, blended);
  EXPECT_EQ(std::memcmp(blended.data(), expected.data(), expected.byteCount()), 0);
  // Over the backdrop, whatever the target held.
  Image over(300, 60, Rgba{1, 2, 3, 4});
  MaskRuns(mask).blendOver(input, mask, background, over);
  EXPECT_EQ(std::memcmp(over.data(), expected.data(), expected.byteCount()), 0);
  // Under the input already in place.
  Image under = Image::copyOf(input);
  MaskRuns(mask).blendUnder(mask, background, under);
  EXPECT_EQ(std::memcmp(under.data(), expected.data(), expected.byteCount()), 0);
}

TEST(FrameLayersTest, PlacingACutClearsAroundIt) {
  Image source(8, 8, Rgba{255, 0, 0, 255});
  const struct {
    const char* name;
    platform::Rect cut;
    platform::Affine transform;
  } cases[] = {
      {"a copy", {2, 2, 4, 4}, platform::Affine::translation(1, 3)},
      {"a resize",
       {0, 0, 8, 8},
       platform::Affine::scaling(0.5, 0.5).then(platform::Affine::translation(3, 1))},
      {"sub-pixel", {0.5, 0, 4, 4}, platform::Affine::translation(2.25, 2)},
      {"past the edge", {4, 4, 8, 8}, platform::Affine::translation(4, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image expected(10, 10);
    drawCut(source, c.cut, expected, c.transform);
    Image placed(10, 10, Rgba{1, 2, 3, 4});
    placeCut(source, c.cut, placed, c.transform);
    EXPECT_EQ(std::memcmp(placed.data(), expected.data(), expected.byteCount()), 0);
  }
}

}  // namespace
}  // namespace muvra
