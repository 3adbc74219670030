// The "cutout" job: camera videos made here, cut out through the real model, and the cutout videos
// checked by decoding them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/Output.hpp"
#include "export/VideoFrames.hpp"
#include "jobs/CameraCutout.hpp"
#include "support/CapturedOutput.hpp"
#include "support/ErrorText.hpp"
#include "support/MediaFixtures.hpp"
#include "support/MediaReadback.hpp"
#include "support/PersonPhoto.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using test::CapturedOutput;
using test::TempDir;

CutoutPlatform withTheBuiltModel() {
  CutoutPlatform platform;
  platform.openSegmenter = [] { return platform::openPersonSegmenter(MUVRA_PERSON_MODEL); };
  return platform;
}

void cutout(const std::string& input, const std::string& output,
            CutoutPlatform platform = withTheBuiltModel()) {
  CameraCutout job(CutoutJob{input, output}, std::move(platform));
  job.run();
}

std::string contentOf(const std::string& path) {
  std::ostringstream out;
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

// The person photograph, 280 pixels high, sliding right over a plain blue-grey wall of 640 × 360:
// 10 frames at 10 a second. Her face is at (303 + 4 × frame, 148) of the picture, her suit at
// (289 + 4 × frame, 299); the kept square starts at x = 140.
std::string makePersonClip(const TempDir& dir) {
  return test::makeMedia(
      dir, "camera.mp4",
      {"-f", "lavfi", "-i", "color=c=0x5a7a9a:s=640x360:r=10:d=1", "-i", test::kPersonPhoto,
       "-filter_complex", "[1]scale=280:280[p];[0][p]overlay=x=180+40*t:y=80", "-frames:v", "10", "-c:v",
       "libx264", "-pix_fmt", "yuv420p"});
}

TEST(CameraCutoutTest, CutsOutThePersonBesideTheSquareOfThePicture) {
  TempDir dir;
  const std::string camera = makePersonClip(dir);
  const std::string output = dir.file("cutout.mp4");
  dir.write("cutout.mp4", "an older file");
  const test::ProcessResult result =
      test::runRecorder({"cutout", dir.write("job.json", R"({"input":")" + camera + R"(","output":")" +
                                                             output + R"(","other":1})")});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const std::vector<std::string> lines = test::splitLines(result.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Payload::parse(lines.back()), (Payload{{"ok", true}, {"path", output}}));
  EXPECT_EQ(lines[lines.size() - 2], R"({"event":"progress","ratio":1})");
  double last = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const Payload event = Payload::parse(lines[i]);
    ASSERT_EQ(event["event"], "progress");
    EXPECT_GE(event["ratio"].get<double>(), last);
    last = event["ratio"].get<double>();
  }

  const nlohmann::json stream = test::firstStream(test::ffprobe(output, {"-show_streams"}), "video");
  test::expectH264HighBt709(stream, 720, 360);
  EXPECT_EQ(test::packetTimes(output, "video"), test::packetTimes(camera, "video"));

  const std::vector<test::RgbPicture> in = test::decodePictures(camera);
  const std::vector<test::RgbPicture> out = test::decodePictures(output);
  ASSERT_EQ(out.size(), 10u);
  auto matte = [&](int frame, int x, int y) { return out[frame].at(360 + x, y)[1]; };
  std::vector<int> changed;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    // The left square is the centre of the picture.
    for (const auto& [x, y] : {std::pair{20, 20}, {163 + 4 * i, 148}, {300, 330}})
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[i].at(x, y)[k], in[i].at(140 + x, y)[k], 16);
    // White over her, black on the wall away from her, in every frame.
    EXPECT_GT(matte(i, 163 + 4 * i, 148), 200) << "her face";
    EXPECT_GT(matte(i, 149 + 4 * i, 299), 200) << "her suit";
    for (const auto& [x, y] : {std::pair{20, 20}, {340, 40}, {15, 300}, {180, 40}})
      EXPECT_LT(matte(i, x, y), 30) << "the wall at " << x << "," << y;
    // Grey: the three channels agree.
    const auto face = out[i].at(360 + 163 + 4 * i, 148);
    EXPECT_NEAR(face[0], face[2], 6);
    if (i == 0) continue;
    int flips = 0;
    for (int y = 0; y < 360; y += 2)
      for (int x = 0; x < 360; x += 2) flips += std::abs(matte(i, x, y) - matte(i - 1, x, y)) > 128;
    changed.push_back(flips);
  }
  // Steady: from one frame to the next, only the moving edge changes (her outline moves 4 pixels, about
  // 3 % of the square), no whole area.
  for (const int flips : changed) EXPECT_LT(flips, 180 * 180 / 20);
}

// A camera file that starts at 5 s (an empty edit before its first frame) keeps its times, and the
// export's reader finds each frame of the cutout at the time of the camera frame.
TEST(CameraCutoutTest, KeepsTheTimesOfALateCamera) {
  TempDir dir;
  CapturedOutput events;
  // Frame n is a flat grey of luma 16 + 20 n: steps that survive the cutout's low bit rate.
  const std::string camera = test::makeMedia(
      dir, "late.mp4",
      "-f lavfi -i nullsrc=s=64x48:r=10:d=1,format=yuv420p,geq=lum=16+20*N:cb=128:cr=128 -c:v libx264 -bf 2 "
      "-pix_fmt yuv420p -output_ts_offset 5");
  auto indexOf = [](const platform::Image& picture) {
    return static_cast<int>(std::lround(picture.pixel(24, 24).r * 219.0 / 255.0 / 20.0));
  };
  const std::string output = dir.file("cutout.mp4");
  cutout(camera, output);
  const std::vector<double> times = test::packetTimes(output, "video");
  ASSERT_EQ(times.size(), 10u);
  EXPECT_NEAR(times.front(), 5.0, 1e-3);
  EXPECT_NEAR(times.back(), 5.9, 1e-3);

  VideoFrames frames(output);
  EXPECT_NEAR(frames.videoEnd().seconds(), 5.9 + 20.0 / 600, 1e-3);
  for (const int index : {0, 1, 2, 5, 9, 3}) {
    const auto picture = frames.frame(5000 + 100 * index);
    ASSERT_TRUE(picture);
    EXPECT_EQ(indexOf(*picture->image()), index) << "at " << 5000 + 100 * index << " ms";
  }
  EXPECT_EQ(indexOf(*frames.frame(1000)->image()), 0) << "before the first frame";
  EXPECT_EQ(indexOf(*frames.frame(5050)->image()), 0);
  EXPECT_EQ(indexOf(*frames.frame(5150)->image()), 1);
}

TEST(CameraCutoutTest, OddSizesKeepAnEvenSquare) {
  TempDir dir;
  CapturedOutput events;
  // testsrc at 99 × 51 in a picture codec that takes odd sizes: the square is 50, from (24, 1).
  const std::string camera =
      test::makeMedia(dir, "odd.mov", "-f lavfi -i testsrc=s=99x51:r=5:d=0.6 -c:v png");
  const std::string output = dir.file("cutout.mp4");
  cutout(camera, output);
  const nlohmann::json stream = test::firstStream(test::ffprobe(output, {"-show_streams"}), "video");
  EXPECT_EQ(stream["width"], 100);
  EXPECT_EQ(stream["height"], 50);
  const test::RgbPicture in = test::decodePictures(camera)[0];
  const test::RgbPicture out = test::decodePictures(output)[0];
  for (const auto& [x, y] : {std::pair{5, 5}, {30, 20}, {44, 44}})
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out.at(x, y)[k], in.at(24 + x, 1 + y)[k], 40) << x << "," << y;
}

// A camera turned a quarter: the square is taken from the upright size, and reaches 140 rows above the
// stored picture, which are black; the matte is black there too, although the person's head touches the
// picture's top edge.
TEST(CameraCutoutTest, TheMatteIsBlackBeyondTheCameraPicture) {
  TempDir dir;
  CapturedOutput events;
  const std::string upright =
      test::makeMedia(dir, "upright.mp4",
                      {"-f", "lavfi", "-i", "color=c=0x5a7a9a:s=640x360:r=10:d=0.5", "-i", test::kPersonPhoto,
                       "-filter_complex", "[1]scale=320:320[p];[0][p]overlay=x=140:y=-40", "-frames:v", "5",
                       "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  const std::string camera = test::makeRotated(dir, "turned.mp4", upright, 90);
  const std::string output = dir.file("cutout.mp4");
  cutout(camera, output);
  const std::vector<test::RgbPicture> out = test::decodePictures(output);
  ASSERT_EQ(out.size(), 5u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_GT(out[i].at(360 + 280, 200)[1], 200) << "her face, near the top of the picture";
    int brightest = 0;
    for (int y = 0; y < 136; y += 2)
      for (int x = 0; x < 360; x += 2) {
        ASSERT_LT(out[i].at(x, y)[1], 30) << "the square beyond the picture at " << x << "," << y;
        brightest = std::max(brightest, out[i].at(360 + x, y)[1]);
      }
    EXPECT_LT(brightest, 30) << "the matte beyond the picture";
  }
}

// A decoder without a single frame.
class EmptyDecoder : public platform::VideoDecoder {
 public:
  void start(const platform::MediaTime&) override {}
  std::optional<platform::VideoPicture> next() override { return std::nullopt; }
  void cancel() override {}
};

TEST(CameraCutoutTest, FailuresNameTheirCauseAndLeaveTheOutputAlone) {
  TempDir dir;
  CapturedOutput events;
  const std::string camera = test::makeVideo(dir, "camera.mp4", 64, 48, 0.2);
  const std::string sound = test::makeSound(dir, "sound.m4a", 0.2);
  const std::string narrow =
      test::makeMedia(dir, "narrow.mov", "-f lavfi -i testsrc=s=1x8:r=5:d=0.4 -c:v png");
  const std::string output = dir.file("out.mp4");
  const std::string missingModel = dir.file("none.onnx");
  CutoutPlatform noFrames = withTheBuiltModel();
  noFrames.openDecoder = [](const std::string&) { return std::make_unique<EmptyDecoder>(); };
  CutoutPlatform noModel;
  noModel.openSegmenter = [&] { return platform::openPersonSegmenter(missingModel); };
  const struct {
    const char* name;
    std::string input;
    std::string output;
    CutoutPlatform platform;
    std::string error;
  } cases[] = {
      {"a missing camera file", dir.file("none.mp4"), output, withTheBuiltModel(),
       "Cannot read media from none.mp4: No such file or directory"},
      {"sound alone", sound, output, withTheBuiltModel(), "No video track in " + sound},
      {"a picture one pixel wide", narrow, output, withTheBuiltModel(), "The camera picture is empty"},
      {"the camera as output", camera, camera, withTheBuiltModel(),
       "The output " + camera + " is one of the job's inputs"},
      {"no frames", camera, output, noFrames, "The camera file has no frames"},
      {"no model", camera, output, noModel,
       "Cannot load the person matte model " + missingModel + ": no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("out.mp4", "an older file");
    EXPECT_EQ(test::errorOf([&] { cutout(c.input, c.output, c.platform); }), c.error);
    EXPECT_EQ(contentOf(output), "an older file");
    EXPECT_TRUE(std::filesystem::exists(camera));
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 4u) << "no temporary file is left behind";
}

}  // namespace
}  // namespace muvra
