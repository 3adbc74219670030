// Recordings written in fragments: playable up to their last fragment whenever the writing stops, and
// plain MPEG-4 files with a full index once finished.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/MediaWriter.hpp"
#include "platform/media/FragmentedMp4.hpp"
#include "support/CapturedOutput.hpp"
#include "support/ErrorText.hpp"
#include "support/MediaReadback.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

namespace muvra::platform {
namespace {

using test::TempDir;

constexpr int64_t kSecond = 1'000'000'000;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A gradient that moves with the frame index.
VideoFrame movingFrame(int width, int height, int index, int64_t ptsNs) {
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 2 + index * 3);
      p[1] = static_cast<std::uint8_t>(y * 3 + index);
      p[2] = static_cast<std::uint8_t>(x ^ y);
    }
  }
  return VideoFrame::copyOf(PixelOrder::bgra, pixels.data(), width, height, width * 4, ptsNs);
}

AudioChunk toneChunk(int64_t ptsNs, int64_t first, int count) {
  AudioChunk chunk;
  chunk.timing.ptsNs = ptsNs;
  chunk.sampleRate = 48000;
  chunk.channels = 2;
  for (int i = 0; i < count; ++i) {
    const auto tone = float(0.4 * std::sin(2 * M_PI * 440.0 * double(first + i) / 48000));
    chunk.samples.push_back(tone);
    chunk.samples.push_back(tone);
  }
  return chunk;
}

struct Track {
  const char* name;
  bool video;
  int frameEveryMs = 0;  // frames at this pace instead of a varying one
};

MediaWriterSettings settingsFor(const Track& track, const std::string& path, bool fragmented) {
  MediaWriterSettings settings;
  settings.path = path;
  if (track.video) {
    settings.video = VideoTrackSettings{
        .width = 96, .height = 64, .expectedFrameRate = 60, .maxKeyFrameIntervalSeconds = 0.5};
    settings.video->keyFramesByTime = true;
  } else {
    settings.container = "ipod";
    settings.audio = AudioTrackSettings{.channels = 2};
  }
  settings.fragmented = fragmented;
  settings.removeUnfinished = false;
  return settings;
}

// Frames at a varying rate, with a still second in the middle; or sound in 10 ms chunks.
void appendSamples(MediaWriter& writer, const Track& track, int64_t start, int64_t until) {
  writer.startSession(start);
  if (track.video) {
    int index = 0;
    for (int64_t at = start; at < until; at += (track.frameEveryMs ? track.frameEveryMs
                                                : index % 7 == 0   ? 23
                                                                   : 16) *
                                               kSecond / 1000) {
      if (at > start + kSecond && at < start + 2 * kSecond) continue;
      ASSERT_TRUE(writer.appendVideo(movingFrame(96, 64, index++, at)));
    }
  } else {
    for (int64_t i = 0; start + i * kSecond / 100 < until; ++i)
      ASSERT_TRUE(writer.appendAudio(toneChunk(start + i * kSecond / 100, i * 480, 480)));
  }
}

nlohmann::json packets(const std::string& path, const Track& track) {
  return test::ffprobe(path, {"-select_streams", track.video ? "v:0" : "a:0", "-show_entries",
                              "packet=pts,dts,duration,size,flags"})["packets"];
}

const Track kTracks[] = {{"screen.mp4", true}, {"system.m4a", false}};

// The samples, their times and the track's length are those a plain writer gives; the fragments are
// gone from the file's top level.
TEST(FragmentedMp4Test, AFinishedFileIsAPlainFileWithTheSameSamples) {
  for (const Track& track : kTracks) {
    SCOPED_TRACE(track.name);
    TempDir dir;
    const std::string plainPath = dir.file(std::string("plain-") + track.name);
    const std::string path = dir.file(track.name);
    for (const bool fragmented : {false, true}) {
      auto writer = openMediaWriter(settingsFor(track, fragmented ? path : plainPath, fragmented));
      appendSamples(*writer, track, 5 * kSecond, 8 * kSecond);
      writer->finish(8 * kSecond + kSecond / 4);
    }
    const auto boxes = test::topLevelBoxes(path);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
    EXPECT_EQ(boxes.back(), "moov");
    EXPECT_GT(std::count(boxes.begin(), boxes.end(), "mdat"), 3);

    EXPECT_EQ(packets(path, track), packets(plainPath, track));
    const auto stream =
        test::firstStream(test::ffprobe(path, {"-show_streams"}), track.video ? "video" : "audio");
    const auto plain =
        test::firstStream(test::ffprobe(plainPath, {"-show_streams"}), track.video ? "video" : "audio");
    for (const char* key : {"duration", "duration_ts", "nb_frames", "start_pts"})
      EXPECT_EQ(stream[key], plain[key]) << key;
    // The video's last picture lasts until the end given; the sound ends with its last sample.
    EXPECT_NEAR(std::stod(stream["duration"].get<std::string>()), track.video ? 3.25 : 3.0, 0.001);
    if (!track.video) {
      EXPECT_EQ(test::decodeSound(path), test::decodeSound(plainPath));
    }
  }
}

// A writer that never finishes (the process died) leaves every fragment it completed: all but about
// the last second or two of what was appended plays, also when frames come seldom (a screen that
// changes once a second), which the encoder would otherwise hold back by the dozen.
TEST(FragmentedMp4Test, AnUnfinishedFileKeepsItsFragments) {
  for (const Track& track : {kTracks[0], kTracks[1], Track{"seldom.mp4", true, 1000}}) {
    SCOPED_TRACE(track.name);
    TempDir dir;
    const std::string path = dir.file(track.name);
    {
      auto settings = settingsFor(track, path, true);
      // Appends wait until the writer took the one before: at most one waits when it is dropped.
      settings.videoQueueFrames = settings.audioQueueChunks = 1;
      auto writer = openMediaWriter(settings);
      appendSamples(*writer, track, 0, 8 * kSecond);
      // Appends wait for room, so all but the last few samples were encoded; then it is dropped.
      writer->cancel();
    }
    const auto times = test::packetTimes(path, track.video ? "video" : "audio");
    ASSERT_FALSE(times.empty());
    EXPECT_NEAR(times.front(), 0, 0.025);  // the sound's first packet is the encoder's priming
    EXPECT_GE(times.back(), 8.0 - 4.0);
    // Every sample that is there decodes.
    if (track.video) {
      EXPECT_EQ(test::decodePictures(path).size(), times.size());
    } else {
      EXPECT_GE(test::decodeSound(path).size(), 2 * 1024 * (times.size() - 1));
    }
  }
}

// A file that is not fragmented is refused and left as it was.
TEST(FragmentedMp4Test, APlainFileIsLeftAlone) {
  TempDir dir;
  const std::string path = dir.file("plain.mp4");
  auto writer = openMediaWriter(settingsFor(kTracks[0], path, false));
  appendSamples(*writer, kTracks[0], 0, kSecond / 2);
  writer->finish();
  const std::string before = readAll(path);
  EXPECT_EQ(test::errorOf([&] { indexFragmentedMp4(path); }), "the file has no fragments");
  EXPECT_EQ(readAll(path), before);
  EXPECT_EQ(test::errorOf([&] { indexFragmentedMp4(dir.file("none.mp4")); }),
            "Cannot open " + dir.file("none.mp4") + ": No such file or directory");
}

}  // namespace
}  // namespace muvra::platform
