// Motion batch files and sheets, read by the export frame loop while the desktop application writes them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ExportFailure.hpp"
#include "base/JsonDecode.hpp"
#include "export/Exporter.hpp"
#include "export/MotionBatch.hpp"
#include "platform/image/ImageOps.hpp"
#include "platform/image/PngCodec.hpp"
#include "support/CapturedOutput.hpp"
#include "support/CapturingSink.hpp"
#include "support/ErrorText.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using test::CapturingSink;
using test::errorOf;

using namespace std::chrono_literals;
using platform::Image;
using platform::Rgba;
using test::CapturedOutput;
using test::TempDir;

// Opaque colours at the ends of the range. PNG is lossless, so tests can compare them exactly
// after a round trip through a sheet.
const Rgba kBlack{0, 0, 0, 255};
const Rgba kRed{255, 0, 0, 255};
const Rgba kGreen{0, 255, 0, 255};
const Rgba kBlue{0, 0, 255, 255};
const Rgba kWhite{255, 255, 255, 255};

std::string writePicture(const TempDir& dir, const std::string& name, const Image& image) {
  const std::vector<std::uint8_t> bytes = platform::encodePng(image);
  // The view carries an explicit length because PNG data contains zero bytes, which would end a
  // plain C string early.
  return dir.write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A sheet 10 pixels wide with three motion frames of 100 rows each: red, green, blue from the top.
Image threeBands() {
  // Red covers the whole sheet first and the other two are painted over it, leaving red in rows 0
  // to 99.
  Image sheet(10, 300, kRed);
  platform::fill(sheet.region({0, 100, 10, 100}), kGreen);
  platform::fill(sheet.region({0, 200, 10, 100}), kBlue);
  return sheet;
}

std::string batchJson(const std::vector<std::string>& sheets, const std::string& frames) {
  // The paths go through the JSON library so that special characters are escaped. The frames are
  // inserted as they are and must already be JSON objects joined by commas.
  nlohmann::json list = sheets;
  return R"({"sheets":)" + list.dump() + R"(,"frames":[)" + frames + "]}";
}

// A place of the three bands' sheet: band `band` cut to `height` rows, at (x, y) of the output.
std::string place(int sheet, int band, double x, double y, double height = 10) {
  // Band 2 starts at row 200. The sheet number is not checked here, which lets the error test ask
  // for sheets 3 and -1.
  return R"({"sheet":)" + std::to_string(sheet) + R"(,"sheetY":)" + std::to_string(band * 100) + R"(,"x":)" +
         std::to_string(x) + R"(,"y":)" + std::to_string(y) + R"(,"width":10,"height":)" +
         std::to_string(height) + "}";
}

// Frames of a black 32 × 24 canvas, each with the motion frame given.
ExportJob motionJob(const TempDir& dir, std::vector<ExportMotion> motions) {
  ExportJob job;
  // The job names no video, so the canvas stays black wherever nothing is drawn. An empty list of
  // motions gives a job without frames.
  job.source = SourceSpec{64, 48, {}, {}};
  job.output = dir.file("out.mp4");
  job.format = "mp4";
  job.width = 32;
  job.height = 24;
  job.fps = 30;
  for (ExportMotion& motion : motions) {
    ExportFrame frame;
    frame.motion = std::move(motion);
    job.frames.push_back(std::move(frame));
  }
  return job;
}

TEST(MotionBatchTest, DecodesEveryKeyAndIgnoresOthers) {
  // sheetY takes a fraction and y a negative value, while the two unknown keys, one at the top and
  // one inside the frame, have to be skipped without an error.
  const MotionBatch batch = MotionBatch::decode(decode::parse(
      R"({"sheets":["a.png","b.png"],"extra":1,"frames":[{"sheet":1,"sheetY":20.5,"x":3,"y":-4,)"
      R"("width":320,"height":180,"more":{}}]})"));
  EXPECT_EQ(batch.sheets, (std::vector<std::string>{"a.png", "b.png"}));
  ASSERT_EQ(batch.frames.size(), 1u);
  EXPECT_EQ(batch.frames[0].sheet, 1);
  EXPECT_EQ(batch.frames[0].sheetY, 20.5);
  EXPECT_EQ(batch.frames[0].x, 3);
  EXPECT_EQ(batch.frames[0].y, -4);
  EXPECT_EQ(batch.frames[0].width, 320);
  EXPECT_EQ(batch.frames[0].height, 180);

  // A null counts as a missing key. Errors inside a frame start with its index. In the fifth case
  // frame 0 passes although the sheet list is empty, so decoding does not compare sheet numbers
  // with the list; that is left to the moment a frame is drawn.
  const struct {
    const char* json;
    const char* error;
  } faults[] = {
      {R"({"frames":[]})", R"(key "sheets" is missing)"},
      {R"({"sheets":null,"frames":[]})", R"(key "sheets" is missing)"},
      {R"({"sheets":[1],"frames":[]})", R"(an element of "sheets" is not text)"},
      {R"({"sheets":[],"frames":{}})", R"("frames" is not a list)"},
      {R"({"sheets":[],"frames":[{"sheet":0,"sheetY":0,"x":0,"y":0,"width":1,"height":1},{"sheet":0}]})",
       R"(frame 1: key "sheetY" is missing)"},
      {R"({"sheets":[],"frames":[{"sheet":0.5,"sheetY":0,"x":0,"y":0,"width":1,"height":1}]})",
       R"(frame 0: "sheet" is not an integer in range)"},
      {R"([])", "the motion batch is not an object"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.json);
    EXPECT_EQ(errorOf([&] { MotionBatch::decode(decode::parse(fault.json)); }), fault.error);
  }
}

TEST(MotionBatchTest, TheMotionFrameIsCutUnscaledAndDrawnOnTop) {
  TempDir dir;
  const std::string sheet = writePicture(dir, "sheet.png", threeBands());
  const std::string batch =
      dir.write("batch.json", batchJson({sheet}, place(0, 1, 4, 5) + "," + place(0, 2, 20, 20, 100)));
  ExportJob job = motionJob(dir, {{batch, 0}, {batch, 1}});
  job.overlayImages = {{writePicture(dir, "white.png", Image(32, 24, kWhite))}};
  // Only the first frame gets the white overlay, so it shows the drawing order, while the second
  // shows the bare canvas around the motion frame.
  job.frames[0].overlays = std::vector<ExportOverlay>{{0, 0, 0, 1, 1}};
  Exporter exporter(job);
  CapturingSink sink;
  CapturedOutput output;
  exporter.run(sink);
  ASSERT_EQ(sink.frames.size(), 2u);

  const Image& first = sink.frames[0];  // the green band's top 10 rows at (4, 5), over a white overlay
  EXPECT_EQ(first.pixel(4, 5), kGreen);
  // The last pixel of the 10 × 10 cut. Its neighbours outside, checked below, must still be white,
  // which rules out scaling.
  EXPECT_EQ(first.pixel(13, 14), kGreen);
  EXPECT_EQ(first.pixel(3, 5), kWhite);
  EXPECT_EQ(first.pixel(14, 14), kWhite);
  EXPECT_EQ(first.pixel(13, 15), kWhite);

  const Image& second = sink.frames[1];  // the blue band, cut by the canvas
  EXPECT_EQ(second.pixel(20, 20), kBlue);
  // Row 23 is the last of the canvas. The 96 rows beyond it are dropped without an error.
  EXPECT_EQ(second.pixel(29, 23), kBlue);
  EXPECT_EQ(second.pixel(19, 20), kBlack);
  EXPECT_EQ(second.pixel(30, 20), kBlack);
}

TEST(MotionBatchTest, ErrorsOfTheMotionStep) {
  TempDir dir;
  const std::string sheet = writePicture(dir, "sheet.png", threeBands());
  const std::string missingSheet = dir.file("missing-sheet.png");
  const std::string textSheet = dir.write("text.png", "no picture");
  // Frame 0 is good, frame 1 names sheet 3 of a list of three, frame 2 a sheet that does not
  // exist, frame 3 a file that is no picture, and frame 4 sheet -1. Frame 0 must work although
  // other sheets in the same batch are unusable, so a sheet may be opened only when a frame needs
  // it.
  const std::string batch = dir.write(
      "batch.json", batchJson({sheet, missingSheet, textSheet},
                              place(0, 0, 0, 0) + "," + place(3, 0, 0, 0) + "," + place(1, 0, 0, 0) + "," +
                                  place(2, 0, 0, 0) + "," + place(-1, 0, 0, 0)));
  const std::string never = dir.file("never.json");
  // The list is never closed, so this file fails as JSON, while the next one is valid JSON without
  // a required key.
  const std::string broken = dir.write("broken.json", R"({"sheets":[],"frames":[)");
  const std::string incomplete = dir.write("incomplete.json", R"({"sheets":[]})");
  const struct {
    ExportMotion motion;
    std::string error;
  } cases[] = {
      {{never, 0}, "Motion frames did not arrive: " + never},
      {{batch, -1}, "No motion frame -1 in " + batch},
      {{batch, 5}, "No motion frame 5 in " + batch},
      {{batch, 1}, "No motion sheet 3 in " + batch},
      {{batch, 4}, "No motion sheet -1 in " + batch},
      {{batch, 2}, "Cannot read motion frame " + missingSheet},
      {{batch, 3}, "Cannot read motion frame " + textSheet},
      {{broken, 0}, "the data is not valid JSON"},
      {{incomplete, 0}, R"(key "frames" is missing)"},
      {{dir.path().string(), 0}, dir.path().string() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A good frame first: the error ends the run after it.
    Exporter exporter(motionJob(dir, {{batch, 0}, c.motion, {batch, 0}}));
    // Keeps the case of the batch that never arrives short, because the loop waits this long
    // before it gives up.
    exporter.setMotionWait(50ms);
    CapturingSink sink;
    CapturedOutput output;
    EXPECT_EQ(errorOf([&] { exporter.run(sink); }), c.error);
    // Just the frame before the error may reach the sink. The good one after it must not be
    // written.
    EXPECT_EQ(sink.frames.size(), 1u);
  }
}

TEST(MotionBatchTest, WaitsForTheBatchFile) {
  TempDir dir;
  const std::string sheet = writePicture(dir, "sheet.png", threeBands());
  const std::string batch = dir.file("late.json");
  Exporter exporter(motionJob(dir, {{batch, 0}}));
  // Far longer than the writer's 300 ms, so a slow machine does not turn the wait into a failure.
  exporter.setMotionWait(60s);
  // Written whole under another name, then renamed, as the desktop application must.
  std::thread writer([&] {
    std::this_thread::sleep_for(300ms);
    // The batch is complete before its final name appears, so the reader cannot meet half a file.
    // The sheet was written earlier still, as the batch refers to it.
    std::filesystem::rename(dir.write("late.tmp", batchJson({sheet}, place(0, 2, 0, 0))), batch);
  });
  CapturingSink sink;
  CapturedOutput output;
  // errorOf catches a failure of run(), so that the join below is still reached. Destroying a
  // thread that was not joined would end the whole test program.
  EXPECT_EQ(errorOf([&] { exporter.run(sink); }), "no error");
  writer.join();
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].pixel(0, 0), kBlue);
}

// The sink rewrites the batch files between frames: a batch is read again only after another batch.
TEST(MotionBatchTest, TheLastBatchIsReadOnce) {
  TempDir dir;
  const std::string sheet = writePicture(dir, "sheet.png", threeBands());
  const std::string a = dir.write("a.json", batchJson({sheet}, place(0, 0, 0, 0)));
  const std::string b = dir.write("b.json", batchJson({sheet}, place(0, 1, 0, 0)));
  // The second frame uses the batch already held and stays red despite the rewrite. The third
  // replaces it with b, so the fourth has to read a again and finds blue.
  Exporter exporter(motionJob(dir, {{a, 0}, {a, 0}, {b, 0}, {a, 0}}));
  CapturingSink sink;
  // Set before run(), so the file on disk is already changed by the time the second frame is
  // prepared.
  sink.onWrite = [&](std::int64_t) {
    dir.write("a.json", batchJson({sheet}, place(0, 2, 0, 0)));  // blue from now on
  };
  CapturedOutput output;
  exporter.run(sink);
  ASSERT_EQ(sink.frames.size(), 4u);
  EXPECT_EQ(sink.frames[0].pixel(0, 0), kRed);
  EXPECT_EQ(sink.frames[1].pixel(0, 0), kRed);
  EXPECT_EQ(sink.frames[2].pixel(0, 0), kGreen);
  EXPECT_EQ(sink.frames[3].pixel(0, 0), kBlue);
}

// Sheets used in the order A, B, A, C, A are read 4 times: a hit does not make a sheet newer.
TEST(MotionBatchTest, TheTwoSheetsReadLastAreKept) {
  TempDir dir;
  auto sheetOf = [&](const std::string& name, Rgba colour) {
    return writePicture(dir, name, Image(2, 2, colour));
  };
  const std::string a = sheetOf("a.png", kRed), b = sheetOf("b.png", kRed), c = sheetOf("c.png", kRed);
  // The job has no frames because run() is not used: the sheets are requested directly.
  Exporter exporter(motionJob(dir, {}));
  auto colourOf = [&](const std::string& path) {
    // The colour is copied out before the file is overwritten. Red therefore means a kept sheet or
    // a first read, and green means that the file was read again.
    const Rgba colour = exporter.motionSheet(path)->pixel(0, 0);
    sheetOf(std::filesystem::path(path).filename().string(), kGreen);  // a later read would see green
    return colour;
  };
  EXPECT_EQ(colourOf(a), kRed);
  EXPECT_EQ(colourOf(b), kRed);
  EXPECT_EQ(colourOf(a), kRed);
  EXPECT_EQ(colourOf(c), kRed);
  // Reading C dropped A, the older read, even though A had just been used. Keeping the most
  // recently used sheets would have dropped B and returned red here.
  EXPECT_EQ(colourOf(a), kGreen);
  EXPECT_EQ(colourOf(c), kRed);
  // The second read of A pushed B out and left C and A, which is why C was still red and B is read
  // anew.
  EXPECT_EQ(colourOf(b), kGreen);
}

}  // namespace
}  // namespace muvra
