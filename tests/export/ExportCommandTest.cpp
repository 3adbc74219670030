// The "export" one-shot job through the real binary: a job file in, progress events and one result line
// out, the output file checked by decoding it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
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
  // The piece names a video that does not exist but carries a still in "image", and the still is
  // shown without the video being opened. The piece lasts 10 s, enough for 250 frames.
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
  // 40 ms is one frame at the job's 25 frames a second, so 12 frames end at 440 ms.
  for (int i = 0; i < frames; ++i)
    job["frames"].push_back(
        {{"sourceMs", i * 40}, {"crop", {{"x", 0}, {"y", 0}, {"width", 64}, {"height", 48}}}});
  return job;
}

// A path as the reply writes it, each slash escaped.
std::string escapedSlashes(const std::string& text) {
  std::string escaped;
  // Both branches are made strings, because a conditional needs one type for a character and a
  // two-character escape.
  for (char c : text) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  return escaped;
}

// A file that cannot be opened reads as empty, so comparing with known text also fails when the
// file is gone.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The job file lands in the same folder as the fixtures and the output, replacing the one before;
// tests that list the folder have to allow for it.
test::ProcessResult runExport(const TempDir& dir, const nlohmann::json& job) {
  return test::runRecorder({"export", dir.write("job.json", job.dump())});
}

TEST(ExportCommandTest, ExportsAndAnswersWithThePath) {
  TempDir dir;
  nlohmann::json job = baseJob(dir, "mp4", 12);
  job["maskImages"] = {
      {{"path", test::writePicture(dir, "square.png", Image(16, 16, Rgba{255, 255, 255, 255}))}}};
  // The 16 × 16 square at (8, 8) covers pixels 8 to 23 of frame 5 alone, so (14, 14) turns green
  // there and is red in frame 6.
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
  // The first progress event, the last one and the result are certain. How many events come
  // between them depends on how fast the frames go by, so the checks look only at the two ends.
  ASSERT_GE(lines.size(), 3u) << result.out;
  EXPECT_EQ(lines.front(), R"({"event":"progress","frame":1,"total":12})");
  EXPECT_EQ(lines[lines.size() - 2], R"({"event":"progress","frame":12,"total":12})");
  EXPECT_EQ(lines.back(), R"({"ok":true,"path":")" + escapedSlashes(dir.file("out.mp4")) + R"("})");

  const std::vector<test::RgbPicture> pictures = test::decodePictures(dir.file("out.mp4"));
  ASSERT_EQ(pictures.size(), 12u);
  // The video is lossy and its colours are stored at half the resolution, so each channel may be
  // off by 40. The wanted colours differ by 255 in two channels, which keeps them apart.
  auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
    for (int k = 0; k < 3; ++k)
      if (std::abs(got[k] - want[k]) > 40) return false;
    return true;
  };
  EXPECT_TRUE(near(pictures[0].at(12, 12), {255, 0, 0}));
  EXPECT_TRUE(near(pictures[0].at(50, 30), {0, 0, 255}));
  EXPECT_TRUE(near(pictures[5].at(14, 14), {0, 255, 0})) << "the masked frame";
  // The frame after the masked one is plain again: a mask must not linger.
  EXPECT_TRUE(near(pictures[6].at(14, 14), {255, 0, 0}));
}

// The program finds its glass library beside itself: a camera bubble with a glass rim, in an MP4.
TEST(ExportCommandTest, ACameraBubbleWithItsGlassRim) {
  TempDir dir;
  nlohmann::json job = baseJob(dir, "mp4", 3);
  // ffmpeg's "green" is (0, 128, 0), hence the 128 expected in the middle of the bubble.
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
  // Taken by reference, so the camera is added to the job's own frames. The bubble covers pixels 8
  // to 39 both ways, with its centre at (24, 24).
  for (auto& frame : job["frames"])
    frame["camera"] = {{"ms", 0},
                       {"rect", {{"x", 8}, {"y", 8}, {"width", 32}, {"height", 32}}},
                       {"crop", {{"x", 0}, {"y", 0}, {"width", 64}, {"height", 48}}},
                       {"mirror", false},
                       {"layer", 0}};
  const test::ProcessResult result = runExport(dir, job);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // A library that is not found does not fail the export: it costs a notice and the rim, so the
  // exit status alone would not show it.
  EXPECT_EQ(result.err.find("glass kernel not available"), std::string::npos) << result.err;
  const std::vector<test::RgbPicture> pictures = test::decodePictures(dir.file("out.mp4"));
  ASSERT_EQ(pictures.size(), 3u);
  const test::RgbPicture& frame = pictures[1];
  EXPECT_NEAR(frame.at(24, 24)[1], 128, 40) << "the camera in the middle";
  EXPECT_LT(frame.at(24, 24)[0], 60);
  // (9, 24) is one pixel in from the bubble's left edge, over the red half of the screen. The
  // camera there would give a red near 0.
  EXPECT_GT(frame.at(9, 24)[0], 200) << "the rim shows the red screen";
  EXPECT_GT(frame.at(4, 4)[0], 200) << "outside the bubble";
}

TEST(ExportCommandTest, FailuresAnswerTheirMessage) {
  TempDir dir;
  const std::string missing = dir.file("missing.png");
  nlohmann::json empty = baseJob(dir, "mp4", 0);
  nlohmann::json noOverlay = baseJob(dir, "mp4", 2);
  // No frame uses the overlay, and the export fails all the same: the job's pictures are read
  // whether or not a frame shows them.
  noOverlay["overlayImages"] = {{{"path", missing}}};
  nlohmann::json noBatch = baseJob(dir, "png", 1);
  noBatch["frames"][0]["sourceMs"] = nullptr;
  // A null "sourceMs" is allowed, so the error is about the batch, which is a number where a path
  // is wanted. The message names the frame and the field.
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
    // One line means that no progress event went out before the failure.
    ASSERT_EQ(lines.size(), 1u) << result.out;
    // Compared as parsed values, so the order of the keys and the escaped slashes in the path play
    // no part.
    EXPECT_EQ(Payload::parse(lines[0]), (Payload{{"ok", false}, {"error", c.error}}));
    EXPECT_FALSE(std::filesystem::exists(c.job["output"].get<std::string>()));
  }
}

// The names of the entries of a folder.
std::set<std::string> entries(const std::filesystem::path& folder) {
  std::set<std::string> names;
  // File names alone, and not of subfolders. A set has them sorted, so two listings compare equal
  // whatever order the folder gives them in.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(ExportCommandTest, AnOutputAmongTheInputsIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  nlohmann::json job = baseJob(dir, "mp4", 3);
  const std::string video = test::makeVideo(dir, "clip.mp4", 64, 48, 1);
  const std::string sound = test::makeSound(dir, "sound.m4a", 1);
  job["source"]["pieces"][0]["path"] = video;
  // With the still gone, the piece reads the clip itself, which makes the clip a true input of the
  // job.
  job["source"]["pieces"][0].erase("image");
  job["audio"] = {{{"path", sound}, {"fileMs", 0}, {"durationMs", 100}, {"atMs", 0}, {"volume", 1}}};
  const std::string overlay = test::writePicture(dir, "overlay.png", Image(4, 4, Rgba{0, 255, 0, 255}));
  job["overlayImages"] = {{{"path", overlay}}};
  const std::string jobPath = dir.file("job.json");
  std::filesystem::create_symlink(video, dir.file("link.mp4"));
  // Written once before the listing, so that job.json and the link already count among the entries
  // and rewriting the job adds nothing.
  dir.write("job.json", job.dump());
  const std::set<std::string> before = entries(dir.path());

  // The inputs by their own paths, the job file itself, and two other spellings of the clip:
  // through a symbolic link and through "sub/..". Comparing the paths as text would miss the last
  // two.
  for (const std::string& output :
       {video, sound, overlay, jobPath, dir.file("link.mp4"), dir.file("sub/../clip.mp4")}) {
    SCOPED_TRACE(output);
    job["output"] = output;
    dir.write("job.json", job.dump());
    std::map<std::string, std::string> inputs;
    // Read after the job file has its new output, since its bytes change with each round.
    for (const std::string& input : {video, sound, overlay, jobPath}) inputs[input] = readText(input);
    const test::ProcessResult result = test::runRecorder({"export", jobPath});
    EXPECT_EQ(result.status, 1);
    // The whole of standard output is compared: one line, keys in alphabetical order, slashes
    // escaped, and nothing before or after it.
    EXPECT_EQ(result.out, R"({"error":")" +
                              escapedSlashes("The output " + output + " is one of the job's inputs") +
                              R"(","ok":false})" + "\n");
    for (const auto& [input, bytes] : inputs) EXPECT_EQ(readText(input), bytes) << input;
    EXPECT_EQ(entries(dir.path()), before);
  }
}

TEST(ExportCommandTest, AFailedExportLeavesTheEarlierOutputAsItWas) {
  TempDir dir;
  for (const char* format : {"mp4", "gif", "png", "frames"}) {
    SCOPED_TRACE(format);
    // Frame 2 needs a video that is not there: the export fails after the sink took two frames.
    nlohmann::json job = baseJob(dir, format, 4);
    // Frames lie at 0, 40, 80 and 120 ms. The still serves the first two, and the one at 80 ms
    // falls to this piece, whose video is missing.
    job["source"]["pieces"].push_back({{"path", dir.file("gone.mp4")},
                                       {"atMs", 80},
                                       {"fromMs", 0},
                                       {"toMs", 1000},
                                       {"width", 64},
                                       {"height", 48}});
    // The first piece ends where the second starts, so that no time belongs to both.
    job["source"]["pieces"][0]["toMs"] = 80;
    const std::string output = job["output"];
    dir.write(std::filesystem::path(output).filename().string(), "an earlier export");
    std::set<std::string> before = entries(dir.path());
    // runExport writes job.json after this listing, so in the first round it is new and in later
    // ones it is already there. Leaving it out of both sets makes every round alike.
    before.erase("job.json");
    const test::ProcessResult result = runExport(dir, job);
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.out.find("gone.mp4"), std::string::npos) << result.out;
    EXPECT_EQ(readText(output), "an earlier export");
    std::set<std::string> after = entries(dir.path());
    after.erase("job.json");
    // Equal listings also mean that no half-written file was left beside the output.
    EXPECT_EQ(after, before);
  }
}

}  // namespace
}  // namespace muvra
