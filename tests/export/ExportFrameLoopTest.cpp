// The export frame loop into a sink that keeps every frame, with pictures and videos made here.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ExportFailure.hpp"
#include "base/Output.hpp"
#include "export/Exporter.hpp"
#include "export/FrameSink.hpp"
#include "platform/image/ImageOps.hpp"
#include "platform/image/PngCodec.hpp"
#include "support/CapturedOutput.hpp"
#include "support/CapturingSink.hpp"
#include "support/ErrorText.hpp"
#include "support/IndexedVideo.hpp"
#include "support/MediaFixtures.hpp"
#include "support/MediaReadback.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using test::CapturingSink;
using test::errorOf;

using platform::Image;
using platform::PixelRect;
using platform::Rgba;
using test::CapturedOutput;
using test::TempDir;

const Rgba kClear{0, 0, 0, 0};
const Rgba kBlack{0, 0, 0, 255};
const Rgba kRed{255, 0, 0, 255};
const Rgba kGreen{0, 255, 0, 255};
const Rgba kBlue{0, 0, 255, 255};
const Rgba kWhite{255, 255, 255, 255};

// The parts are painted in order, a later one over an earlier one, and each replaces the pixels it
// covers, so a clear part cuts a hole.
Image picture(int width, int height, Rgba colour, std::vector<std::pair<PixelRect, Rgba>> parts = {}) {
  Image image(width, height, colour);
  for (const auto& [rect, fill] : parts) platform::fill(image.region(rect), fill);
  return image;
}

std::string writePicture(const TempDir& dir, const std::string& name, const Image& image) {
  const std::vector<std::uint8_t> bytes = platform::encodePng(image);
  // The view borrows the encoded bytes, which live until the write has returned.
  return dir.write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A source canvas of 64 × 48 showing a still: red, green, blue and white quadrants (red top left).
ExportJob stillJob(const TempDir& dir, int width = 32, int height = 24) {
  // Four quadrants of 32 × 24. With the default output of 32 × 24 the canvas is exactly halved, so
  // each quadrant covers 16 × 12 output pixels and no colours mix at the edges.
  const std::string still = writePicture(
      dir, "still.png",
      picture(64, 48, kRed,
              {{{32, 0, 32, 24}, kGreen}, {{0, 24, 32, 24}, kBlue}, {{32, 24, 32, 24}, kWhite}}));
  ExportJob job;
  // The piece covers 0 to 1000 ms and shows the still; its video does not exist and is not needed.
  job.source = SourceSpec{64, 48, {SourcePiece{dir.file("no-video.mp4"), 0, 0, 1000, 64, 48, still}}, {}};
  job.output = dir.file("out.mp4");
  job.format = "mp4";
  job.width = width;
  job.height = height;
  job.fps = 30;
  // One frame at time 0 with the whole canvas as its crop. Tests with more frames copy it or
  // replace it.
  job.frames.resize(1);
  job.frames[0].sourceMs = 0;
  job.frames[0].crop = {0, 0, 64, 48};
  return job;
}

std::vector<Image> render(const ExportJob& job,
                          const std::filesystem::path& glassLibrary = glassLibraryPath()) {
  CapturingSink sink;
  // The exporter reads the job's pictures and runs with the given glass library, while the sink
  // keeps the frames in place of a file. Progress events still go out, so a test that cares holds
  // a CapturedOutput around this.
  Exporter exporter(job, platform::openVideoDecoder, glassLibrary);
  exporter.run(sink);
  // A run that succeeds closes its sink exactly once; the failure tests expect 0.
  EXPECT_EQ(sink.finished, 1);
  return std::move(sink.frames);
}

// The one frame of a job; its progress event is not looked at.
Image renderOne(const ExportJob& job) {
  CapturedOutput output;
  std::vector<Image> frames = render(job);
  // Throws because GoogleTest's ASSERT macros need a function that returns nothing, and going on
  // would read a frame that is not there.
  if (frames.size() != 1) throw std::runtime_error("not one frame");
  return std::move(frames[0]);
}

// Whether both colours of a mix show.
bool mixed(Rgba pixel) { return pixel.r > 40 && pixel.b > 40 && pixel.a == 255; }

TEST(ExportFrameLoopTest, NothingToExportMakesNoFile) {
  TempDir dir;
  ExportJob job = stillJob(dir);
  job.frames.clear();
  for (const char* format : {"mp4", "gif", "png"}) {
    SCOPED_TRACE(format);
    job.format = format;
    // One exporter runs twice, first into the sink of its own format and then into the given one.
    // Both refuse before anything is written or finished.
    Exporter exporter(job);
    EXPECT_EQ(errorOf([&] { exporter.run(); }), "Nothing to export");
    CapturingSink sink;
    EXPECT_EQ(errorOf([&] { exporter.run(sink); }), "Nothing to export");
    EXPECT_EQ(sink.finished, 0);
    EXPECT_FALSE(std::filesystem::exists(job.output));
  }
}

TEST(ExportFrameLoopTest, TheCropIsStretchedOverTheCanvas) {
  TempDir dir;
  const struct {
    const char* name;
    ExportCrop crop;
    // With the crop {16, 12, 32, 24}, output (15, 11) is canvas (31, 23), the last red pixel. With
    // {-64, 0, 128, 48} each output pixel spans 4 columns, so 0 to 15 lie left of the canvas and
    // stay clear. A crop whose width or height is not positive leaves the whole frame clear.
    std::vector<std::tuple<int, int, Rgba>> expected;  // on the 32 × 24 output
  } cases[] = {
      {"the whole canvas, halved",
       {0, 0, 64, 48},
       {{0, 0, kRed}, {31, 0, kGreen}, {0, 23, kBlue}, {31, 23, kWhite}}},
      {"one quadrant fills it", {32, 0, 32, 24}, {{0, 0, kGreen}, {31, 23, kGreen}}},
      {"the middle, unscaled",
       {16, 12, 32, 24},
       {{15, 11, kRed}, {16, 11, kGreen}, {15, 12, kBlue}, {16, 12, kWhite}}},
      {"another aspect stretches in y only",
       {0, 0, 32, 48},
       {{0, 0, kRed}, {31, 11, kRed}, {0, 12, kBlue}, {31, 23, kBlue}}},
      {"past the canvas shows nothing there",
       {-64, 0, 128, 48},
       {{15, 5, kClear}, {16, 5, kRed}, {31, 5, kGreen}}},
      {"no width", {10, 10, 0, 20}, {{0, 0, kClear}, {16, 12, kClear}}},
      {"no height", {10, 10, 20, 0}, {{0, 0, kClear}, {16, 12, kClear}}},
      {"negative width", {40, 10, -20, 20}, {{16, 12, kClear}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportJob job = stillJob(dir);
    job.frames[0].crop = c.crop;
    const Image frame = renderOne(job);
    ASSERT_EQ(frame.width(), 32);
    ASSERT_EQ(frame.height(), 24);
    for (const auto& [x, y, colour] : c.expected) EXPECT_EQ(frame.pixel(x, y), colour) << x << "," << y;
  }
}

TEST(ExportFrameLoopTest, VideoFramesShowTheirTime) {
  TempDir dir;
  const std::string video = test::makeIndexedVideo(dir, "indexed.mp4", 2, 25, 64, 48);
  ExportJob job = stillJob(dir);
  job.source.pieces = {SourcePiece{video, 0, 0, 2000, 64, 48, {}}};
  job.frames.clear();
  // At 25 frames a second a frame lasts 40 ms: 400 ms is frame 10, 1000 ms is frame 25, and 41 ms
  // still belongs to frame 1, which starts at 40. The last time lies before the one ahead of it,
  // so the video also has to go backwards.
  for (double ms : {0.0, 400.0, 1000.0, 41.0}) {
    ExportFrame frame;
    frame.sourceMs = ms;
    frame.crop = {0, 0, 64, 48};
    job.frames.push_back(frame);
  }
  CapturedOutput output;
  const std::vector<Image> frames = render(job);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(test::frameIndex(frames[0], 16, 12), 0);
  EXPECT_EQ(test::frameIndex(frames[1], 16, 12), 10);
  EXPECT_EQ(test::frameIndex(frames[2], 16, 12), 25);
  EXPECT_EQ(test::frameIndex(frames[3], 16, 12), 1);
}

TEST(ExportFrameLoopTest, AFrameWithoutTimeIsBlackUnderItsOverlays) {
  TempDir dir;
  ExportJob job = stillJob(dir);
  job.maskImages = {{writePicture(dir, "shape.png", picture(8, 8, kWhite))}};
  job.overlayImages = {{writePicture(dir, "overlay.png", picture(4, 4, kGreen))}};
  ExportFrame& frame = job.frames[0];
  frame.sourceMs.reset();
  // Without a time the crop is not used. Otherwise its zero size would leave the frame clear, not
  // black.
  frame.crop = {1e300, -5, 0, 0};
  // A white fill over the top left corner, where the frame is expected to stay black: masks belong
  // to the screen, and there is none.
  frame.masks = std::vector<ExportMask>{ExportMask{0, 0, 0, "fill", false, 0, {1, 1, 1, 1}, 1, {}}};
  // The 4 × 4 picture at (2, 3) covers (2, 3) to (5, 6), so (6, 7) is the first pixel past its
  // corner.
  frame.overlays = std::vector<ExportOverlay>{ExportOverlay{0, 2, 3, 1, 1}};
  const Image out = renderOne(job);
  EXPECT_EQ(out.pixel(0, 0), kBlack);
  EXPECT_EQ(out.pixel(31, 23), kBlack);
  EXPECT_EQ(out.pixel(2, 3), kGreen);
  EXPECT_EQ(out.pixel(5, 6), kGreen);
  EXPECT_EQ(out.pixel(6, 7), kBlack);
}

TEST(ExportFrameLoopTest, ATimeWithoutPictureEndsTheRun) {
  TempDir dir;
  ExportJob job = stillJob(dir);
  // The only piece starts at 2000 ms, so each of the times below falls where the source has
  // nothing.
  job.source.pieces[0].atMs = 2000;
  job.frames.resize(3, job.frames[0]);
  // The first frame has no time and comes out black, which gives the sink one good frame before
  // the failure.
  job.frames[0].sourceMs.reset();
  job.frames[1].sourceMs = 1234.9;
  const struct {
    double ms;
    // The message cuts the time toward zero, so 1234.9 reads 1234 and -7.8 reads -7. -1e20 is
    // beyond a 64-bit integer and must still print in full.
    const char* error;
  } cases[] = {{1234.9, "No video frame at 1234 ms"},
               {-7.8, "No video frame at -7 ms"},
               {-1e20, "No video frame at -100000000000000000000 ms"}};
  for (const auto& c : cases) {
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.error) + " on " + std::to_string(threads) + " threads");
      job.frames[1].sourceMs = c.ms;
      Exporter exporter(job);
      exporter.setComposeThreads(threads);
      CapturingSink sink;
      CapturedOutput output;
      EXPECT_EQ(errorOf([&] { exporter.run(sink); }), c.error);
      // Frame 0 is written and nothing after it, also when other threads have already composed
      // later frames. The sink is not finished, so a real one would not complete its file.
      EXPECT_EQ(sink.indexes, std::vector<std::int64_t>{0});
      EXPECT_EQ(sink.finished, 0);
    }
  }
}

TEST(ExportFrameLoopTest, SinkFailuresEndTheRunAtOnce) {
  TempDir dir;
  ExportJob job = stillJob(dir);
  job.frames.resize(4, job.frames[0]);
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Exporter exporter(job);
    exporter.setComposeThreads(threads);
    CapturingSink sink;
    // The sink notes the index before this hook throws, which is why 1 is among the indexes
    // although its write failed.
    sink.onWrite = [](std::int64_t index) {
      if (index == 1) throw ExportFailure("Cannot append frame 1");
    };
    CapturedOutput output;
    EXPECT_EQ(errorOf([&] { exporter.run(sink); }), "Cannot append frame 1");
    EXPECT_EQ(sink.indexes, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(sink.finished, 0);
    // A frame is reported once its write has returned: index 0 appears as frame 1, and the failed
    // one is not counted.
    EXPECT_EQ(output.outLines(), std::vector<std::string>{R"({"event":"progress","frame":1,"total":4})"});
  }
}

// The masks work on a 64 × 48 screen shown 1:1: red on the left half, blue on the right, with a 16 × 16
// shape straddling the edge at (24, 16).
TEST(ExportFrameLoopTest, MasksChangeOnlyWhatTheirShapeSelects) {
  TempDir dir;
  const std::string still =
      writePicture(dir, "halves.png", picture(64, 48, kRed, {{{32, 0, 32, 48}, kBlue}}));
  const std::string square = writePicture(dir, "square.png", picture(16, 16, kGreen));
  // On the screen the hole spans columns 28 to 35 and rows 20 to 27, so (31, 24) and (32, 24) lie
  // in it.
  const std::string ring = writePicture(
      dir, "ring.png", picture(16, 16, kGreen, {{{4, 4, 8, 8}, kClear}}));  // a hole in the middle
  // Shape 0 at (24, 16) covers columns 24 to 39 and rows 16 to 31, half of it on red and half on
  // blue. The shape's green shows in a stamp; the other effects use its alpha.
  auto mask = [](std::string effect, double amount, std::vector<double> colour = {0, 0, 0, 1}) {
    return ExportMask{0, 24, 16, std::move(effect), false, amount, std::move(colour), 1, {}};
  };
  // Takes the mask by value, so an edit changes a copy and the cases stay apart.
  auto with = [](ExportMask m, auto&& edit) {
    edit(m);
    return m;
  };
  using Check = std::function<bool(Rgba)>;
  auto is = [](Rgba colour) { return Check([colour](Rgba p) { return p == colour; }); };
  const Check blend = mixed;
  const struct {
    const char* name;
    std::vector<ExportMask> masks;
    // Half of a green fill over red gives (127, 128, 0). Moving the shape to x 24.5 covers columns
    // 24 and 40 by half, with the same mix at each end. A pixel cell of 16 is the size of the
    // whole shape and averages its red and blue halves.
    std::vector<std::tuple<int, int, Check>> expected;
  } cases[] = {
      {"blur inside the shape only",
       {mask("blur", 3)},
       {{31, 24, blend}, {32, 24, blend}, {31, 10, is(kRed)}, {32, 40, is(kBlue)}, {23, 24, is(kRed)}}},
      {"inverted blur outside the shape only",
       {with(mask("blur", 3), [](ExportMask& m) { m.inverted = true; })},
       {{31, 24, is(kRed)}, {32, 24, is(kBlue)}, {31, 10, blend}, {32, 40, blend}, {0, 0, is(kRed)}}},
      {"pixel cells from the shape's corner",
       {mask("pixelate", 16)},
       {{24, 16, blend}, {39, 31, blend}, {23, 16, is(kRed)}, {40, 31, is(kBlue)}, {31, 32, is(kRed)}}},
      {"a colour fill",
       {mask("fill", 0, {0, 1, 0, 1})},
       {{24, 16, is(kGreen)}, {39, 31, is(kGreen)}, {23, 16, is(kRed)}}},
      {"any other effect fills",
       {mask("hexagons", 0, {1, 1, 1, 1})},
       {{24, 16, is(kWhite)}, {40, 16, is(kBlue)}}},
      {"a translucent fill", {mask("fill", 0, {0, 1, 0, 0.5})}, {{24, 16, is(Rgba{127, 128, 0, 255})}}},
      {"three colour values fill black",
       {mask("fill", 0, {1, 0, 0})},
       {{24, 16, is(kBlack)}, {39, 31, is(kBlack)}}},
      {"an inverted fill",
       {with(mask("fill", 0, {0, 1, 0, 1}), [](ExportMask& m) { m.inverted = true; })},
       {{24, 16, is(kRed)}, {39, 31, is(kBlue)}, {0, 0, is(kGreen)}, {63, 47, is(kGreen)}}},
      {"a stamp draws its shape",
       {mask("stamp", 0)},
       {{24, 16, is(kGreen)}, {39, 31, is(kGreen)}, {40, 31, is(kBlue)}}},
      {"an inverted stamp is still a stamp",
       {with(mask("stamp", 0), [](ExportMask& m) { m.inverted = true; })},
       {{24, 16, is(kGreen)}, {0, 0, is(kRed)}}},
      {"a stamp at half strength",
       {with(mask("stamp", 0), [](ExportMask& m) { m.alpha = 0.5; })},
       {{24, 16, is(Rgba{127, 128, 0, 255})}, {23, 16, is(kRed)}}},
      {"a fill at half strength",
       {with(mask("fill", 0, {0, 1, 0, 1}), [](ExportMask& m) { m.alpha = 0.5; })},
       {{39, 31, is(Rgba{0, 128, 127, 255})}, {40, 31, is(kBlue)}}},
      {"the shape's alpha selects",
       {with(mask("fill", 0, {1, 1, 1, 1}), [](ExportMask& m) { m.image = 1; })},
       {{24, 16, is(kWhite)}, {31, 24, is(kRed)}, {32, 24, is(kBlue)}}},
      {"masks apply in order",
       {mask("fill", 0, {0, 1, 0, 1}), mask("fill", 0, {0, 0, 1, 0.5})},
       {{24, 16, is(Rgba{0, 127, 128, 255})}}},
      {"a later mask sees the earlier one",
       {mask("fill", 0, {1, 1, 1, 1}), with(mask("stamp", 0), [](ExportMask& m) { m.image = 1; })},
       {{24, 16, is(kGreen)}, {31, 24, is(kWhite)}}},
      {"on sub-pixel positions",
       {with(mask("fill", 0, {0, 1, 0, 1}), [](ExportMask& m) { m.x = 24.5; })},
       {{24, 16, is(Rgba{127, 128, 0, 255})}, {25, 16, is(kGreen)}, {40, 16, is(Rgba{0, 128, 127, 255})}}},
      {"partly off the screen",
       {with(mask("fill", 0, {0, 1, 0, 1}), [](ExportMask& m) { m.x = 56, m.y = -8; })},
       {{63, 0, is(kGreen)}, {56, 7, is(kGreen)}, {55, 7, is(kBlue)}, {56, 8, is(kBlue)}}},
  };
  // Each of these must leave the screen as it is, down to the byte: strengths and sizes of 0 or
  // less, indexes outside the two shapes, and places where the shape does not touch the screen.
  const struct {
    const char* name;
    ExportMask mask;
  } nothing[] = {
      {"alpha 0", with(mask("fill", 0), [](ExportMask& m) { m.alpha = 0; })},
      {"negative alpha", with(mask("stamp", 0), [](ExportMask& m) { m.alpha = -1; })},
      {"a shape past the list", with(mask("fill", 0), [](ExportMask& m) { m.image = 2; })},
      {"a negative shape index", with(mask("fill", 0), [](ExportMask& m) { m.image = -1; })},
      {"blur of 0", mask("blur", 0)},
      {"negative blur", with(mask("blur", -3), [](ExportMask& m) { m.inverted = true; })},
      {"cells of 0", mask("pixelate", 0)},
      {"negative cells", mask("pixelate", -16)},
      {"a shape off the screen", with(mask("fill", 0), [](ExportMask& m) { m.x = 64; })},
      {"a shape far away", with(mask("stamp", 0), [](ExportMask& m) { m.x = 1e300, m.y = -1e18; })},
  };

  // The output has the canvas's size, so a position on the screen is the same position in the
  // picture.
  ExportJob job = stillJob(dir, 64, 48);
  job.source.pieces[0].image = still;
  job.maskImages = {{square}, {ring}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    job.frames[0].masks = c.masks;
    const Image out = renderOne(job);
    for (const auto& [x, y, check] : c.expected) {
      const Rgba p = out.pixel(x, y);
      // The values are cast to int because a stream would print 8-bit ones as characters.
      EXPECT_TRUE(check(p)) << "at " << x << "," << y << ": " << int(p.r) << " " << int(p.g) << " "
                            << int(p.b) << " " << int(p.a);
    }
  }
  // The frame without masks is the reference. It has to be rendered here, after the loop above has
  // left its last masks on the frame.
  job.frames[0].masks.reset();
  const Image plain = renderOne(job);
  for (const auto& c : nothing) {
    SCOPED_TRACE(c.name);
    job.frames[0].masks = std::vector<ExportMask>{c.mask};
    const Image out = renderOne(job);
    // Compares every byte, so a mask that redraws the same colours with a rounding error of one
    // also fails.
    EXPECT_EQ(std::memcmp(out.data(), plain.data(), plain.byteCount()), 0);
  }
}

// Without the glass library, a mask's glass costs the notice, and the mask shows its effect unrefracted.
TEST(ExportFrameLoopTest, MaskGlassWithoutTheLibraryShowsTheEffect) {
  // The test needs the default place to be empty, as render looks there when no library is given.
  if (std::filesystem::exists(glassLibraryPath())) GTEST_SKIP() << "a glass library is installed";
  TempDir dir;
  ExportJob job = stillJob(dir, 64, 48);
  job.source.pieces[0].image =
      writePicture(dir, "halves.png", picture(64, 48, kRed, {{{32, 0, 32, 48}, kBlue}}));
  job.maskImages = {{writePicture(dir, "square.png", picture(16, 16, kWhite))}};
  ExportMask blur{0, 24, 16, "blur", false, 3, {0, 0, 0, 1}, 1, {}};
  job.frames[0].masks = std::vector<ExportMask>{blur};
  const Image plain = renderOne(job);
  // The glass covers the same square as the mask and points to shape 0 for both lens and material,
  // which exist, so the missing library is the one reason left for no glass.
  blur.glass = ExportMaskGlass{0, 0, 4, 24, 16, 16, 16};
  job.frames[0].masks = std::vector<ExportMask>{blur};
  CapturedOutput output;
  const std::vector<Image> frames = render(job);
  ASSERT_EQ(frames.size(), 1u);
  const Image& withGlass = frames[0];
  // The whole of the error stream is compared, so the notice may come only once.
  EXPECT_EQ(output.err(), "glass kernel not available, exporting without the rim\n");
  EXPECT_EQ(std::memcmp(withGlass.data(), plain.data(), plain.byteCount()), 0);
  // Shows that the blur is still there: two pictures that had both lost it would compare equal
  // too.
  EXPECT_TRUE(mixed(withGlass.pixel(31, 24)));
}

// With the glass library, a mask's glass bends its effect within the glass rectangle and nowhere else,
// also over a blur or pixel cells of no size, which leave the screen as it is.
class MaskGlassTest : public ::testing::TestWithParam<const char*> {};

TEST_P(MaskGlassTest, RefractsWithinItsRectangle) {
  TempDir dir;
  ExportJob job = stillJob(dir, 64, 48);
  job.source.pieces[0].image =
      writePicture(dir, "halves.png", picture(64, 48, kRed, {{{32, 0, 32, 48}, kBlue}}));
  // A lens pointing right everywhere: a glass of strength 4 looks 3.4 to 4.6 pixels to the left.
  job.maskImages = {{writePicture(dir, "square.png", picture(32, 32, kWhite))},
                    {writePicture(dir, "lens.png", picture(8, 8, Rgba{255, 128, 0, 255}))},
                    {writePicture(dir, "material.png", picture(8, 8, kClear))}};
  const Image unmasked = renderOne(job);
  // The square covers columns 16 to 47 and rows 8 to 39, with an amount of 0. Blur and pixel cells
  // then change nothing, and what the glass adds can be told from the effect itself.
  ExportMask fill{0, 16, 8, GetParam(), false, 0, {0, 0, 0, 1}, 1, {}};
  job.frames[0].masks = std::vector<ExportMask>{fill};
  const Image plain = renderOne(job);
  if (std::string_view(GetParam()) != "glass") {
    EXPECT_EQ(std::memcmp(plain.data(), unmasked.data(), plain.byteCount()), 0) << "an effect of no size";
  }
  // The glass rectangle, columns 24 to 39 and rows 12 to 27, lies within the mask's square, so
  // there is masked screen around it on every side that must stay unbent.
  fill.glass = ExportMaskGlass{1, 2, 4, 24, 12, 16, 16};
  job.frames[0].masks = std::vector<ExportMask>{fill};
  CapturedOutput output;
  // at(0) refers into the vector that render returns, which dies with this statement. Moving the
  // picture out into a value keeps it alive.
  const Image bent = std::move(render(job, MUVRA_GLASS_LIBRARY).at(0));
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(plain.pixel(33, 20), kBlue);
  // From column 33 the glass looks 3.4 to 4.6 pixels to the left, to about 28.4 to 29.6, which is
  // short of the colour edge at 32 and so fully red.
  EXPECT_EQ(bent.pixel(33, 20).r, 255) << "blue right of the edge now shows the red left of it";
  EXPECT_EQ(bent.pixel(33, 20).b, 0);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      const bool inGlass = x >= 24 && x < 40 && y >= 12 && y < 28;
      if (!inGlass) {
        // ASSERT stops at the first wrong pixel, where EXPECT could report thousands.
        ASSERT_EQ(bent.pixel(x, y), plain.pixel(x, y)) << x << "," << y;
      }
    }
  // Inverted, or with a lens outside the list, the glass is left out.
  for (auto change : {+[](ExportMask& m) { m.inverted = true; }, +[](ExportMask& m) { m.glass->lens = 7; }}) {
    // Starts from the mask with its glass and applies one change: inverting it, or pointing at
    // lens 7 of a list of three.
    ExportMask other = fill;
    change(other);
    job.frames[0].masks = std::vector<ExportMask>{other};
    ExportMask unglassed = other;
    // The reference keeps the change and drops the glass, so the comparison shows that the glass
    // alone is left out and the rest of the mask is still drawn.
    unglassed.glass.reset();
    ExportJob reference = job;
    reference.frames[0].masks = std::vector<ExportMask>{unglassed};
    const Image expected = renderOne(reference);
    const Image got = std::move(render(job, MUVRA_GLASS_LIBRARY).at(0));
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), expected.byteCount()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Effects, MaskGlassTest, ::testing::Values("glass", "blur", "pixelate"),
                         [](const auto& effect) { return std::string(effect.param); });

TEST(ExportFrameLoopTest, TheStageFramesTheScreen) {
  TempDir dir;
  // The card lets the screen through over (8, 6, 16, 12) of the 32 × 24 output.
  const std::string backdrop = writePicture(dir, "backdrop.png", picture(32, 24, kGreen));
  const std::string card = writePicture(dir, "card.png", picture(32, 24, kClear, {{{8, 6, 16, 12}, kWhite}}));
  // The foreground has one patch over the backdrop and a single pixel at (12, 10), within the
  // card, to show that it lies above both.
  const std::string device = writePicture(
      dir, "device.png", picture(32, 24, kClear, {{{0, 0, 2, 2}, kWhite}, {{12, 10, 1, 1}, kWhite}}));
  const std::string lowBackdrop = writePicture(dir, "low.png", picture(32, 12, kGreen));
  ExportJob job = stillJob(dir);
  job.stage = ExportStage{backdrop, card, device, ExportCrop{8, 6, 16, 12}};

  {
    SCOPED_TRACE("the crop stretched onto the card");
    // 64 × 48 onto 16 × 12 shrinks by 4, so a quadrant takes 8 × 6 pixels of the card: green
    // starts at column 16 and blue at row 12.
    job.frames[0].crop = {0, 0, 64, 48};
    const Image out = renderOne(job);
    EXPECT_EQ(out.pixel(7, 6), kGreen);
    EXPECT_EQ(out.pixel(8, 6), kRed);
    EXPECT_EQ(out.pixel(15, 11), kRed);
    EXPECT_EQ(out.pixel(16, 11), kGreen) << "the green quadrant";
    EXPECT_EQ(out.pixel(8, 12), kBlue);
    EXPECT_EQ(out.pixel(23, 17), kWhite);
    EXPECT_EQ(out.pixel(24, 17), kGreen);
    EXPECT_EQ(out.pixel(23, 18), kGreen);
    EXPECT_EQ(out.pixel(0, 0), kWhite) << "the foreground over the backdrop";
    EXPECT_EQ(out.pixel(12, 10), kWhite) << "the foreground over the screen";
  }
  {
    SCOPED_TRACE("a card larger than the mask is cut by the mask");
    // The screen now covers the whole output, yet it shows only where card.png is white. The crop
    // is the red quadrant at its own size, so any red outside columns 8 to 23 would be screen that
    // escaped the mask.
    job.stage->card = {0, 0, 32, 24};
    job.frames[0].crop = {0, 0, 32, 24};
    const Image out = renderOne(job);
    EXPECT_EQ(out.pixel(7, 6), kGreen);
    EXPECT_EQ(out.pixel(8, 6), kRed);
    EXPECT_EQ(out.pixel(23, 17), kRed);
  }
  {
    SCOPED_TRACE("black under the stage without a time");
    // From here on the job has no time, and the last block relies on that too: these blocks share
    // one job, so their order matters.
    job.frames[0].sourceMs.reset();
    const Image out = renderOne(job);
    EXPECT_EQ(out.pixel(8, 6), kBlack);
    EXPECT_EQ(out.pixel(7, 6), kGreen);
    EXPECT_EQ(out.pixel(12, 10), kWhite);
  }
  {
    SCOPED_TRACE("a smaller backdrop sits at the bottom-left corner");
    // The backdrop is 12 rows high in an output of 24. Placed at the bottom it fills rows 12 to 23
    // and leaves row 11 clear.
    job.stage = ExportStage{lowBackdrop, card, std::nullopt, ExportCrop{8, 6, 16, 12}};
    const Image out = renderOne(job);
    EXPECT_EQ(out.pixel(0, 11), kClear);
    EXPECT_EQ(out.pixel(0, 12), kGreen);
    EXPECT_EQ(out.pixel(8, 6), kBlack);
  }
}

TEST(ExportFrameLoopTest, OverlaysInTheirOrder) {
  TempDir dir;
  ExportJob job = stillJob(dir);
  // Without a time the ground is plain black, so every other colour comes from an overlay.
  job.frames[0].sourceMs.reset();
  job.overlayImages = {{writePicture(dir, "red.png", picture(4, 4, kRed))},
                       {writePicture(dir, "blue.png", picture(4, 4, kBlue))}};
  const struct {
    const char* name;
    // An overlay is picture, x, y, opacity and scale. Scaling keeps the centre: a 4 × 4 picture at
    // (10, 10) has it at 12, so at scale 2 it covers 8 to 15. Blue at half opacity over black
    // gives 128.
    std::vector<ExportOverlay> overlays;
    // The job has no camera source, so a frame's camera draws nothing, and its layer must not drop
    // or reorder the overlays around it.
    std::optional<ExportCameraFrame> camera;
    std::vector<std::tuple<int, int, Rgba>> expected;
  } cases[] = {
      {"later ones on top",
       {{0, 2, 2, 1, 1}, {1, 4, 4, 1, 1}},
       std::nullopt,
       {{2, 2, kRed}, {4, 4, kBlue}, {5, 5, kBlue}, {7, 7, kBlue}, {8, 8, kBlack}, {6, 2, kBlack}}},
      {"the order of the list, not of the pictures",
       {{1, 4, 4, 1, 1}, {0, 2, 2, 1, 1}},
       std::nullopt,
       {{4, 4, kRed}, {7, 7, kBlue}}},
      {"a frame camera does not change the order without a camera layer",
       {{0, 2, 2, 1, 1}, {1, 4, 4, 1, 1}, {0, 6, 6, 1, 1}},
       ExportCameraFrame{0, {0, 0, 32, 24}, {0, 0, 64, 48}, false, 1},
       {{2, 2, kRed}, {4, 4, kBlue}, {6, 6, kRed}, {9, 9, kRed}}},
      {"scaled about the centre",
       {{0, 10, 10, 1, 2}},
       std::nullopt,
       {{8, 8, kRed}, {15, 15, kRed}, {7, 7, kBlack}, {16, 16, kBlack}}},
      {"translucent", {{1, 2, 2, 0.5, 1}}, std::nullopt, {{2, 2, Rgba{0, 0, 128, 255}}}},
      {"skipped without opacity or picture",
       {{0, 2, 2, 0, 1}, {1, 2, 2, -1, 1}, {2, 2, 2, 1, 1}, {-1, 2, 2, 1, 1}},
       std::nullopt,
       {{2, 2, kBlack}}},
      {"scale 0 shows nothing", {{0, 2, 2, 1, 0}}, std::nullopt, {{3, 3, kBlack}, {4, 4, kBlack}}},
      {"off the canvas", {{0, 30, -2, 1, 1}}, std::nullopt, {{31, 0, kRed}, {31, 1, kRed}, {31, 2, kBlack}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    job.frames[0].overlays = c.overlays;
    job.frames[0].camera = c.camera;
    const Image out = renderOne(job);
    for (const auto& [x, y, colour] : c.expected) EXPECT_EQ(out.pixel(x, y), colour) << x << "," << y;
  }
}

TEST(ExportFrameLoopTest, ProgressAtMostEveryTenthOfASecondAndAtTheEnd) {
  TempDir dir;
  ExportJob job = stillJob(dir, 2, 2);
  // A canvas of 2 × 2 keeps a thousand frames quick, which the check for fewer than 1000 lines
  // relies on: frames slower than a tenth of a second would each be reported.
  job.frames.assign(1000, ExportFrame{});
  CapturedOutput output;
  render(job);
  const std::vector<std::string> lines = output.outLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_LT(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), R"({"event":"progress","frame":1,"total":1000})");
  EXPECT_EQ(lines.back(), R"({"event":"progress","frame":1000,"total":1000})");
  // Frames are counted from 1, so starting at 0 lets the first event pass, and every later one has
  // to be higher than the one before.
  std::int64_t last = 0;
  for (const std::string& line : lines) {
    const Payload event = Payload::parse(line);
    EXPECT_EQ(event["event"], "progress");
    EXPECT_GT(event["frame"].get<std::int64_t>(), last);
    last = event["frame"].get<std::int64_t>();
  }
}

// Of nothing, or larger than the largest frame H.264 carries (8192 × 4352), the output's canvas or the
// source's.
TEST(ExportFrameLoopTest, ACanvasOfNothingOrBeyondAnyVideoIsRefused) {
  TempDir dir;
  const struct {
    bool source;
    // 64 bits wide, so that 1 << 40 reaches the check as it is; cut to 32 bits it would be 0.
    // 16385 × 16 is just 262160 pixels, so one long side is enough to be refused.
    std::int64_t width, height;
  } cases[] = {{false, 0, 24},        {false, 32, -1},   {false, 1LL << 40, 24}, {false, 16385, 16},
               {false, 12000, 12000}, {true, 16385, 48}, {true, 12000, 12000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " × " + std::to_string(c.height));
    ExportJob job = stillJob(dir);
    (c.source ? job.source.width : job.width) = c.width;
    (c.source ? job.source.height : job.height) = c.height;
    // Making the exporter does not fail; the refusal comes from run, before the sink is given a
    // frame.
    Exporter exporter(job);
    CapturingSink sink;
    EXPECT_EQ(errorOf([&] { exporter.run(sink); }), "Cannot make a canvas of " + std::to_string(c.width) +
                                                        " × " + std::to_string(c.height) + " pixels");
    EXPECT_TRUE(sink.frames.empty());
  }
}

// Frames composed several at once reach the file in order with the same pixels: the MP4 of a short clip
// with every layer that reads around its pixels (a moving blur, a stage card with soft edges, an
// overlay, a camera bubble) is the same file whatever the number of threads.
// 24 frames of a moving screen on a stage, with a blur moving over it, an overlay moving from the
// backdrop onto the card, and a camera bubble.
// A recorded screen (Rec. 709) goes to an MP4 straight from its video's planes where it shows alone.
ExportJob busyJob(const TempDir& dir, bool recorded = false) {
  constexpr int kWidth = 160, kHeight = 96, kFrames = 24;
  // One second at 30 frames a second gives 30 frames, and the last of the 24 used lies at about
  // 767 ms, within both videos.
  const std::string screen = recorded ? test::makeRecordedVideo(dir, "recorded.mp4", kWidth, kHeight, 1, 30)
                                      : test::makeVideo(dir, "screen.mp4", kWidth, kHeight, 1, 30);
  const std::string camera = test::makeVideo(dir, "camera.mp4", 64, 48, 1, 30);
  // No output is set here. A test that writes a file has to set it before run, while one that
  // renders into a sink can leave it empty.
  ExportJob job;
  job.source = SourceSpec{kWidth, kHeight, {SourcePiece{screen, 0, 0, 1000, kWidth, kHeight, {}}}, {}};
  job.format = "mp4";
  job.width = kWidth;
  job.height = kHeight;
  job.fps = 30;
  job.maskImages = {{writePicture(dir, "shape.png", picture(40, 30, kWhite))}};
  job.overlayImages = {{writePicture(dir, "overlay.png", picture(30, 20, Rgba{40, 60, 120, 160}))}};
  job.stage = ExportStage{
      writePicture(dir, "backdrop.png", picture(kWidth, kHeight, kGreen, {{{0, 0, 80, 96}, kBlue}})),
      writePicture(dir, "card.png",
                   picture(kWidth, kHeight, kClear,
                           {{{6, 6, 148, 84}, Rgba{128, 128, 128, 128}}, {{8, 8, 144, 80}, kWhite}})),
      std::nullopt, ExportCrop{8, 8, 144, 80}};
  job.camera = ExportCameraSource{camera, writePicture(dir, "disc.png", picture(32, 32, kWhite)), {}, {}, {}};
  for (int i = 0; i < kFrames; ++i) {
    ExportFrame frame;
    frame.sourceMs = i * 1000.0 / 30;
    // The whole screen of 160 × 96 goes into a card of 144 × 80, so it is scaled in both
    // directions.
    frame.crop = {0, 0, kWidth, kHeight};
    ExportMask blur;
    blur.x = 20 + i;
    blur.y = 10;
    blur.effect = "blur";
    blur.amount = 3;
    blur.alpha = 1;
    frame.masks = {blur};
    // The overlay's left edge moves from 0 to 69 and the card starts at column 8, so the first
    // frames have it across the card's soft edge.
    frame.overlays = {ExportOverlay{0, double(i * 3), 60, 0.9, 1}};
    // Layer 1 puts the camera over the one overlay. The crop is a square of the picture's height
    // taken from its middle, so the bubble is not distorted.
    frame.camera = ExportCameraFrame{i * 1000.0 / 30, {110, 50, 32, 32}, {8, 0, 48, 48}, false, 1};
    job.frames.push_back(frame);
  }
  return job;
}

TEST(ExportFrameLoopTest, TheOutputIsTheSameOnAnyNumberOfThreads) {
  TempDir dir;
  for (const bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "recorded screen" : "screen");
    ExportJob job = busyJob(dir, recorded);
    const std::size_t kFrames = job.frames.size();
    std::vector<std::string> files;
    for (const int threads : {1, 2, 5}) {
      job.output = dir.file("out-" + std::to_string(threads) + ".mp4");
      // A new exporter for each count, so that no decoder or picture kept from an earlier run can
      // influence the next file.
      Exporter exporter(job);
      exporter.setComposeThreads(threads);
      CapturedOutput output;
      exporter.run();
      std::ifstream in(job.output, std::ios::binary);
      files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // One decoded file is enough, because the others are compared with it byte for byte.
    EXPECT_EQ(test::decodePictures(dir.file("out-1.mp4")).size(), kFrames);
    // Three empty files would also be equal.
    EXPECT_FALSE(files[0].empty());
    // The strings are compared inside EXPECT_TRUE because EXPECT_EQ would print both binary files
    // when they differ.
    EXPECT_TRUE(files[1] == files[0]) << "2 threads";
    EXPECT_TRUE(files[2] == files[0]) << "5 threads";
  }
}

TEST(ExportFrameLoopTest, TheEncodedFramesShowEveryLayer) {
  // The encoder takes each frame converted band by band as it is drawn, the parts under the layers
  // once they are drawn, and a recorded screen from its own planes where it shows alone (also from odd
  // pixels of the screen onto odd pixels of the frame, with and without masks): the decoded video
  // shows what the composed pictures show. Compared in luma, which 4:2:0 keeps for every pixel, and in
  // the colours of 4 x 4 blocks.
  TempDir dir;
  for (const std::string_view kind : {"screen", "recorded screen", "recorded screen at odd places",
                                      "recorded screen on a card soft inside"}) {
    SCOPED_TRACE(kind);
    // Every kind but the first uses the recorded screen. The media is made again under the same
    // names, so what one round changed on its job does not reach the next.
    ExportJob job = busyJob(dir, kind != "screen");
    if (kind.ends_with("soft inside")) {
      // The card's soft edge lies within its rectangle, ending within bands.
      job.stage->mask =
          writePicture(dir, "soft-card.png",
                       picture(160, 96, kClear,
                               {{{8, 8, 144, 80}, Rgba{128, 128, 128, 128}}, {{10, 12, 140, 72}, kWhite}}));
    }
    if (kind.ends_with("odd places")) {
      // Here the card starts at (7, 9) and is 145 × 79, so its edges cut through the 2 × 2 blocks
      // that share a colour sample in 4:2:0. The mask's white part and the card rectangle have to
      // be changed together.
      job.stage->mask = writePicture(
          dir, "odd-card.png",
          picture(160, 96, kClear, {{{5, 7, 149, 83}, Rgba{128, 128, 128, 128}}, {{7, 9, 145, 79}, kWhite}}));
      job.stage->card = {7, 9, 145, 79};
      for (ExportFrame& frame : job.frames) frame.crop = {3, 1, 155, 93};
      // Unmasked screens are converted only where they are drawn as well.
      for (std::size_t i = 0; i < job.frames.size(); i += 2) job.frames[i].masks.reset();
    }
    // About 43 bits for each pixel of a frame, so what the encoder loses stays well under the
    // limits below and a difference points to how the frame was drawn or converted.
    job.bitrate = 20'000'000;
    CapturedOutput output;
    // The reference is composed into a sink without any encoding, from the job as changed above,
    // so it has to come after the changes for each kind.
    const std::vector<Image> composed = render(job);
    // The Rec. 709 weights for red, green and blue. They add up to 1, so the difference is on the
    // scale of 0 to 255.
    auto luma = [](int r, int g, int b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(threads);
      job.output = dir.file("layers-" + std::to_string(threads) + ".mp4");
      Exporter exporter(job);
      exporter.setComposeThreads(threads);
      exporter.run();
      const std::vector<test::RgbPicture> decoded = test::decodePictures(job.output);
      // The loop below indexes both lists by the decoded count, so a wrong length has to stop the
      // test here.
      ASSERT_EQ(decoded.size(), composed.size());
      for (std::size_t i = 0; i < decoded.size(); ++i) {
        double worst = 0, worstBlock = 0;
        for (int y = 0; y < job.height; ++y) {
          for (int x = 0; x < job.width; ++x) {
            const Rgba want = composed[i].pixel(x, y);
            const std::array<int, 3> got = decoded[i].at(x, y);
            worst = std::max(worst, std::abs(luma(got[0], got[1], got[2]) - luma(want.r, want.g, want.b)));
          }
        }
        // 160 and 96 are both multiples of 4, so the last block ends at the picture's edge and no
        // pixel outside it is read.
        for (int y = 0; y < job.height; y += 4) {
          for (int x = 0; x < job.width; x += 4) {
            std::array<int, 3> difference{};
            for (int k = 0; k < 16; ++k) {
              // k runs through the block row by row: k of 6 is column 2 of row 1.
              const Rgba want = composed[i].pixel(x + k % 4, y + k / 4);
              const std::array<int, 3> got = decoded[i].at(x + k % 4, y + k / 4);
              // The sums keep their sign, so colour that 4:2:0 spreads between neighbours within a
              // block cancels out, while a shift of the whole block adds up.
              difference[0] += got[0] - want.r, difference[1] += got[1] - want.g,
                  difference[2] += got[2] - want.b;
            }
            // Sixteen pixels make a block, so a channel that is 30 too high throughout gives 30
            // and fails, while a single pixel off by 160 gives 10 and passes here; the luma check
            // covers single pixels.
            for (const int sum : difference) worstBlock = std::max(worstBlock, std::abs(sum) / 16.0);
          }
        }
        EXPECT_LT(worst, 24) << "frame " << i;
        EXPECT_LT(worstBlock, 24) << "frame " << i;
      }
    }
  }
}

}  // namespace
}  // namespace muvra
