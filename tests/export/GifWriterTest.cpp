/*
 * Checks a GIF writer byte by byte and by reading its output back, and a parser that takes
 * one-frame GIFs apart. A writer is opened on a path with a canvas size, takes pictures through
 * add() with an optional changed rectangle and a delay, and is closed with finish(), so the tests
 * read the file after that call. Results are compared with literal bytes, with the tests' own
 * decoder, and with identify and ffprobe, which have to be installed. The parser tests join small
 * blocks into files, so that one block can be left out or cut short.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/ExportFailure.hpp"
#include "export/GifFrame.hpp"
#include "export/GifWriter.hpp"
#include "support/ErrorText.hpp"
#include "support/FileSizeLimit.hpp"
#include "support/GifDecoding.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using test::errorOf;

using platform::Image;
using platform::PixelRect;
using platform::Rgba;
using Bytes = std::vector<std::uint8_t>;

// The 32 bytes that open a 2 × 2 file: 13 for the screen, then a 19-byte loop extension whose
// count of 0 means repeat without end. The size is part of the constant, so it fits tests that
// open the writer with 2 and 2. The offsets of 32 further down are its length.
const Bytes header = {'G', 'I', 'F', '8', '9', 'a', 2,   0,   2,   0,   0,   0, 0, 0x21, 0xFF, 0x0B,
                      'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0,    0,    0};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Image canvas(int width, int height, Rgba colour = {40, 80, 120, 255}) { return Image(width, height, colour); }

// Finishing without a single add() is allowed, and no placeholder frame is put in.
TEST(GifWriterTest, EmptyFileIsTheHeaderAndTheTrailer) {
  test::TempDir dir;
  const std::string path = dir.file("empty.gif");
  GifWriter writer(path, 2, 2);
  writer.finish();
  EXPECT_EQ(test::readBytes(path), concat({header, {0x3B}}));
}

TEST(GifWriterTest, OneFrameIsOneBlockGroupWithItsDelay) {
  test::TempDir dir;
  const std::string path = dir.file("one.gif");
  // Four different colours, so that swapped rows, columns or channels show in the pixel comparison
  // below. They fit a palette exactly, so no tolerance is needed.
  Image pixels(2, 2);
  pixels.setPixel(0, 0, {255, 0, 0, 255});
  pixels.setPixel(1, 0, {0, 255, 0, 255});
  pixels.setPixel(0, 1, {0, 0, 255, 255});
  pixels.setPixel(1, 1, {255, 255, 255, 255});
  GifWriter writer(path, 2, 2);
  writer.add(pixels, PixelRect{0, 0, 2, 2}, 5);
  writer.finish();

  const Bytes file = test::readBytes(path);
  // Needed before the ranges below: 32 header bytes, 17 of the group and the flags byte make 50,
  // and at least one more must follow. ASSERT stops the test here, where EXPECT would go on to
  // read past the end of a short file.
  ASSERT_GT(file.size(), 32u + 18u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 32), header);
  // The group is 8 bytes of graphic control and the first 9 of the image descriptor. The delay of
  // 5 is stored low byte first, as 0x05, 0x00. The descriptor's tenth byte is left to the next
  // check, which masks out the bits for the table size.
  const Bytes group(file.begin() + 32, file.begin() + 32 + 17);
  EXPECT_EQ(group, (Bytes{0x21, 0xF9, 0x04, 0x04, 0x05, 0x00, 0x00, 0x00, 0x2C, 0, 0, 0, 0, 2, 0, 2, 0}));
  EXPECT_EQ(file[32 + 17] & 0xC0, 0x80);  // local colour table, not interlaced
  EXPECT_EQ(file.back(), 0x3B);

  const test::DecodedGif gif = test::decodeGif(file);
  ASSERT_EQ(gif.frames.size(), 1u);
  EXPECT_EQ(gif.frames[0].delay, 5);
  EXPECT_EQ(gif.frames[0].disposal, 1);  // leave in place
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) EXPECT_EQ(gif.frames[0].canvas.pixel(x, y), pixels.pixel(x, y));

  // What another reader makes of it.
  const test::ProcessResult identify = test::runProcess({"identify", "-format", "%w %h %T %g|", path});
  // The format ends with a bar for each frame, so a second frame would show up as further text.
  EXPECT_EQ(identify.out, "2 2 5 2x2+0+0|") << identify.err;
}

// A frame's delay stays open until another changed frame or finish() comes, because calls without
// a rectangle are added to it. The format stores a delay in 16 bits, so a longer sum is written as
// several copies of the frame.
TEST(GifWriterTest, FramesWithoutChangeLengthenThePendingOne) {
  struct Step {
    bool changed;
    // Wider than a stored delay, since a single step may exceed what one frame in the file can
    // hold.
    std::int64_t delay;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> delays;  // of the frames in the file
  };
  // 4 + 3 + 3 gives 10 before the next change starts a frame of 2, and 7 + 2 gives 9 although no
  // rectangle came first. 65000 + 536 is 65536, split into 65535 and 1; 131071 is 2 × 65535 + 1. A
  // sum of exactly 65535 must not leave a second frame with delay 0.
  const Case cases[] = {
      {"unchanged frames add up", {{true, 4}, {false, 3}, {false, 3}, {true, 2}}, {10, 2}},
      {"no change before the first frame", {{false, 7}, {false, 2}, {true, 1}}, {9, 1}},
      {"65535 is written once", {{true, 65535}}, {65535}},
      {"65536 takes two copies", {{true, 65000}, {false, 536}}, {65535, 1}},
      {"131071 takes three copies", {{true, 131071}}, {65535, 65535, 1}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string path = dir.file("delays.gif");
    GifWriter writer(path, 4, 3);
    const Image pixels = canvas(4, 3);
    // The same picture goes in at every step. The writer goes by the rectangle and does not
    // compare pixels, so a step marked as changed starts a new frame even here.
    for (const Step& step : c.steps)
      writer.add(pixels, step.changed ? std::optional(PixelRect{1, 1, 2, 2}) : std::nullopt, step.delay);
    writer.finish();
    const test::DecodedGif gif = test::decodeGif(test::readBytes(path));
    std::vector<int> delays;
    for (const auto& frame : gif.frames) delays.push_back(frame.delay);
    EXPECT_EQ(delays, c.delays) << c.name;
  }

  // The first add without a rectangle makes the top-left pixel a 1 × 1 frame.
  test::TempDir dir;
  GifWriter writer(dir.file("pixel.gif"), 4, 3);
  Image pixels = canvas(4, 3);
  pixels.setPixel(0, 0, {250, 0, 0, 255});
  writer.add(pixels, std::nullopt, 7);
  writer.finish();
  const test::DecodedGif gif = test::decodeGif(test::readBytes(dir.file("pixel.gif")));
  ASSERT_EQ(gif.frames.size(), 1u);
  EXPECT_EQ(gif.frames[0].rect, (PixelRect{0, 0, 1, 1}));
  EXPECT_EQ(gif.frames[0].canvas.pixel(0, 0), (Rgba{250, 0, 0, 255}));
}

TEST(GifWriterTest, ChangedRectanglesAreStoredWithTransparentHoles) {
  test::TempDir dir;
  const std::string path = dir.file("moving.gif");
  GifWriter writer(path, 40, 30);
  Image first = canvas(40, 30);
  writer.add(first, PixelRect{0, 0, 40, 30}, 3);

  // As the sink hands it: the changed box, its unchanged pixels cleared.
  Image second(40, 30);
  // The two pixels are opposite corners of the box given to add(): it covers columns 10 to 10 + 30
  // - 1 = 39 and rows 5 to 5 + 16 - 1 = 20. A box off by one would lose one of them.
  second.setPixel(10, 5, {255, 255, 0, 255});
  second.setPixel(40 - 1, 20, {0, 255, 255, 255});
  writer.add(second, PixelRect{10, 5, 30, 16}, 4);
  writer.finish();

  const test::DecodedGif gif = test::decodeGif(test::readBytes(path));
  EXPECT_EQ(gif.width, 40);
  EXPECT_EQ(gif.height, 30);
  EXPECT_EQ(gif.loopCount, 0);
  ASSERT_EQ(gif.frames.size(), 2u);
  // The decoder gives -1 for a frame without a transparent index. The first frame is opaque
  // throughout; the second needs an index for its cleared pixels, where the first has to show
  // through.
  EXPECT_EQ(gif.frames[0].transparent, -1);
  EXPECT_EQ(gif.frames[1].rect, (PixelRect{10, 5, 30, 16}));
  EXPECT_GE(gif.frames[1].transparent, 0);
  EXPECT_EQ(gif.frames[1].delay, 4);

  // The viewer sees the first frame with the two changed pixels on it.
  Image expected = canvas(40, 30);
  expected.setPixel(10, 5, {255, 255, 0, 255});
  expected.setPixel(39, 20, {0, 255, 255, 255});
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x)
      ASSERT_EQ(gif.frames[1].canvas.pixel(x, y), expected.pixel(x, y)) << x << "," << y;

  // With -count_frames ffprobe decodes the stream and counts, so the 2 means that both frames
  // could be read.
  const test::ProcessResult probe =
      test::runProcess({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=codec_name,nb_read_frames", "-of", "csv=p=0", path});
  EXPECT_EQ(probe.out, "gif,2\n") << probe.err;
}

TEST(GifWriterTest, Errors) {
  test::TempDir dir;
  const std::string missing = dir.file("no/folder/out.gif");
  // The folder does not exist, so the constructor itself fails, before any frame is added.
  EXPECT_EQ(errorOf([&] { GifWriter(missing, 4, 4); }), "Cannot write " + missing);
  EXPECT_THROW(GifWriter(missing, 4, 4), ExportFailure);

  GifWriter writer(dir.file("bad.gif"), 4, 4);
  const Image pixels = canvas(4, 4);
  // In a 4 × 4 canvas these are a width of 0, a right edge of 3 + 2 = 5, a negative left edge and
  // a height of 5. One writer takes them in turn, so a refused rectangle must not change the
  // answer to the next.
  const PixelRect bad[] = {{0, 0, 0, 2}, {3, 0, 2, 2}, {-1, 0, 2, 2}, {0, 0, 4, 5}};
  for (const PixelRect& rect : bad)
    EXPECT_EQ(errorOf([&] { writer.add(pixels, rect, 1); }), "Cannot build a GIF frame")
        << rect.x << "," << rect.width;
  // The rectangle fits; it is the picture that is 3 pixels wide where the writer was opened with
  // 4.
  EXPECT_EQ(errorOf([&] { writer.add(canvas(3, 4), PixelRect{0, 0, 1, 1}, 1); }), "Cannot build a GIF frame");

  // A failed write names the file and gives the system's error; what was written goes again.
  const std::string full = dir.file("full.gif");
  std::string error = "no error";
  {
    // The inner block ends before the file is looked for, so the writer's destructor has run by
    // then. The limit is declared after the writer and is therefore destroyed first.
    GifWriter big(full, 64, 64);
    test::FileSizeLimit limit(2000);
    try {
      // The limit may be met in an add() or as late as finish(), so both are inside the try.
      for (int i = 0; i < 100; ++i) big.add(canvas(64, 64), PixelRect{0, 0, 64, 64}, 1);
      big.finish();
    } catch (const ExportFailure& failure) {
      error = failure.what();
    }
  }
  EXPECT_EQ(error, "Cannot write " + full + ": File too large");
  EXPECT_FALSE(std::filesystem::exists(full));
  // A device is never replaced by the output.
  EXPECT_EQ(errorOf([] { GifWriter("/dev/full", 4, 4); }), "Cannot write /dev/full");
}

// A file needs a colour table, the frame's own or the screen's, and image data that ends in an
// empty sub-block. The trailer is optional: the last three accepted cases have none.
TEST(GifFrameTest, ParsesTheOneFrameGifsItIsGiven) {
  // The eleventh byte holds the flags. Its top bit announces a global table, and its low three
  // bits, here 0, stand for 2 entries of 3 bytes.
  const Bytes screenGlobal = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0};  // 2-entry table
  const Bytes screenBare = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x00, 0, 0};
  const Bytes table2 = {1, 2, 3, 4, 5, 6};
  const Bytes table4 = {9, 9, 9, 8, 8, 8, 7, 7, 7, 6, 6, 6};
  const Bytes control = {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x03, 0x00};     // transparent index 3
  const Bytes controlOff = {0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00};  // index given, flag off
  const Bytes comment = {0x21, 0xFE, 0x02, 'h', 'i', 0x00};
  const Bytes descriptor = {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x00};
  // 0x81 is the local table bit with a size field of 1, which means 4 entries and so the 12 bytes
  // of table4. In the next descriptor 0x40 is the interlace bit.
  const Bytes descriptorLocal = {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x81};
  const Bytes descriptorInterlaced = {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x40};
  const Bytes data = {0x02, 0x02, 0x44, 0x01, 0x00};  // code size, one sub-block, terminator
  const Bytes trailer = {0x3B};

  struct Case {
    const char* name;
    Bytes file;
    // The size field as stored, not the number of entries. There are 2 << paletteBits entries: 0
    // goes with the 6 bytes of table2, 1 with the 12 bytes of table4.
    std::uint8_t paletteBits;
    Bytes palette;
    std::optional<std::uint8_t> transparent;
    bool interlaced;
  };
  // controlOff carries index 3 as well, yet its cases expect no transparency: the flag decides,
  // and a later control without it takes back the index of an earlier one.
  const Case accepted[] = {
      {"global table, no control",
       concat({screenGlobal, table2, descriptor, data, trailer}),
       0,
       table2,
       {},
       false},
      {"local table and transparency", concat({screenBare, control, descriptorLocal, table4, data, trailer}),
       1, table4, 3, false},
      {"local table wins over global",
       concat({screenGlobal, table2, descriptorLocal, table4, data}),
       1,
       table4,
       {},
       false},
      {"other extensions skipped",
       concat({screenGlobal, table2, comment, controlOff, descriptorInterlaced, data}),
       0,
       table2,
       {},
       true},
      {"the last control counts",
       concat({screenGlobal, table2, control, controlOff, descriptor, data}),
       0,
       table2,
       {},
       false},
  };
  for (const Case& c : accepted) {
    const GifFrame frame = GifFrame::parse(c.file);
    EXPECT_EQ(frame.paletteBits, c.paletteBits) << c.name;
    EXPECT_EQ(frame.palette, c.palette) << c.name;
    EXPECT_EQ(frame.transparent, c.transparent) << c.name;
    EXPECT_EQ(frame.interlaced, c.interlaced) << c.name;
    // The image data comes back still compressed, with its code size byte and its terminator but
    // without the trailer.
    EXPECT_EQ(frame.pixels, data) << c.name;
  }

  // The cuts fall where a length or a flag promises more than there is, such as a comment that
  // announces 5 bytes and holds 1. Reads have to be checked against the end, down to a lone 0x21
  // with no label after it. Two files are whole but of the wrong shape: one has no table at all,
  // the other an unknown block.
  const std::pair<const char*, Bytes> rejected[] = {
      {"shorter than a screen", Bytes(screenGlobal.begin(), screenGlobal.end() - 1)},
      {"global table cut", concat({screenGlobal, {1, 2, 3}})},
      {"nothing after the table", concat({screenGlobal, table2})},
      {"cut in the image data", concat({screenGlobal, table2, descriptor, {0x02, 0x02, 0x44}})},
      {"no terminator", concat({screenGlobal, table2, descriptor, {0x02, 0x02, 0x44, 0x01}})},
      {"no colour table", concat({screenBare, descriptor, data})},
      {"local table cut", concat({screenBare, descriptorLocal, {9, 9, 9}})},
      {"unknown block", concat({screenGlobal, table2, {0x2A}, descriptor, data})},
      {"extension cut", concat({screenGlobal, table2, {0x21, 0xFE, 0x05, 'a'}})},
      {"lone extension introducer", concat({screenGlobal, table2, {0x21}})},
      {"descriptor without data", concat({screenGlobal, table2, descriptor})},
  };
  for (const auto& c : rejected)
    EXPECT_EQ(errorOf([&] { GifFrame::parse(c.second); }), "Unexpected GIF structure") << c.first;
}

}  // namespace
}  // namespace muvra
