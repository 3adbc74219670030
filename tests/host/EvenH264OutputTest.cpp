// Every H.264 file the jobs write is 4:2:0 High, the form every player opens: an odd side is rounded
// down to even. Checked through the real binary by probing and decoding what it wrote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Output.hpp"
#include "platform/image/Image.hpp"
#include "platform/image/ImageOps.hpp"
#include "support/ExportPictures.hpp"
#include "support/MediaFixtures.hpp"
#include "support/MediaReadback.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using platform::Image;
using platform::Rgba;
using test::TempDir;

// Takes pictures and videos with an odd side through the export, splice and cutout jobs and checks
// the file that comes out. The switch in the test prepares input and job file for one Case and
// runs the binary; a common end then decodes the output. For exports and stills that fit their
// job, three pixels at the far edges are examined as well. They rely on edgedPicture(), whose
// coloured last column and row would show up there if the picture had been scaled instead of cut.
enum class Job { exportMp4, spliceStill, spliceCamera, cutout };

// No row sets jobWidth and jobHeight, so stills are spliced into 1920 x 1080.
struct Case {
  const char* name;
  Job job;
  int width, height;                      // of the job, the picture or the camera video
  int fileWidth, fileHeight;              // of the file written
  int jobWidth = 1920, jobHeight = 1080;  // of a splice still's job
};

// gtest prints a parameter with this operator when a case fails; without it the struct would
// appear as raw bytes.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

// Red, with a green last column where the width is odd and a blue last row where the height is: a file
// that leaves them out unscaled shows neither.
Image edgedPicture(int width, int height) {
  Image picture(width, height, Rgba{220, 30, 30, 255});
  if (width % 2 != 0) platform::fill(picture.region({width - 1, 0, 1, height}), Rgba{30, 200, 40, 255});
  // Painted last, so the shared corner is blue when both sides are odd. At 161 x 121 the marks are
  // column 160 and row 120, just past a 160 x 120 cut.
  if (height % 2 != 0) platform::fill(picture.region({0, height - 1, width, 1}), Rgba{30, 40, 220, 255});
  return picture;
}

// The search starts before a closing newline, which may then stay in the text, as JSON parsing
// skips trailing white space.
Payload lastLine(const std::string& out) {
  const auto last = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
  return Payload::parse(out.substr(last == std::string::npos ? 0 : last + 1));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class EvenH264OutputTest : public ::testing::TestWithParam<Case> {};

TEST_P(EvenH264OutputTest, IsHigh420AtTheEvenSizeBelow) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string output = dir.file("out.mp4");
  bool cropped = false;  // the last column or row left out, nothing scaled
  test::ProcessResult run;
  switch (c.job) {
    case Job::exportMp4: {
      const std::string screen = test::writePicture(dir, "screen.png", edgedPicture(c.width, c.height));
      // The crop is the whole odd picture, so it does not itself remove the last column or row.
      const nlohmann::json crop = {{"x", 0}, {"y", 0}, {"width", c.width}, {"height", c.height}};
      // No none.mp4 is made in this test: the piece's picture is the still under image. The two
      // frames are 40 ms apart, one step at 25 fps.
      const nlohmann::json job = {
          {"source",
           {{"width", c.width},
            {"height", c.height},
            {"pieces",
             {{{"path", dir.file("none.mp4")},
               {"atMs", 0},
               {"fromMs", 0},
               {"toMs", 10000},
               {"width", c.width},
               {"height", c.height},
               {"image", screen}}}}}},
          {"output", output},
          {"format", "mp4"},
          {"width", c.width},
          {"height", c.height},
          {"fps", 25},
          {"frames", {{{"sourceMs", 0}, {"crop", crop}}, {{"sourceMs", 40}, {"crop", crop}}}}};
      run = test::runRecorder({"export", dir.write("job.json", job.dump())});
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      // Said once on standard error.
      EXPECT_EQ(occurrences(run.err, "left out"), 1u) << run.err;
      EXPECT_NE(run.err.find(std::to_string(c.fileWidth) + " x " + std::to_string(c.fileHeight)),
                std::string::npos)
          << run.err;
      cropped = true;
      break;
    }
    case Job::spliceStill: {
      const std::string picture = test::writePicture(dir, "still.png", edgedPicture(c.width, c.height));
      const nlohmann::json job = {{"width", c.jobWidth},
                                  {"height", c.jobHeight},
                                  {"stills", {{{"image", picture}, {"durationMs", 500}, {"output", output}}}},
                                  {"audio", nlohmann::json::array()}};
      run = test::runRecorder({"splice", dir.write("job.json", job.dump())});
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      // The result line must give the size of the file, not that of the picture.
      EXPECT_EQ(
          lastLine(run.out),
          (Payload{{"ok", true},
                   {"stills", {{{"output", output}, {"width", c.fileWidth}, {"height", c.fileHeight}}}}}));
      // A still that fits is not scaled, 1001 x 601 for one. At 1999 x 1080 the width exceeds
      // 1920, the picture is shrunk and its edge colours blend in, so the pixels are not examined.
      cropped = c.width <= c.jobWidth && c.height <= c.jobHeight;
      break;
    }
    case Job::spliceCamera: {
      // In this case width and height are the job's, while the camera stays at 64 x 48. A segment
      // of 200 ms is followed by a blank of 100 ms.
      const std::string camera = test::makeVideo(dir, "camera.mp4", 64, 48, 0.3);
      const nlohmann::json job = {
          {"width", c.width},
          {"height", c.height},
          {"camera",
           {{"output", output},
            {"segments", {{{"path", camera}, {"fromMs", 0}, {"toMs", 200}}, {{"blankMs", 100}}}}}},
          {"audio", nlohmann::json::array()}};
      run = test::runRecorder({"splice", dir.write("job.json", job.dump())});
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      break;
    }
    case Job::cutout: {
      // A picture codec that takes odd sizes.
      const std::string camera = test::makeMedia(dir, "odd.mov",
                                                 "-f lavfi -i testsrc=s=" + std::to_string(c.width) + "x" +
                                                     std::to_string(c.height) + ":r=5:d=0.4 -c:v png");
      run = test::runRecorder(
          {"cutout", dir.write("job.json", nlohmann::json{{"input", camera}, {"output", output}}.dump())});
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      break;
    }
  }

  const test::RgbPicture first = test::expectH264High420(output, c.fileWidth, c.fileHeight);
  // A picture of another size is left alone, since the points below could lie outside it.
  if (!cropped || first.width != c.fileWidth || first.height != c.fileHeight) return;
  // The picture's own last column and row are gone, and nothing of them was scaled in.
  for (const auto& [x, y] : {std::pair{c.fileWidth - 1, c.fileHeight / 2},
                             {c.fileWidth / 2, c.fileHeight - 1},
                             {c.fileWidth - 1, c.fileHeight - 1}}) {
    // Plain red 220, 30, 30 passes with room for encoding loss. Had 161 columns been scaled to
    // 160, the last pixel would cover source columns 159.99 to 161, nearly all green, and fail on
    // both red and green.
    const auto pixel = first.at(x, y);
    EXPECT_GT(pixel[0], 160) << x << "," << y;
    EXPECT_LT(pixel[1], 90) << x << "," << y;
    EXPECT_LT(pixel[2], 90) << x << "," << y;
  }
}

// The cutout rows expect a file twice as wide as high: 99 x 60 gives 120 x 60, and 100 x 51 gives
// 100 x 50. The names become part of the test names, so they must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    OddSides, EvenH264OutputTest,
    ::testing::Values(Case{"ExportOddWidth", Job::exportMp4, 161, 120, 160, 120},
                      Case{"ExportOddHeight", Job::exportMp4, 160, 121, 160, 120},
                      Case{"ExportOddBoth", Job::exportMp4, 161, 121, 160, 120},
                      Case{"StillOddWidth", Job::spliceStill, 1001, 600, 1000, 600},
                      Case{"StillOddHeight", Job::spliceStill, 1000, 601, 1000, 600},
                      Case{"StillOddBoth", Job::spliceStill, 1001, 601, 1000, 600},
                      // Scaled by 1920 / 1999 to 1920 × 1037.3, truncated, then made even.
                      Case{"StillScaledToAnOddHeight", Job::spliceStill, 1999, 1080, 1920, 1036},
                      Case{"CameraOddWidth", Job::spliceCamera, 161, 120, 160, 120},
                      Case{"CameraOddHeight", Job::spliceCamera, 160, 121, 160, 120},
                      Case{"CameraOddBoth", Job::spliceCamera, 161, 121, 160, 120},
                      Case{"CutoutOddWidth", Job::cutout, 99, 60, 120, 60},
                      Case{"CutoutOddHeight", Job::cutout, 100, 51, 100, 50},
                      Case{"CutoutOddBoth", Job::cutout, 99, 51, 100, 50}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace muvra
