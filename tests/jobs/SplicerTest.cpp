// The splice job on generated media: still clips, a camera video from pieces of two files, a picture and
// a black gap, and audio tracks from pieces and silences, every output checked by decoding it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture/SourceVideo.hpp"
#include "capture/SourceVideoTrack.hpp"
#include "export/VideoFrames.hpp"
#include "jobs/Splicer.hpp"
#include "platform/MediaWriter.hpp"
#include "support/CapturedOutput.hpp"
#include "support/EnvOverride.hpp"
#include "support/ErrorText.hpp"
#include "support/IndexedVideo.hpp"
#include "support/MediaFixtures.hpp"
#include "support/MediaReadback.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using test::TempDir;

double number(const nlohmann::json& value) {
  return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>();
}

// A work folder on another file system than the outputs (tmpfs), so that clips are copied into place.
class TmpfsWork {
 public:
  TmpfsWork() : path_("/dev/shm/muvra-splice-test-" + std::to_string(::getpid())) {
    std::filesystem::create_directories(path_);
  }
  ~TmpfsWork() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  bool empty() const { return std::filesystem::is_empty(path_); }

 private:
  std::string path_;
};

// Zero crossings a second of the first channel over [from, to) seconds: twice the tone's frequency.
double crossingsPerSecond(const std::vector<float>& sound, int channels, double from, double to) {
  int crossings = 0;
  const auto first = std::int64_t(from * 48000), last = std::int64_t(to * 48000);
  for (std::int64_t i = first + 1; i < last; ++i) {
    if ((sound[std::size_t(i - 1) * channels] < 0) != (sound[std::size_t(i) * channels] < 0)) ++crossings;
  }
  return crossings / (to - from);
}

struct Fixtures {
  std::string red, blue, silent, sound, picture, large;
  explicit Fixtures(const TempDir& dir) {
    // A 320 × 240 red clip with a 440 Hz tone, a 160 × 120 blue one with 880 Hz, a clip without sound.
    red = test::makeMedia(
        dir, "red.mp4",
        "-f lavfi -i color=c=red:size=320x240:rate=30:duration=3 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000:duration=3 -c:v libx264 -pix_fmt yuv420p -c:a aac");
    blue = test::makeMedia(
        dir, "blue.mp4",
        "-f lavfi -i color=c=blue:size=160x120:rate=25:duration=2 -f lavfi -i "
        "sine=frequency=880:sample_rate=48000:duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac");
    silent = test::makeVideo(dir, "silent.mp4", 64, 48, 1);
    sound = test::makeSound(dir, "sound.m4a", 1);
    picture = test::makeMedia(dir, "green.png",
                              "-f lavfi -i color=c=0x00ff00:size=101x61,format=rgb24 -frames:v 1");
    large =
        test::makeMedia(dir, "large.png", "-f lavfi -i color=c=white:size=400x300,format=rgb24 -frames:v 1");
  }
};

TEST(SplicerTest, StillsCameraVideoAndAudioTracks) {
  TempDir dir;
  const Fixtures media(dir);
  TmpfsWork work;
  const test::EnvOverride tmpdir("TMPDIR", work.path());
  const std::string camera = dir.write("camera.mp4", "an older file");
  const nlohmann::json job = {
      {"width", 200},
      {"height", 120},
      {"stills",
       {{{"image", media.large}, {"durationMs", 3000}, {"output", dir.file("large.mp4")}},
        {{"image", media.picture}, {"durationMs", 10}, {"output", dir.file("green.mp4")}}}},
      {"camera",
       {{"output", camera},
        {"width", 321},
        {"height", 181},
        {"segments",
         {{{"path", media.red}, {"fromMs", 500}, {"toMs", 1500}},
          {{"image", media.picture}, {"durationMs", 500}, {"path", media.blue}, {"fromMs", 0}, {"toMs", 100}},
          {{"blankMs", 300}},
          {{"path", media.blue}, {"fromMs", 0}, {"toMs", 9000}},        // the file holds 2 s of it
          {{"path", media.red}, {"fromMs", 5000}, {"toMs", 6000}}}}}},  // wholly past the file's end
      {"audio",
       {{{"output", dir.file("voice.m4a")},
         {"segments",
          {{{"path", media.red}, {"fromMs", 0}, {"toMs", 1000}},
           {{"silenceMs", 500}, {"path", media.blue}, {"fromMs", 0}, {"toMs", 100}},
           {{"path", media.silent}, {"fromMs", 0}, {"toMs", 300}},
           {{"path", media.blue}, {"fromMs", 1500}, {"toMs", 2500}}}}},  // 500 ms of sound, 500 of silence
        {{"output", dir.file("quiet.m4a")}, {"segments", {{{"silenceMs", 700}}}}}}}};

  test::CapturedOutput output;
  Splicer splicer(SpliceJob::decode(job));
  const Payload stills = splicer.run();
  EXPECT_EQ(stills, Payload::parse("[{\"output\": \"" + dir.file("large.mp4") +
                                   "\", \"width\": 160, \"height\": 120}, {\"output\": \"" +
                                   dir.file("green.mp4") + "\", \"width\": 100, \"height\": 60}]"));
  // The work folder is gone, and every clip reached its place across file systems.
  EXPECT_TRUE(work.empty());
  EXPECT_FALSE(std::filesystem::exists(splicer.workDir()));

  // Still clips: the picture at 0 and one 1/60 s frame before the end; a clip of 10 ms has one frame.
  EXPECT_EQ(test::packetTimes(dir.file("large.mp4"), "video").size(), 2u);
  EXPECT_NEAR(test::packetTimes(dir.file("large.mp4"), "video")[1], 1790.0 / 600, 1e-3);
  EXPECT_NEAR(number(test::ffprobe(dir.file("large.mp4"), {"-show_format"})["format"]["duration"]), 3.0,
              0.02);
  EXPECT_EQ(test::packetTimes(dir.file("green.mp4"), "video").size(), 1u);
  const auto green = test::decodePictures(dir.file("green.mp4"));
  ASSERT_EQ(green.size(), 1u);
  // 101 x 61 loses its last column and row (4:2:0 takes even sizes).
  EXPECT_EQ(green[0].width, 100);
  EXPECT_EQ(green[0].height, 60);
  EXPECT_NEAR(green[0].at(99, 59)[1], 255, 12);

  // The camera video: H.264 4:2:0 at the even size below its odd one, 60 fps, 1000 + 500 + 300 + 2000 ms.
  const nlohmann::json video = test::firstStream(test::ffprobe(camera, {"-show_streams"}), "video");
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["width"], 320);
  EXPECT_EQ(video["height"], 180);
  EXPECT_EQ(video["r_frame_rate"], "60/1");
  EXPECT_NEAR(number(video["duration"]), 3.8, 1.0 / 60);
  const auto frames = test::decodePictures(camera);
  ASSERT_NEAR(double(frames.size()), 228, 1);
  const auto expectColour = [&](int frame, int x, int y, std::array<int, 3> colour) {
    const auto decoded = frames[std::size_t(frame)].at(x, y);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(decoded[c], colour[c], 30) << "frame " << frame << " at " << x << "," << y;
  };
  expectColour(30, 160, 90, {255, 0, 0});  // red, fitted 4:3 into 16:9 ...
  expectColour(30, 10, 90, {0, 0, 0});     // ... with black at the sides
  expectColour(75, 160, 90, {0, 255, 0});  // the picture
  expectColour(75, 5, 90, {0, 0, 0});
  expectColour(99, 160, 90, {0, 0, 0});     // the black gap
  expectColour(150, 160, 90, {0, 0, 255});  // blue
  expectColour(227, 160, 90, {0, 0, 255});

  // The first audio track: 440 Hz, silence, silence where the file has no sound, 880 Hz, then silence
  // for the rest of that piece.
  const std::vector<float> sound = test::decodeSound(dir.file("voice.m4a"));
  const nlohmann::json audio =
      test::firstStream(test::ffprobe(dir.file("voice.m4a"), {"-show_streams"}), "audio");
  EXPECT_EQ(audio["codec_name"], "aac");
  ASSERT_EQ(audio["channels"], 2);
  EXPECT_NEAR(double(sound.size()) / 2 / 48000, 2.8, 0.03);
  EXPECT_NEAR(crossingsPerSecond(sound, 2, 0.1, 0.9), 880, 20);
  EXPECT_LT(test::rms(sound, 2, 0, 48000 * 11 / 10, 48000 * 17 / 10), 0.001);
  EXPECT_NEAR(crossingsPerSecond(sound, 2, 1.85, 2.25), 1760, 40);
  EXPECT_LT(test::rms(sound, 2, 0, 48000 * 235 / 100, 48000 * 275 / 100), 0.001);
  // Only silence is a valid track of silence.
  const std::vector<float> quiet = test::decodeSound(dir.file("quiet.m4a"));
  EXPECT_NEAR(double(quiet.size()) / 2 / 48000, 0.7, 0.03);
  EXPECT_LT(test::rms(quiet, 2, 0, 0, std::int64_t(quiet.size() / 2)), 1e-4);

  // Progress: the camera up to 0.8, then one event after each audio track.
  std::vector<double> ratios;
  for (const std::string& line : output.outLines())
    ratios.push_back(Payload::parse(line)["ratio"].get<double>());
  ASSERT_GE(ratios.size(), 4u);
  EXPECT_DOUBLE_EQ(ratios.front(), 0);
  for (std::size_t i = 1; i < ratios.size(); ++i) EXPECT_GE(ratios[i], ratios[i - 1]);
  EXPECT_DOUBLE_EQ(ratios[ratios.size() - 3], 0.8);
  EXPECT_DOUBLE_EQ(ratios[ratios.size() - 2], 0.9);
  EXPECT_DOUBLE_EQ(ratios.back(), 1.0);
}

TEST(SplicerTest, FailuresLeaveNothingHalfWritten) {
  TempDir dir;
  const Fixtures media(dir);
  TmpfsWork work;
  const test::EnvOverride tmpdir("TMPDIR", work.path());
  const std::string kept = dir.write("kept.mp4", "an older file");
  const nlohmann::json still = {
      {"image", media.picture}, {"durationMs", 100}, {"output", dir.file("still.mp4")}};
  const auto withCamera = [&](nlohmann::json segments) {
    return nlohmann::json{{"width", 64},
                          {"height", 48},
                          {"camera", {{"output", kept}, {"segments", segments}}},
                          {"audio", nlohmann::json::array()}};
  };
  const auto withAudio = [&](nlohmann::json segments) {
    return nlohmann::json{
        {"width", 64}, {"height", 48}, {"audio", {{{"output", dir.file("a.m4a")}, {"segments", segments}}}}};
  };
  struct Case {
    const char* name;
    nlohmann::json job;
    std::string error;
  } cases[] = {
      {"a video segment of no kind", withCamera({{{"image", media.picture}, {"fromMs", 0}, {"toMs", 100}}}),
       "Bad video segment in the splice job"},
      {"an audio segment of no kind", withAudio({{{"path", media.red}, {"fromMs", 0}}}),
       "Bad audio segment in the splice job"},
      {"an unreadable picture", withCamera({{{"image", media.sound}, {"durationMs", 100}}}),
       "Cannot read image sound.m4a"},
      {"a camera piece without video", withCamera({{{"path", media.sound}, {"fromMs", 0}, {"toMs", 100}}}),
       "No video track in sound.m4a"},
      {"an audio track of no length", withAudio(nlohmann::json::array()), "Cannot export a.m4a"},
      {"pieces of no length",
       withAudio({{{"path", media.red}, {"fromMs", 100}, {"toMs", 100}}, {{"silenceMs", 0}}}),
       "Cannot export a.m4a"},
      {"an output that is an input",
       {{"width", 64},
        {"height", 48},
        {"stills", {still}},
        {"audio",
         {{{"output", media.red}, {"segments", {{{"path", media.red}, {"fromMs", 0}, {"toMs", 10}}}}}}}},
       "The output " + media.red + " is one of the job's inputs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Splicer splicer(SpliceJob::decode(c.job));
    EXPECT_EQ(test::errorOf([&] { splicer.run(); }), c.error);
    EXPECT_TRUE(work.empty());
    std::ifstream file(kept);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "an older file");
    EXPECT_FALSE(std::filesystem::exists(dir.file("a.m4a")));
  }
  // The output among the inputs was refused before the still was written.
  EXPECT_FALSE(std::filesystem::exists(dir.file("still.mp4")));
}

// A camera file stored on its side (a display matrix) is turned upright before it is fitted, as players
// show it, not squeezed in its stored orientation.
TEST(SplicerTest, TurnsARotatedCameraUpright) {
  TempDir dir;
  const std::string stored = test::makeMedia(dir, "stored.mp4",
                                             "-f lavfi -i color=c=red:size=32x32:rate=30:duration=0.5 -f "
                                             "lavfi -i color=c=blue:size=32x32:rate=30:duration=0.5 "
                                             "-filter_complex [0][1]hstack -c:v libx264 -pix_fmt yuv420p");
  const std::string turned = test::makeRotated(dir, "turned.mp4", stored, 90);
  const nlohmann::json job = {{"width", 64},
                              {"height", 64},
                              {"camera",
                               {{"output", dir.file("camera.mp4")},
                                {"segments", {{{"path", turned}, {"fromMs", 0}, {"toMs", 200}}}}}},
                              {"audio", nlohmann::json::array()}};
  test::CapturedOutput quiet;
  Splicer(SpliceJob::decode(job)).run();
  const platform::Image upright = test::uprightFrameByFfmpeg(turned);  // 32 × 64
  ASSERT_EQ(upright.width(), 32);
  const auto frames = test::decodePictures(dir.file("camera.mp4"));
  ASSERT_FALSE(frames.empty());
  // Centred at 16 ... 48, top and bottom as ffmpeg shows them; black beside.
  for (int y : {10, 54}) {
    const platform::Rgba expected = upright.pixel(16, y);
    const auto decoded = frames[0].at(32, y);
    EXPECT_NEAR(decoded[0], expected.r, 40) << y;
    EXPECT_NEAR(decoded[2], expected.b, 40) << y;
  }
  EXPECT_LT(frames[0].at(4, 32)[0] + frames[0].at(4, 32)[2], 40);
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A piece of the camera video's own size, upright, goes to the encoder from the decoder's planes in
// bands, yet as the same pictures as through the decoded raster: the file is the one that appending
// each frame's raster makes.
TEST(SplicerTest, APieceOfTheCanvasSizeKeepsItsPictures) {
  TempDir dir;
  const std::string clip =
      test::makeMedia(dir, "moving.mp4",
                      "-f lavfi -i testsrc2=size=320x240:rate=30:duration=2 -c:v libx264 -pix_fmt yuv420p");
  const nlohmann::json job = {{"width", 320},
                              {"height", 240},
                              {"camera",
                               {{"output", dir.file("camera.mp4")},
                                {"segments", {{{"path", clip}, {"fromMs", 500}, {"toMs", 1500}}}}}},
                              {"audio", nlohmann::json::array()}};
  test::CapturedOutput quiet;
  Splicer(SpliceJob::decode(job)).run();

  platform::MediaWriterSettings settings;
  settings.path = dir.file("raster.mp4");
  settings.video = sourceVideoTrack(SourceVideo::settings(320, 240, 60));
  const auto writer = platform::openMediaWriter(settings);
  writer->startSession(0);
  VideoFrames frames(clip);
  // Ticks of 1/600 s, a frame every 10, from 0.5 s into the clip.
  for (std::int64_t tick = 0; tick < 600; tick += 10) {
    const auto frame = frames.frame(double(300 + tick) * 1000 / 600);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(
        writer->appendVideo(platform::VideoFrame::of(frame->image(), (tick * 1'000'000'000 + 300) / 600)));
  }
  writer->finish(1'000'000'000);
  const std::string spliced = bytesOf(dir.file("camera.mp4"));
  ASSERT_FALSE(spliced.empty());
  EXPECT_TRUE(spliced == bytesOf(dir.file("raster.mp4")));
}

TEST(SplicerTest, DecodesTheJobFile) {
  const auto decoded =
      SpliceJob::decode(Payload::parse(R"({"width": 10, "height": 20, "stills": null, "audio": [],
      "camera": {"output": "c.mp4", "height": 30, "segments": [{"blankMs": 5, "unknown": 1}]}})"));
  EXPECT_FALSE(decoded.stills);
  ASSERT_TRUE(decoded.camera);
  EXPECT_FALSE(decoded.camera->width);
  EXPECT_EQ(decoded.camera->height, 30);
  EXPECT_EQ(decoded.camera->segments[0].blankMs, 5);
  EXPECT_EQ(test::errorOf([] { SpliceJob::decode(Payload::parse(R"({"width": 10, "height": 20})")); }),
            "key \"audio\" is missing");
  EXPECT_NE(test::errorOf([] {
              SpliceJob::decode(Payload::parse(R"({"width": 1, "height": 2, "audio": [{"segments": []}]})"));
            }),
            "no error");
}

}  // namespace
}  // namespace muvra
