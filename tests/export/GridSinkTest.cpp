/*
 * Checks a sink that lays the frames of a job out as tiles on one sheet and writes that as a PNG.
 * The job gives the tile size and, through its number of frames, the layout; write() puts a frame
 * in the cell of its index, and finish() completes the file. The tests read the sheet back and
 * probe pixels at tile edges and in the gaps. The failure cases check the error text, and some
 * also that no file is left.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/ExportFailure.hpp"
#include "export/GridSink.hpp"
#include "platform/image/ImageFile.hpp"
#include "support/ErrorText.hpp"
#include "support/FileSizeLimit.hpp"
#include "support/MediaReadback.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using platform::Image;
using platform::Rgba;
using test::errorOf;

// Colour of the gaps, of cells without a frame and of what shows through transparent pixels. It
// has no alpha, to match rgb().
constexpr std::array<int, 3> background = {22, 24, 29};

ExportJob gridJob(const std::string& output, int width, int height, std::size_t count) {
  ExportJob job;
  job.output = output;
  job.format = "frames";
  job.width = width;
  job.height = height;
  // The entries stay at their defaults; it is their number that sets columns and rows.
  job.frames.resize(count);
  return job;
}

// Opaque and distinct for each tile, and far from the background.
Rgba tileColour(int i) { return {std::uint8_t(40 + 50 * i), std::uint8_t(250 - 30 * i), 200, 255}; }
std::array<int, 3> rgb(Rgba c) { return {c.r, c.g, c.b}; }

TEST(GridSinkTest, TilesInReadingOrderSixPixelsApart) {
  const struct {
    // Columns are the square root of the count rounded up, rows the count divided by the columns,
    // rounded up: 5 frames give 3 columns and 2 rows, 7 give 3 and 3.
    int count, columns, rows;
  } layouts[] = {{1, 1, 1}, {2, 2, 1}, {3, 2, 2}, {4, 2, 2}, {5, 3, 2}, {7, 3, 3}};
  constexpr int width = 20;
  constexpr int height = 10;
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.count);
    test::TempDir dir;
    const std::string path = dir.file("sheet.png");
    GridSink sink(gridJob(path, width, height, l.count));
    // Red wraps round in 8 bits from the sixth tile on, 40 + 50 × 5 = 290 becoming 34, but green
    // falls by 30 each time and keeps the tiles apart.
    for (int i = 0; i < l.count; ++i) sink.write(Image(width, height, tileColour(i)), i);
    sink.finish();

    const Image sheet = platform::readImage(path);
    // Gaps lie between tiles and not around them: 3 columns take 3 × 20 + 2 × 6 = 72 pixels.
    ASSERT_EQ(sheet.width(), l.columns * width + (l.columns - 1) * 6);
    ASSERT_EQ(sheet.height(), l.rows * height + (l.rows - 1) * 6);
    // Cells past the last frame are walked too: with 5 frames the sixth has to be plain
    // background.
    for (int cell = 0; cell < l.columns * l.rows; ++cell) {
      SCOPED_TRACE(cell);
      const int left = (cell % l.columns) * (width + 6);
      const int top = (cell / l.columns) * (height + 6);
      const auto expected = cell < l.count ? rgb(tileColour(cell)) : background;
      EXPECT_EQ(rgb(sheet.pixel(left, top)), expected);
      EXPECT_EQ(rgb(sheet.pixel(left + width - 1, top + height - 1)), expected);
      // The last column has no gap after it, and the pixel probed would lie outside the sheet. The
      // same goes for the last row below.
      if (left + width < sheet.width()) {
        EXPECT_EQ(rgb(sheet.pixel(left + width, top)), background);
      }
      if (top + height < sheet.height()) {
        EXPECT_EQ(rgb(sheet.pixel(left, top + height)), background);
      }
    }
  }
}

TEST(GridSinkTest, SheetOfFullSizeFrames) {
  test::TempDir dir;
  const std::string path = dir.file("sheet.png");
  GridSink sink(gridJob(path, 640, 360, 3));
  Image frame(640, 360, tileColour(0));
  // One marked pixel in the far corner of the frame. The sheet is 2 × 640 + 6 = 1286 by 2 × 360 +
  // 6 = 726, and the mark must turn up in the second tile, which starts at column 646, and in the
  // third, which starts at row 366.
  frame.setPixel(639, 359, {255, 0, 0, 255});
  for (int i = 0; i < 3; ++i) sink.write(frame, i);
  sink.finish();
  EXPECT_EQ(test::firstStream(test::ffprobe(path, {"-show_streams"}), "video")["codec_name"], "png");
  const auto sheet = test::decodePictures(path).at(0);
  EXPECT_EQ(sheet.width, 1286);
  EXPECT_EQ(sheet.height, 726);
  EXPECT_EQ(sheet.at(646 + 639, 359), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(sheet.at(639, 366 + 359), (std::array<int, 3>{255, 0, 0}));
  // The sheet's last corner belongs to the fourth cell, which got no frame.
  EXPECT_EQ(sheet.at(1285, 725), background);
}

TEST(GridSinkTest, TransparencyShowsTheBackgroundAndFramesAreCutToTheTile) {
  test::TempDir dir;
  const std::string path = dir.file("sheet.png");
  GridSink sink(gridJob(path, 4, 4, 2));
  sink.write(Image(4, 4), 0);                            // transparent
  sink.write(Image(8, 2, Rgba{255, 255, 255, 255}), 1);  // wider and shorter than a tile
  sink.finish();
  const Image sheet = platform::readImage(path);
  // 2 × 4 + 6 = 14, so the second tile covers columns 10 to 13. Its frame has 2 rows, so row 1 is
  // white and row 3 background; the frame's columns 4 to 7 are dropped.
  ASSERT_EQ(sheet.width(), 14);
  EXPECT_EQ(sheet.pixel(2, 2), (Rgba{22, 24, 29, 255}));
  EXPECT_EQ(sheet.pixel(13, 1), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(sheet.pixel(13, 3), (Rgba{22, 24, 29, 255}));
}

TEST(GridSinkTest, Failures) {
  test::TempDir dir;
  const Image frame(4, 4, tileColour(0));

  // The message carries the index given to write(), though the job has a single frame.
  EXPECT_EQ(errorOf([&] { GridSink(gridJob(dir.file("a.png"), 0, 4, 1)).write(frame, 3); }),
            "Cannot render frame 3");
  EXPECT_EQ(errorOf([&] { GridSink(gridJob(dir.file("b.png"), 4, 4, 0)).finish(); }),
            "Cannot compose the preview");
  // Three frames make a 2 × 2 sheet, so each side is 2 × 16384 + 6 = 32774.
  EXPECT_EQ(errorOf([&] { GridSink(gridJob(dir.file("c.png"), 16384, 16384, 3)).write(frame, 0); }),
            "Cannot compose the preview: a sheet of 32774 × 32774 pixels is too large");

  const std::string missing = dir.file("no/such/folder/sheet.png");
  EXPECT_EQ(errorOf([&] {
              GridSink sink(gridJob(missing, 4, 4, 1));
              sink.write(frame, 0);
              sink.finish();
            }),
            "Cannot write " + missing);
  EXPECT_FALSE(std::filesystem::exists(missing));

  // A write cut short (a full disk) never finishes the picture, and leaves nothing behind.
  const std::string full = dir.file("full.png");
  EXPECT_EQ(errorOf([&] {
              GridSink sink(gridJob(full, 400, 400, 1));
              sink.write(Image(400, 400, {0, 0, 255, 255}), 0);
              // Set after the tile is in, so that the limit is met in finish(). Declared last, it
              // is gone again before the sink is destroyed.
              test::FileSizeLimit limit(100);
              sink.finish();
            }),
            "Cannot finish " + full + ": File too large");
  EXPECT_FALSE(std::filesystem::exists(full));
  // A device is never replaced by a picture.
  EXPECT_EQ(errorOf([&] {
              GridSink sink(gridJob("/dev/full", 4, 4, 1));
              sink.write(frame, 0);
              sink.finish();
            }),
            "Cannot write /dev/full");
}

}  // namespace
}  // namespace muvra
