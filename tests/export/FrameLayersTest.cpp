/*
 * Checks the steps that draw an exported frame by exact comparison of pixels: a shortcut, or a
 * drawing in bands, has to give what the plain call gives for the whole image. MaskRuns is held
 * against blendWithMask, placeCut against drawCut and against itself in bands, and applyMask on a
 * partial screen or with a kept buffer against a plain applyMask. splitBand is checked against
 * listed rectangles. Targets often start out filled with an odd colour, so a pixel left unwritten
 * shows up, and the noise comes from fixed seeds, so it repeats from run to run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "export/FrameLayers.hpp"

namespace muvra {
namespace {

using platform::Image;
using platform::PixelRect;
using platform::Rgba;

// A card mask with hard and soft edges, and rows of noise that are too fragmented for runs.
Image cardMask(int width, int height) {
  Image mask(width, height);
  std::mt19937 random(7);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t alpha = 0;
      // Rows 3, 20, 37 and 54 of a 60-row mask are noise over the full width, also outside the
      // card, and row 3 lies above the card's first row, 5.
      if (y % 17 == 3) {
        alpha = static_cast<std::uint8_t>(random() % 3 == 0 ? 0 : random() % 3 == 0 ? 255 : random() % 256);
      } else if (x >= 10 && x < width - 10 && y >= 5) {
        // Four columns on either side are soft: columns 10 to 13 get 130, 190, 10 and 70, so the
        // edge is no even ramp. The columns between the two edges are 255.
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
  // The target holds the input and is both read and written, so there is no separate input
  // argument, and the pixels outside the mask have to be replaced by the backdrop.
  MaskRuns(mask).blendUnder(mask, background, under);
  EXPECT_EQ(std::memcmp(under.data(), expected.data(), expected.byteCount()), 0);
  // Part by part, as a frame is drawn: bands that start and end anywhere, cut in two across the runs.
  const MaskRuns runs(mask);
  Image overInBands(300, 60, Rgba{1, 2, 3, 4});
  Image underInBands = Image::copyOf(input);
  // The last band runs from row 56 to 62, past the 60 rows, and the right part runs to column 328
  // of 300, so parts that overhang the image are tried too. The parts do not overlap, which
  // blendUnder needs: a second pass would take its own result for the input.
  for (int top = 0; top < 60; top += 7) {
    for (const platform::PixelRect part :
         {platform::PixelRect{0, top, 129, 7}, platform::PixelRect{129, top, 200, 7}}) {
      runs.blendOver(input, mask, background, overInBands, part);
      runs.blendUnder(mask, background, underInBands, part);
    }
  }
  EXPECT_EQ(std::memcmp(overInBands.data(), expected.data(), expected.byteCount()), 0);
  EXPECT_EQ(std::memcmp(underInBands.data(), expected.data(), expected.byteCount()), 0);
}

TEST(FrameLayersTest, PlacingACutClearsAroundIt) {
  Image source(8, 8, Rgba{255, 0, 0, 255});
  // Past the edge, the cut ends at column and row 12 of a source of 8, and its place runs from 8
  // to 16 on a target of 10, so it overhangs both.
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

TEST(FrameLayersTest, PlacingACutBandByBandGivesTheWhole) {
  // A screen picture with detail in every pixel.
  Image source(48, 36);
  for (int y = 0; y < 36; ++y)
    for (int x = 0; x < 48; ++x)
      source.setPixel(x, y, Rgba{std::uint8_t(x * 5), std::uint8_t(y * 7), std::uint8_t((x ^ y) * 3), 255});
  using platform::Affine;
  const struct {
    const char* name;
    platform::Rect cut;
    Affine transform;
    bool byRows;
  } cases[] = {
      {"a copy", {4, 2, 40, 30}, Affine::translation(3, 5), true},
      {"shrunk onto a card",
       {0, 0, 48, 36},
       Affine::scaling(0.75, 0.75).then(Affine::translation(5, 4)),
       true},
      {"a crop enlarged", {8, 6, 24, 18}, Affine::translation(-8, -6).then(Affine::scaling(2, 2)), true},
      {"shrunk below half",
       {0, 0, 48, 36},
       Affine::scaling(0.25, 0.25).then(Affine::translation(2, 2)),
       false},
      {"sub-pixel", {0.5, 0, 40, 30}, Affine::translation(2.25, 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(placesByRows(source, c.cut, c.transform), c.byRows);
    Image whole(50, 40);
    placeCut(source, c.cut, whole, c.transform);
    Image banded(50, 40, Rgba{1, 2, 3, 4});
    for (int top = 0; top < 40; top += 6) {
      // Bands of 6 leave 4 of the 40 rows for the last one, from row 36; its height is cut so that
      // the region stays within the image.
      const platform::PixelRect band{0, top, 50, std::min(6, 40 - top)};
      // A region counts its rows from its own top, so the transform is followed by a shift up by
      // top rows.
      placeCut(source, c.cut, banded.region(band), c.transform.then(Affine::translation(0, -top)));
    }
    EXPECT_EQ(std::memcmp(banded.data(), whole.data(), whole.byteCount()), 0);
  }
}

TEST(FrameLayersTest, ABandSplitsAroundTheLayersOnEvenColumns) {
  using platform::PixelRect;
  const PixelRect band{0, 32, 40, 32};
  // The expected parts span the full height of the band, even for a layer of 3 rows. Columns 5 to
  // 14 widen to 4 to 15, which leaves 0 to 3 and 16 to 39 for now. The layers on rows 0 to 31 and
  // from row 64 just miss the band's rows 32 to 63.
  const struct {
    const char* name;
    std::vector<PixelRect> layers;
    std::vector<PixelRect> now, later;
  } cases[] = {
      {"no layers", {}, {band}, {}},
      {"a layer on other rows", {{5, 0, 10, 32}, {5, 64, 10, 4}}, {band}, {}},
      {"one layer, widened to even columns",
       {{5, 40, 10, 3}},
       {{0, 32, 4, 32}, {16, 32, 24, 32}},
       {{4, 32, 12, 32}}},
      {"overlapping layers merge",
       {{20, 30, 10, 10}, {6, 50, 16, 30}},
       {{0, 32, 6, 32}, {30, 32, 10, 32}},
       {{6, 32, 24, 32}}},
      {"apart, and at the edges",
       {{0, 33, 3, 1}, {37, 60, 3, 20}},
       {{4, 32, 32, 32}},
       {{0, 32, 4, 32}, {36, 32, 4, 32}}},
      {"covering the band", {{-10, 0, 60, 100}}, {}, {band}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PixelRect> now, later;
    splitBand(band, c.layers, now, later);
    EXPECT_EQ(now, c.now);
    EXPECT_EQ(later, c.later);
  }
}

// A screen of noise, and a ring as the masks' shape.
Image noiseScreen() {
  Image screen(96, 64);
  std::mt19937 random(11);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 96; ++x)
      screen.setPixel(x, y, Rgba{std::uint8_t(random()), std::uint8_t(random()), std::uint8_t(x * 2), 255});
  return screen;
}

std::vector<std::shared_ptr<const Image>> ringShapes() {
  Image ring(16, 16, Rgba{255, 255, 255, 255});
  platform::fill(ring.region({4, 4, 8, 8}), Rgba{});
  return {std::make_shared<const Image>(std::move(ring))};
}

ExportMask ringMask(std::string effect, double amount, double x, double y, bool inverted = false) {
  return ExportMask{0, x, y, std::move(effect), inverted, amount, {0, 1, 0, 1}, 0.75, {}};
}

struct MaskCase {
  const char* name;
  ExportMask mask;
};

// Every effect, within the screen, at its edges and inverted.
const std::vector<MaskCase>& maskCases() {
  static const std::vector<MaskCase> cases = {
      {"blur", ringMask("blur", 3, 40, 24)},
      {"blur at an edge", ringMask("blur", 5, -4, 50.5)},
      {"pixel cells", ringMask("pixelate", 6, 40.5, 20)},
      {"stamp", ringMask("stamp", 0, 70, 2)},
      {"fill", ringMask("fill", 0, 10, 10)},
      {"inverted blur", ringMask("blur", 2, 40, 24, true)},
  };
  return cases;
}

// A mask works within its reach: what lies beyond it may be anything (a screen converted only where it
// is needed), and stays as it is.
TEST(FrameLayersTest, AMaskReadsAndChangesOnlyWithinItsReach) {
  const Image screen = noiseScreen();
  const std::vector<std::shared_ptr<const Image>> shapes = ringShapes();
  for (const auto& c : maskCases()) {
    SCOPED_TRACE(c.name);
    const PixelRect reach = maskReach(c.mask, shapes, screen.bounds());
    ASSERT_FALSE(reach.empty());
    Image whole = Image::copyOf(screen);
    applyMask(c.mask, shapes, whole);
    // Magenta stands for pixels that were not converted: a mask that reads one of them gives
    // another result within the reach than it does on the whole screen.
    Image partly(96, 64, Rgba{255, 0, 255, 255});
    copyPixels(screen.region(reach), partly.region(reach));
    applyMask(c.mask, shapes, partly);
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 96; ++x) {
        const bool within = reach.contains(PixelRect{x, y, 1, 1});
        const Rgba expected = within ? whole.pixel(x, y) : Rgba{255, 0, 255, 255};
        ASSERT_EQ(partly.pixel(x, y), expected) << x << "," << y;
        // A blur leaves flat magenta as it is, so a write beyond the reach might not show in the
        // partial image; on the noise of the whole screen it does.
        if (!within) {
          ASSERT_EQ(whole.pixel(x, y), screen.pixel(x, y)) << x << "," << y;
        }
      }
    }
  }
  // Nothing is left to reach for a blur of amount 0, or for a fill at column 200 of a screen 96
  // wide.
  EXPECT_TRUE(maskReach(ringMask("blur", 0, 40, 24), shapes, screen.bounds()).empty());
  EXPECT_TRUE(maskReach(ringMask("fill", 0, 200, 24), shapes, screen.bounds()).empty());
}

// The buffer that a composer keeps from mask to mask, holding what earlier ones left there, gives the
// same pixels as fresh memory, and is not made anew for a part that fits it.
TEST(FrameLayersTest, AMaskBufferKeptFromMaskToMaskGivesTheSamePixels) {
  const Image screen = noiseScreen();
  const std::vector<std::shared_ptr<const Image>> shapes = ringShapes();
  MaskBuffer buffer;
  // Asking for 96 x 64 first is meant to make room for each mask below. The pointer has to be
  // taken after that, since growing may move the memory.
  platform::fill(buffer.part(96, 64), Rgba{255, 0, 255, 128});
  const std::uint8_t* start = buffer.part(1, 1).data();
  for (const auto& c : maskCases()) {
    SCOPED_TRACE(c.name);
    Image fresh = Image::copyOf(screen);
    applyMask(c.mask, shapes, fresh);
    Image kept = Image::copyOf(screen);
    applyMask(c.mask, shapes, kept, nullptr, &buffer);
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 96; ++x) ASSERT_EQ(kept.pixel(x, y), fresh.pixel(x, y)) << x << "," << y;
    EXPECT_EQ(buffer.part(1, 1).data(), start);
  }
}

}  // namespace
}  // namespace muvra
