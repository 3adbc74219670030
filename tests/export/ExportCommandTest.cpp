// The "export" one-shot job through the real binary: a job file in, progress events and one result line
// out, the output file checked by decoding it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/Output.hpp"
#include "platform/image/ImageOps.hpp"
#include "platform/image/PngCodec.hpp"
#include "support/CapturedOutput.hpp"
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

// A 64 × 48 screen of red left and blue right halves, exported at its size.
nlohmann::json baseJob(const TempDir& dir, const std::string& format, int frames) {
  Image halves(64, 48, Rgba{255, 0, 0, 255});
  platform::fill(halves.region({32, 0, 32, 48}), Rgba{0, 0, 255, 255});
  const std::string still = test::writePicture(dir, "screen.png", halves);
  nlohmann::json job = {{"source",
                         {{"width", 64},
                          {"height", 48},
                          {"pieces",
                           {{{"path", dir.file("none.mp4")},
                             {"atMs", 0},
                             {"fromMs", 0},
                             {"toMs", 10000},
                             {"width", 64},
                             {"height", 48},
                             {"image", still}}}}}},
                        {"output", dir.file(std::string("out.") + format)},
                        {"format", format},
                        {"width", 64},
                        {"height", 48},
                        {"fps", 25},
                        {"frames", nlohmann::json::array()}};
  for (int i = 0; i < frames; ++i)
    job["frames"].push_back(
        {{"sourceMs", i * 40}, {"crop", {{"x", 0}, {"y", 0}, {"width", 64}, {"height", 48}}}});
  return job;
}

test::ProcessResult runExport(const TempDir& dir, const nlohmann::json& job) {
  return test::runRecorder({"export", dir.write("job.json", job.dump())});
}

TEST(ExportCommandTest, ExportsAndAnswersWithThePath) {
  TempDir dir;
  nlohmann::json job = baseJob(dir, "mp4", 12);
  job["maskImages"] = {
      {{"path", test::writePicture(dir, "square.png", Image(16, 16, Rgba{255, 255, 255, 255}))}}};
  job["frames"][5]["masks"] = {{{"image", 0},
                                {"x", 8},
                                {"y", 8},
                                {"effect", "fill"},
                                {"inverted", false},
                                {"amount", 0},
                                {"color", {0, 1, 0, 1}},
                                {"alpha", 1}}};
  const test::ProcessResult result = runExport(dir, job);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const std::vector<std::string> lines = test::splitLines(result.out);
  ASSERT_GE(lines.size(), 3u) << result.out;
  EXPECT_EQ(lines.front(), R"({"event":"progress","frame":1,"total":12})");
  EXPECT_EQ(lines[lines.size() - 2], R"({"event":"progress","frame":12,"total":12})");
  std::string escaped;
  for (char c : dir.file("out.mp4")) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  EXPECT_EQ(lines.back(), R"({"ok":true,"path":")" + escaped + R"("})");

  const std::vector<test::RgbPicture> pictures = test::decodePictures(dir.file("out.mp4"));
  ASSERT_EQ(pictures.size(), 12u);
  auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
    for (int k = 0; k < 3; ++k)
      if (std::abs(got[k] - want[k]) > 40) return false;
    return true;
  };
  EXPECT_TRUE(near(pictures[0].at(12, 12), {255, 0, 0}));
  EXPECT_TRUE(near(pictures[0].at(50, 30), {0, 0, 255}));
  EXPECT_TRUE(near(pictures[5].at(14, 14), {0, 255, 0})) << "the masked frame";
  EXPECT_TRUE(near(pictures[6].at(14, 14), {255, 0, 0}));
}

// The program finds its glass library beside itself: a camera bubble with a glass rim, in an MP4.
TEST(ExportCommandTest, ACameraBubbleWithItsGlassRim) {
  TempDir dir;
  nlohmann::json job = baseJob(dir, "mp4", 3);
  const std::string camera = test::makeMedia(
      dir, "camera.mp4", "-f lavfi -i color=c=green:s=64x48:r=10:d=0.5 -c:v libx264 -pix_fmt yuv420p");
  const std::string clear = test::writePicture(dir, "clear.png", test::paintedPicture(4, 4, {}));
  job["camera"] = {
      {"input", camera},
      {"mask", test::writePicture(dir, "disc.png", test::discPicture(32))},
      {"glass",
       {{"lens", test::writePicture(dir, "lens.png", test::paintedPicture(4, 4, {128, 128, 0, 255}))},
        {"faceMask", test::writePicture(dir, "face.png", test::discPicture(10, 8))},
        {"material", clear},
        {"rim", 0.1}}}};
  for (auto& frame : job["frames"])
    frame["camera"] = {{"ms", 0},
                       {"rect", {{"x", 8}, {"y", 8}, {"width", 32}, {"height", 32}}},
                       {"crop", {{"x", 0}, {"y", 0}, {"width", 64}, {"height", 48}}},
                       {"mirror", false},
                       {"layer", 0}};
  const test::ProcessResult result = runExport(dir, job);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err.find("glass kernel not available"), std::string::npos) << result.err;
  const std::vector<test::RgbPicture> pictures = test::decodePictures(dir.file("out.mp4"));
  ASSERT_EQ(pictures.size(), 3u);
  const test::RgbPicture& frame = pictures[1];
  EXPECT_NEAR(frame.at(24, 24)[1], 128, 40) << "the camera in the middle";
  EXPECT_LT(frame.at(24, 24)[0], 60);
  EXPECT_GT(frame.at(9, 24)[0], 200) << "the rim shows the red screen";
  EXPECT_GT(frame.at(4, 4)[0], 200) << "outside the bubble";
}

TEST(ExportCommandTest, FailuresAnswerTheirMessage) {
  TempDir dir;
  const std::string missing = dir.file("missing.png");
  nlohmann::json empty = baseJob(dir, "mp4", 0);
  nlohmann::json noOverlay = baseJob(dir, "mp4", 2);
  noOverlay["overlayImages"] = {{{"path", missing}}};
  nlohmann::json noBatch = baseJob(dir, "png", 1);
  noBatch["frames"][0]["sourceMs"] = nullptr;
  noBatch["frames"][0]["motion"] = {{"batch", 7}, {"frame", 0}};
  const struct {
    const char* name;
    nlohmann::json job;
    std::string error;
  } cases[] = {
      {"no frames", empty, "Nothing to export"},
      {"a missing overlay", noOverlay, "Cannot read text overlay " + missing},
      {"a job that does not decode", noBatch, R"(frame 0: motion: "batch" is not text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ProcessResult result = runExport(dir, c.job);
    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> lines = test::splitLines(result.out);
    ASSERT_EQ(lines.size(), 1u) << result.out;
    EXPECT_EQ(Payload::parse(lines[0]), (Payload{{"ok", false}, {"error", c.error}}));
    EXPECT_FALSE(std::filesystem::exists(c.job["output"].get<std::string>()));
  }
}

}  // namespace
}  // namespace muvra
