// Thumbnail grids, sampler cells and the luma they read.
#include <gtest/gtest.h>

#include <vector>

#include "jobs/PieceScan.hpp"
#include "jobs/ThumbGrid.hpp"

namespace muvra {
namespace {

TEST(ThumbGridTest, TheLongerSideIsAlwaysTheSide) {
  struct Case {
    int width, height, thumbWidth, thumbHeight;
  } cases[] = {{1920, 1080, 160, 90}, {1366, 768, 160, 90}, {2560, 1600, 160, 100}, {3024, 1964, 160, 104},
               {3, 1, 160, 53},       {1000, 1, 160, 1},    {1080, 1920, 90, 160}};
  for (const Case& c : cases) {
    const ThumbGrid grid(c.width, c.height, 160);
    EXPECT_EQ(grid.width, c.thumbWidth) << c.width << "x" << c.height;
    EXPECT_EQ(grid.height, c.thumbHeight) << c.width << "x" << c.height;
  }
}

TEST(ThumbGridTest, CellsTileTheFittedPicture) {
  const ThumbGrid grid(1920, 1080, 160);
  // The same size: 12 × 12 pixels a cell.
  const ThumbSampler same(grid, 1920, 1080, Orientation::up);
  ASSERT_EQ(same.cells().size(), 160u * 90u);
  EXPECT_EQ(same.cells()[0], (ThumbSampler::Cell{0, 12, 0, 12}));
  EXPECT_EQ(same.cells().back(), (ThumbSampler::Cell{1908, 1920, 1068, 1080}));

  // Narrower: pillarboxed by 240 canvas pixels a side, so 20 thumbnail columns a side are empty.
  const ThumbSampler narrow(grid, 1440, 1080, Orientation::up);
  EXPECT_EQ(narrow.cells()[19], ThumbSampler::Cell{});
  EXPECT_EQ(narrow.cells()[20], (ThumbSampler::Cell{0, 12, 0, 12}));
  EXPECT_EQ(narrow.cells()[140], ThumbSampler::Cell{});

  // Stored landscape, shown turned a quarter clockwise: upright 1080 × 1920 at 0.5625, from x = 656.25.
  const ThumbSampler turned(grid, 1920, 1080, Orientation::right);
  int filled = 0;
  for (int c = 0; c < 160; ++c) filled += turned.cells()[c] == ThumbSampler::Cell{} ? 0 : 1;
  EXPECT_EQ(filled, 52);  // columns 54 ... 105 reach into 656.25 ... 1263.75
  // The first filled cell of the top row reads picture rows 0.. as buffer columns, picture columns from
  // the left as buffer rows from the bottom.
  const ThumbSampler::Cell first = turned.cells()[54];
  EXPECT_EQ(first.x0, 0);
  EXPECT_EQ(first.y1, 1080);

  EXPECT_TRUE(same.matches(1920, 1080));
  EXPECT_FALSE(same.matches(1080, 1920));
}

TEST(ThumbGridTest, ReadsLumaInEitherRange) {
  const ThumbGrid grid(4, 2, 4);
  const ThumbSampler sampler(grid, 4, 2, Orientation::up);
  // One pixel a cell.
  std::vector<std::uint8_t> plane = {16, 17, 100, 235, 240, 0, 255, 128};
  platform::LumaPlane video{plane.data(), 4, 2, 4, false};
  EXPECT_EQ(sampler.sample(video), (Thumbnail{0, 1, 97, 255, 255, 0, 255, 130}));
  platform::LumaPlane full{plane.data(), 4, 2, 4, true};
  EXPECT_EQ(sampler.sample(full), (Thumbnail{16, 17, 100, 235, 240, 0, 255, 128}));
  // A raster's luma: white, red, green, blue.
  platform::Image colours(4, 1);
  colours.setPixel(0, 0, {255, 255, 255, 255});
  colours.setPixel(1, 0, {255, 0, 0, 255});
  colours.setPixel(2, 0, {0, 255, 0, 255});
  colours.setPixel(3, 0, {0, 0, 255, 255});
  const ThumbSampler row(ThumbGrid(4, 1, 4), 4, 1, Orientation::up);
  EXPECT_EQ(row.sample(platform::VideoPicture::of(std::move(colours))), (Thumbnail{255, 76, 149, 28}));
  // No pixels: zeros.
  EXPECT_EQ(sampler.sample(platform::LumaPlane{}), Thumbnail(8, 0));
}

TEST(ThumbGridTest, KeyThumbnailsAreAlikeUpToThreePerMille) {
  const Thumbnail a(14400, 100);
  Thumbnail b = a;
  for (int i = 0; i < 43; ++i) b[i * 7] = 125;
  EXPECT_TRUE(PieceScan::similar(a, b));
  b[43 * 7] = 125;
  EXPECT_FALSE(PieceScan::similar(a, b));
  b = a;
  for (int i = 0; i < 100; ++i) b[i] = 124;  // 24 apart does not count
  EXPECT_TRUE(PieceScan::similar(a, b));
}

}  // namespace
}  // namespace muvra
