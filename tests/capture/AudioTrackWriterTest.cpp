#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/AudioTrackWriter.hpp"
#include "support/CapturedOutput.hpp"
#include "support/MediaReadback.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using platform::AudioChunk;
using test::TempDir;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1000 * kMs;
// The chunks' own clock runs apart from the recording's timeline; the file follows the own one.
constexpr int64_t kOwnClock = -3 * kSecond;

// 10 ms of a 440 Hz tone with some hiss (so that the encoder spends its bits), frames from `first` of
// an endless stream at 48 kHz.
AudioChunk toneChunk(int64_t ownPtsNs, int64_t first, int channels, int frames = 480) {
  AudioChunk chunk;
  chunk.timing = {ownPtsNs, frames * kSecond / 48000};
  chunk.channels = channels;
  std::minstd_rand hiss(static_cast<unsigned>(first + 1));
  for (int i = 0; i < frames; ++i) {
    const double tone = 0.4 * std::sin(2 * M_PI * 440.0 * double(first + i) / 48000);
    for (int c = 0; c < channels; ++c)
      chunk.samples.push_back(float(tone + 0.2 * (hiss() / 2147483647.0 - 0.5)));
  }
  return chunk;
}

// Appends `frames` of sound from recording time `fromNs` in chunks of 10 ms.
void appendSound(AudioTrackWriter& writer, int64_t fromNs, int64_t frames, int channels,
                 int64_t videoStartNs) {
  for (int64_t done = 0; done < frames; done += 480) {
    const int64_t at = fromNs + done * kSecond / 48000;
    writer.append(toneChunk(at + kOwnClock, done, channels), at, videoStartNs);
  }
}

double number(const nlohmann::json& value) {
  return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>();
}

void touch(const std::string& path) { std::ofstream(path) << "an older recording"; }

// The real writer with room for every chunk: the tests append far faster than a sound card delivers,
// and the writer would drop what finds its queue full.
std::unique_ptr<platform::MediaWriter> openRoomy(const platform::MediaWriterSettings& settings) {
  platform::MediaWriterSettings roomy = settings;
  roomy.audioQueueChunks = 100'000;
  return platform::openMediaWriter(roomy);
}

TEST(AudioTrackWriterTest, WritesAToneFromTheVideosStartOn) {
  const int64_t videoStart = 10 * kSecond;
  const struct Case {
    int channels;
    int64_t firstChunkNs;  // chunks before the video's start are dropped, one across it is cut there
    int64_t offsetMs;
    int fileChannels;
    int bitRate;
  } cases[] = {
      {2, -30 * kMs, 0, 2, 160'000},
      {2, -5 * kMs, 0, 2, 160'000},
      {1, 250 * kMs, 250, 1, 96'000},
      {6, 123'400'000, 123, 2, 160'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << " channels from " << c.firstChunkNs / kMs << " ms");
    TempDir dir;
    AudioTrackWriter writer("mic", dir.file("mic.m4a"), openRoomy);
    appendSound(writer, videoStart + c.firstChunkNs, 2 * 48000, c.channels, videoStart);
    const std::optional<AudioTrackResult> result = writer.finish();
    ASSERT_TRUE(result);
    const int64_t written = 2000 + std::min<int64_t>(0, c.firstChunkNs / kMs);
    EXPECT_EQ(*result, (AudioTrackResult{"mic", "mic.m4a", c.offsetMs, written}));
    EXPECT_EQ(result->payload(), Payload::parse(R"({"kind": "mic", "file": "mic.m4a", "offsetMs": )" +
                                                std::to_string(c.offsetMs) + R"(, "durationMs": )" +
                                                std::to_string(written) + "}"));

    const nlohmann::json audio =
        test::firstStream(test::ffprobe(dir.file("mic.m4a"), {"-show_streams"}), "audio");
    EXPECT_EQ(audio["codec_name"], "aac");
    EXPECT_EQ(audio["sample_rate"], "48000");
    EXPECT_EQ(audio["channels"], c.fileChannels);
    EXPECT_NEAR(number(audio["bit_rate"]), c.bitRate, c.bitRate / 4);
    EXPECT_NEAR(number(audio["duration"]), written / 1000.0, 1 / 60.0);
    // The file begins with the first chunk written: no silence before it.
    const std::vector<float> sound = test::decodeSound(dir.file("mic.m4a"));
    EXPECT_GT(test::rms(sound, c.fileChannels, 0, 0, 480), 0.2);
  }
}

TEST(AudioTrackWriterTest, FillsGapsWithSilenceAndCutsOverlaps) {
  TempDir dir;
  AudioTrackWriter writer("system", dir.file("system.m4a"), openRoomy);
  appendSound(writer, 0, 48000, 2, 0);           // 0 to 1 s
  appendSound(writer, 1500 * kMs, 24000, 2, 0);  // 1.5 to 2 s, after half a second of nothing
  appendSound(writer, 1900 * kMs, 24000, 2, 0);  // 1.9 to 2.4 s, its first 100 ms already there
  const std::optional<AudioTrackResult> result = writer.finish();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->durationMs, 2400);

  const std::vector<float> sound = test::decodeSound(dir.file("system.m4a"));
  EXPECT_NEAR(double(sound.size()) / 2 / 48000, 2.4, 1024.0 / 48000);
  const auto level = [&](double from, double to) {
    return test::rms(sound, 2, 0, int64_t(from * 48000), int64_t(to * 48000));
  };
  EXPECT_GT(level(0.05, 0.95), 0.2);
  EXPECT_LT(level(1.05, 1.45), 0.01);
  EXPECT_GT(level(1.55, 2.35), 0.2);
}

TEST(AudioTrackWriterTest, TrackFormatFollowsTheStreamsChannels) {
  using Format = AudioTrackWriter::TrackFormat;
  const struct Case {
    int channels;
    Format format;
  } cases[] = {{0, {1, 96'000}}, {1, {1, 96'000}}, {2, {2, 160'000}}, {3, {2, 160'000}}, {6, {2, 160'000}}};
  for (const Case& c : cases) EXPECT_EQ(AudioTrackWriter::trackFormat(c.channels), c.format) << c.channels;
}

// A writer that opens (creating its file, as the real one does) but may refuse every chunk or fail to
// finish.
class FakeWriter : public platform::MediaWriter {
 public:
  struct Behaviour {
    bool ready = true;
    bool takes = true;
    std::optional<std::string> finishFails;
    int cancels = 0;
  };
  FakeWriter(const platform::MediaWriterSettings& settings, Behaviour& behaviour)
      : path_(settings.path), behaviour_(behaviour) {
    touch(path_);
  }
  void startSession(int64_t) override {}
  bool readyForMoreVideo() const override { return false; }
  bool appendVideo(platform::VideoFrame) override { return false; }
  bool readyForMoreAudio() const override { return behaviour_.ready; }
  bool appendAudio(AudioChunk) override { return behaviour_.takes; }
  void finish(std::optional<int64_t>) override {
    if (behaviour_.finishFails) throw std::runtime_error(*behaviour_.finishFails);
  }
  void cancel() override { ++behaviour_.cancels; }
  std::optional<std::string> failure() const override { return std::nullopt; }

 private:
  std::string path_;
  Behaviour& behaviour_;
};

platform::MediaWriterFactory fake(FakeWriter::Behaviour& behaviour) {
  return [&behaviour](const platform::MediaWriterSettings& settings) {
    return std::make_unique<FakeWriter>(settings, behaviour);
  };
}

// The recording's end cuts the sound captured after it, so that the track ends with the video.
TEST(AudioTrackWriterTest, TheRecordingsEndCutsTheTrack) {
  const int64_t videoStart = 10 * kSecond;
  TempDir dir;
  AudioTrackWriter writer("system", dir.file("system.m4a"), openRoomy);
  appendSound(writer, videoStart, 2 * 48000, 2, videoStart);
  const std::optional<AudioTrackResult> result = writer.finish(videoStart + 1500 * kMs);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->durationMs, 1500);
  const nlohmann::json audio =
      test::firstStream(test::ffprobe(dir.file("system.m4a"), {"-show_streams"}), "audio");
  EXPECT_NEAR(number(audio["duration"]), 1.5, 1 / 60.0);
}

TEST(AudioTrackWriterTest, WritingNothingLeavesNoFileAndNoResult) {
  TempDir dir;
  const std::string path = dir.file("mic.m4a");
  {
    // Nothing came; an older file at the address goes too.
    touch(path);
    AudioTrackWriter writer("mic", path);
    EXPECT_FALSE(writer.finish());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  {
    // Only sound from before the video, and chunks that are not sound.
    AudioTrackWriter writer("mic", path);
    appendSound(writer, 0, 48000, 2, 2 * kSecond);
    writer.append(AudioChunk{.timing = {3 * kSecond, 0}, .sampleRate = 48000, .channels = 0, .samples = {}},
                  3 * kSecond, 2 * kSecond);
    writer.append(toneChunk(3 * kSecond, 0, 2, 0), 3 * kSecond, 2 * kSecond);
    EXPECT_FALSE(writer.finish());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // The file was opened but took no chunk, whether the encoder was busy or refused them: there is no
  // time range to report.
  for (const bool ready : {false, true}) {
    FakeWriter::Behaviour behaviour;
    behaviour.ready = ready;
    behaviour.takes = false;
    AudioTrackWriter writer("mic", path, fake(behaviour));
    appendSound(writer, 0, 4800, 2, 0);
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(writer.finish()) << ready;
    EXPECT_EQ(behaviour.cancels, 1);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(AudioTrackWriterTest, LogsAFinishThatFails) {
  TempDir dir;
  const std::string path = dir.file("system.m4a");
  for (const std::string& reason : {std::string("No space left on device"), std::string()}) {
    FakeWriter::Behaviour behaviour;
    behaviour.finishFails = reason;
    AudioTrackWriter writer("system", path, fake(behaviour));
    appendSound(writer, 0, 4800, 2, 0);
    test::CapturedOutput output;
    EXPECT_FALSE(writer.finish());
    EXPECT_EQ(output.err(), "[recorder] audio writer system did not finish: " +
                                (reason.empty() ? "unknown" : reason) + "\n");
    EXPECT_EQ(output.outLines(), std::vector<std::string>{R"({"event":"error","message":")" +
                                                          (reason.empty() ? "unknown" : reason) + R"("})"});
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(AudioTrackWriterTest, LogsEveryChunkWhileTheFileCannotBeCreated) {
  TempDir dir;
  const std::string path = dir.file("gone/mic.m4a");
  platform::MediaWriterSettings asked;
  AudioTrackWriter writer("mic", path, [&](const platform::MediaWriterSettings& settings) {
    asked = settings;
    return openRoomy(settings);
  });
  test::CapturedOutput output;
  appendSound(writer, 0, 3 * 480, 1, 0);
  const std::string line =
      "[recorder] audio writer mic failed: Cannot create " + path + ": No such file or directory\n";
  EXPECT_EQ(output.err(), line + line + line);
  // The parent is told once.
  const auto lines = output.outLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      Payload::parse(lines[0]),
      Payload({{"event", "error"}, {"message", "Cannot create " + path + ": No such file or directory"}}));

  // Once the folder is there, the next chunk opens the file.
  std::filesystem::create_directory(dir.file("gone"));
  appendSound(writer, 30 * kMs, 4800, 1, 0);
  const std::optional<AudioTrackResult> result = writer.finish();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->offsetMs, 30);
  EXPECT_EQ(result->durationMs, 100);
  // An M4A of AAC alone, written in real time.
  EXPECT_EQ(asked.path, path);
  EXPECT_EQ(asked.container, "ipod");
  EXPECT_TRUE(asked.realTime);
  EXPECT_FALSE(asked.video);
  ASSERT_TRUE(asked.audio);
  EXPECT_EQ(asked.audio->channels, 1);
  EXPECT_EQ(asked.audio->bitRate, 96'000);
}

}  // namespace
}  // namespace muvra
