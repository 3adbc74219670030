/*
 * Drives the MP4 export end to end and checks the files it leaves behind through ffprobe, packet
 * times, decoded pictures and decoded sound. A typical test builds a job with mp4Job, passes it to
 * exportFrames, which writes one flat-coloured frame per entry and then finishes the sink, and
 * only then reads the file back. The failure tests instead compare the text of the ExportFailure
 * thrown while a sink is built or fed. The tests share one temporary directory, filled once with a
 * tone and a silent video, so each picks its own output names in it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/ExportFailure.hpp"
#include "export/FrameSink.hpp"
#include "export/Mp4Sink.hpp"
#include "support/FileSizeLimit.hpp"
#include "support/MediaFixtures.hpp"
#include "support/MediaReadback.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using platform::Image;
using platform::Rgba;
using test::TempDir;

// The frame entries stay default-constructed: exportFrames uses only their number and draws its
// own pictures.
ExportJob mp4Job(const std::string& output, int width, int height, int fps, int frames) {
  ExportJob job;
  job.output = output;
  job.format = "mp4";
  job.width = width;
  job.height = height;
  job.fps = fps;
  job.frames.resize(frames);
  return job;
}

// Frame i in one flat colour that walks through red, green and blue, premultiplied.
Rgba colourOf(int index) {
  switch (index % 3) {
    case 0:
      return {200, 0, 0, 255};
    case 1:
      return {0, 200, 0, 255};
    default:
      return {0, 0, 100, 128};  // half transparent: composed over black
  }
}

void exportFrames(const ExportJob& job) {
  std::unique_ptr<FrameSink> sink = makeFrameSink(job);
  for (int i = 0; i < static_cast<int>(job.frames.size()); ++i) {
    // The frame has exactly the job's size, and indices run from 0 without gaps.
    const Image frame(static_cast<int>(job.width), static_cast<int>(job.height), colourOf(i));
    sink->write(frame, i);
  }
  sink->finish();
}

// Only ExportFailure becomes text; another exception type escapes and fails the test. A call that
// throws nothing yields "no error", so the mismatch is readable in the test output.
std::string errorOf(auto&& call) {
  try {
    call();
  } catch (const ExportFailure& failure) {
    return failure.message();
  }
  return "no error";
}

// The libx264 options written into the stream, e.g. "... bitrate=230 ...".
std::optional<int> x264Kbits(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The marker is 9 characters long with its leading space, hence at + 9 below. std::stoi stops at
  // the first character that is no digit, so 12 bytes are enough: "230 ..." gives 230. Without the
  // marker the result is empty, which equals no expected rate.
  const std::size_t at = bytes.find(" bitrate=");
  if (at == std::string::npos) return std::nullopt;
  return std::stoi(bytes.substr(at + 9, 12));
}

class Mp4SinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory must exist before the fixtures are made in it.
    dir = std::make_unique<TempDir>();
    test::makeSound(*dir, "tone.m4a", 2);
    test::makeVideo(*dir, "silent.mp4", 64, 48, 1);
  }
  static void TearDownTestSuite() { dir.reset(); }

  static inline std::unique_ptr<TempDir> dir;
};

TEST_F(Mp4SinkTest, WritesH264HighInBt709WithExactFrameTimes) {
  const std::string path = dir->file("plain.mp4");
  exportFrames(mp4Job(path, 64, 48, 30, 90));

  const nlohmann::json probe = test::ffprobe(path, {"-show_streams", "-show_format"});
  const nlohmann::json video = test::firstStream(probe, "video");
  ASSERT_FALSE(video.is_null());
  test::expectH264HighBt709(video, 64, 48);
  EXPECT_EQ(video["nb_frames"], "90");
  // 90 frames at 30 a second last 3 s only if the final frame, which starts at 89/30 = 2.967 s, is
  // given its full 1/30 s.
  EXPECT_NEAR(std::stod(video["duration"].get<std::string>()), 3.0, 1e-6);
  EXPECT_TRUE(test::firstStream(probe, "audio").is_null());

  const std::vector<double> times = test::packetTimes(path, "video");
  ASSERT_EQ(times.size(), 90u);
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], double(i) / 30, 1e-6) << i;

  // Colours in order, and a half transparent frame shown over black.
  const std::vector<test::RgbPicture> pictures = test::decodePictures(path);
  ASSERT_EQ(pictures.size(), 90u);
  // The samples cover the three colours: 0 and 45 are red, 1 is green, 2 and 89 are blue. A
  // premultiplied colour over black keeps its r, g and b whatever its alpha, so colourOf is
  // compared without blending; frame 2 must show blue 100. The tolerance of 8 takes up the loss
  // from colour conversion and encoding.
  for (int i : {0, 1, 2, 45, 89}) {
    const Rgba want = colourOf(i);
    const std::array<int, 3> got = pictures[i].at(32, 24);
    EXPECT_NEAR(got[0], want.r, 8) << "frame " << i;
    EXPECT_NEAR(got[1], want.g, 8) << "frame " << i;
    EXPECT_NEAR(got[2], want.b, 8) << "frame " << i;
  }
}

TEST_F(Mp4SinkTest, ChoosesTheBitRate) {
  struct Case {
    std::optional<std::int64_t> bitrate;
    int kbits;  // as the encoder was set up
  };
  // 320 × 240 at 30 frames a second: 230400 bit/s by default.
  // The encoder counts whole kbit/s: a rate below 1000 is its smallest, 1.
  const Case cases[] = {{std::nullopt, 230}, {0, 230}, {-5, 230}, {2'000'000, 2000}, {1, 1}};
  for (const Case& c : cases) {
    // The cases write to one path in turn, so each export also has to replace the file before it.
    const std::string path = dir->file("rate.mp4");
    ExportJob job = mp4Job(path, 320, 240, 30, 3);
    job.bitrate = c.bitrate;
    exportFrames(job);
    EXPECT_EQ(x264Kbits(path), c.kbits) << c.bitrate.value_or(-1);
  }
}

TEST_F(Mp4SinkTest, MixesTheAudioClipsIntoAnAacTrack) {
  const std::string path = dir->file("sound.mp4");
  // 25 frames at 25 a second make 1 s of video, half the length of the 2000 ms clip below.
  ExportJob job = mp4Job(path, 64, 48, 25, 25);
  job.audio = std::vector<ExportAudioItem>{{dir->file("tone.m4a"), 0, 2000, 0, 1, {}, {}}};
  exportFrames(job);

  const nlohmann::json probe = test::ffprobe(path, {"-show_streams"});
  const nlohmann::json audio = test::firstStream(probe, "audio");
  ASSERT_FALSE(audio.is_null());
  EXPECT_EQ(audio["codec_name"], "aac");
  EXPECT_EQ(audio["sample_rate"], "48000");
  EXPECT_EQ(audio["channels"], 2);
  // The clip is longer than the video: the mix is cut at its end.
  EXPECT_NEAR(std::stod(audio["duration"].get<std::string>()), 1.0, 0.03);
  // A sine of amplitude 0.125 has an rms of 0.125 / √2, about 0.088.
  const std::vector<float> sound = test::decodeSound(path);
  // The mono tone (amplitude 1/8) at full level in both channels.
  for (int channel : {0, 1})
    EXPECT_NEAR(test::rms(sound, 2, channel, 4800, 43200), 0.125 / std::sqrt(2.0), 0.01);
}

TEST_F(Mp4SinkTest, WritesNoAudioTrackWithoutSoundToMix) {
  struct Case {
    const char* name;
    std::optional<std::vector<ExportAudioItem>> audio;
  };
  // None of these is an error: the export succeeds with its video alone. A clip whose file has no
  // sound is skipped, while a clip whose file does not exist stops the sink, as
  // ReportsWhatCannotStart shows.
  const Case cases[] = {
      {"no list", std::nullopt},
      {"empty list", std::vector<ExportAudioItem>{}},
      {"clip of no length", std::vector<ExportAudioItem>{{dir->file("tone.m4a"), 0, 0, 0, 1, {}, {}}}},
      {"file without sound", std::vector<ExportAudioItem>{{dir->file("silent.mp4"), 0, 500, 0, 1, {}, {}}}},
  };
  for (const Case& c : cases) {
    const std::string path = dir->file("quiet.mp4");
    ExportJob job = mp4Job(path, 64, 48, 10, 4);
    job.audio = c.audio;
    exportFrames(job);
    const nlohmann::json probe = test::ffprobe(path, {"-show_streams"});
    EXPECT_FALSE(test::firstStream(probe, "video").is_null()) << c.name;
    EXPECT_TRUE(test::firstStream(probe, "audio").is_null()) << c.name;
  }
}

TEST_F(Mp4SinkTest, ReplacesAnExistingFile) {
  // The target starts out as plain text, so the two packets counted below can only come from the
  // new export.
  const std::string path = dir->write("old.mp4", "not a video");
  exportFrames(mp4Job(path, 64, 48, 10, 2));
  EXPECT_EQ(test::packetTimes(path, "video").size(), 2u);
}

TEST_F(Mp4SinkTest, ReportsWhatCannotStart) {
  const std::string missing = dir->file("nowhere/out.mp4");
  // rfind(text, 0) == 0 means "starts with text": the rest of the message, after the path, is left
  // open. The failure comes from the constructor, before a frame is written.
  EXPECT_EQ(
      errorOf([&] { Mp4Sink sink(mp4Job(missing, 64, 48, 10, 2)); }).rfind("Cannot create " + missing, 0),
      0u);

  ExportJob unreadable = mp4Job(dir->file("a.mp4"), 64, 48, 10, 2);
  unreadable.audio = std::vector<ExportAudioItem>{{dir->file("gone.m4a"), 0, 500, 0, 1, {}, {}}};
  EXPECT_EQ(errorOf([&] { Mp4Sink sink(unreadable); }).rfind("Cannot read media from gone.m4a", 0), 0u);

  EXPECT_EQ(errorOf([&] { Mp4Sink sink(mp4Job(dir->file("b.mp4"), 64, 48, 0, 2)); }), "Invalid frame rate 0");
  EXPECT_EQ(errorOf([&] { Mp4Sink sink(mp4Job(dir->file("c.mp4"), 0, 48, 10, 2)); }),
            "Invalid video size 0 x 48");
}

TEST_F(Mp4SinkTest, ReportsTheWritersFailureOnTheNextFrame) {
  const std::string path = dir->file("full.mp4");
  ExportJob job = mp4Job(path, 320, 240, 30, 300);
  // 20 Mbit/s at 30 frames a second allows about 83,000 bytes a frame, and noise hardly
  // compresses, so the limit of 100,000 bytes is passed long before frame 300.
  job.bitrate = 20'000'000;
  std::mt19937 noise(7);
  Image frame(320, 240);
  std::string error = "no error";
  int reached = 0;
  {
    // Declared before the sink, so the limit is still in force while the sink is destroyed. Both
    // are gone when the block ends, and the checks for leftover files depend on that.
    test::FileSizeLimit limit(100'000);
    std::unique_ptr<FrameSink> sink = makeFrameSink(job);
    try {
      for (; reached < 300; ++reached) {
        for (std::size_t b = 0; b < frame.byteCount(); ++b)
          frame.data()[b] = (b % 4 == 3) ? 255 : noise() & 0xFF;
        // A throwing write skips the increment, so reached stays below 300. Had only finish
        // reported the failure, it would be 300 and the check below would fail.
        sink->write(frame, reached);
      }
      sink->finish();
    } catch (const ExportFailure& failure) {
      error = failure.message();
    }
  }
  EXPECT_EQ(error, "Cannot write full.mp4: File too large");
  EXPECT_LT(reached, 300);
  // Nothing half-written stays: neither the output nor its temporary file.
  EXPECT_FALSE(std::filesystem::exists(path));
  for (const auto& entry : std::filesystem::directory_iterator(dir->path()))
    EXPECT_EQ(entry.path().filename().string().find("full"), std::string::npos) << entry.path();
}

TEST_F(Mp4SinkTest, FrameTimesAreExactAtAnyRate) {
  // Rates that do not divide a second into whole nanoseconds still land on their own ticks.
  for (int fps : {7, 24, 60}) {
    const std::string path = dir->file("rate" + std::to_string(fps) + ".mp4");
    // One frame more than a second holds puts the last one at exactly 1 s. At 7 frames a second a
    // frame lasts 142,857,142.86 ns, and the 8 frames must last 8/7 s without the rounding adding
    // up.
    exportFrames(mp4Job(path, 64, 48, fps, fps + 1));
    const std::vector<double> times = test::packetTimes(path, "video");
    ASSERT_EQ(times.size(), std::size_t(fps + 1)) << fps;
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], double(i) / fps, 1e-6) << fps;
    const nlohmann::json video = test::firstStream(test::ffprobe(path, {"-show_streams"}), "video");
    EXPECT_NEAR(std::stod(video["duration"].get<std::string>()), double(fps + 1) / fps, 1e-6) << fps;
  }
}

}  // namespace
}  // namespace muvra
