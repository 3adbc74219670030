#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "platform/MediaProbe.hpp"
#include "support/MediaFixtures.hpp"

namespace muvra::platform {
namespace {

using test::TempDir;

class MediaProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    test::makeVideoWithSound(*dir, "av.mp4", 320, 240, 2);
    test::makeSound(*dir, "sound.m4a", 1.5);
    test::makeSound(*dir, "sound.wav", 1, 44100, 2);
    test::makeRotated(*dir, "rotated90.mp4", dir->file("av.mp4"), 90);
    test::makeRotated(*dir, "rotated270.mp4", dir->file("av.mp4"), 270);
    test::makeRotated(*dir, "clip:1.mp4", dir->file("av.mp4"), 0);
    test::makeMedia(*dir, "cover.png", "-f lavfi -i testsrc=size=64x48 -frames:v 1");
    test::makeMedia(*dir, "cover.m4a",
                    {"-i", dir->file("sound.m4a"), "-i", dir->file("cover.png"), "-map", "0", "-map", "1",
                     "-c:a", "copy", "-c:v", "png", "-disposition:v:0", "attached_pic"});
    dir->write("subtitles.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
    test::makeMedia(*dir, "subtitles.mp4", {"-i", dir->file("subtitles.srt"), "-c:s", "mov_text"});
    dir->write("garbage.mp4", "this is a text file, not a movie\n");
    dir->write("empty.mp4", "");
  }
  static void TearDownTestSuite() { dir.reset(); }

  static inline std::unique_ptr<TempDir> dir;
};

struct VideoCase {
  int width, height;
  AffineTransform transform;
};

struct ProbeCase {
  const char* file;
  std::optional<VideoCase> video;
  int sampleRate;  // 0: no audio
  int channels;
  double seconds;  // container and track durations
};

TEST_F(MediaProbeTest, ReadsTheFirstVideoAndAudioTracks) {
  const AffineTransform identity;
  const ProbeCase cases[] = {
      {"av.mp4", VideoCase{320, 240, identity}, 48000, 1, 2},
      {"sound.m4a", std::nullopt, 48000, 1, 1.5},
      {"sound.wav", std::nullopt, 44100, 2, 1},
      // ffmpeg's "rotate" tag gives a matrix without translation; 270 is the linear part of a phone
      // video shot upright (a quarter turn clockwise), 90 the turn the other way.
      {"rotated90.mp4", VideoCase{320, 240, {0, -1, 1, 0, 0, 0}}, 48000, 1, 2},
      {"rotated270.mp4", VideoCase{320, 240, {0, 1, -1, 0, 0, 0}}, 48000, 1, 2},
      // A colon is part of the file name, not a protocol.
      {"clip:1.mp4", VideoCase{320, 240, identity}, 48000, 1, 2},
      // Cover art is a video stream in libav's eyes, but not a video track.
      {"cover.m4a", std::nullopt, 48000, 1, 1.5},
      {"subtitles.mp4", std::nullopt, 0, 0, 1},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.file);
    MediaFileFacts facts = probeMediaFile(dir->file(c.file));
    EXPECT_NEAR(facts.durationSeconds, c.seconds, 0.03);

    ASSERT_EQ(facts.video.has_value(), c.video.has_value());
    if (c.video) {
      EXPECT_EQ(facts.video->naturalWidth, c.video->width);
      EXPECT_EQ(facts.video->naturalHeight, c.video->height);
      EXPECT_EQ(facts.video->transform, c.video->transform);
      EXPECT_EQ(facts.video->start.seconds(), 0);
      EXPECT_NEAR(facts.video->duration.seconds(), c.seconds, 1e-9);
      EXPECT_DOUBLE_EQ(facts.video->frameRate, 25);
    }

    ASSERT_EQ(facts.audio.has_value(), c.sampleRate != 0);
    if (c.sampleRate != 0) {
      EXPECT_EQ(facts.audio->sampleRate, c.sampleRate);
      EXPECT_EQ(facts.audio->channels, c.channels);
      EXPECT_EQ(facts.audio->start.seconds(), 0);
      EXPECT_NEAR(facts.audio->duration.seconds(), c.seconds, 0.03);
    }
  }
}

TEST_F(MediaProbeTest, FailsWithTheReasonAlone) {
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir->file("missing.mp4"), "No such file or directory"},
      {dir->file("garbage.mp4"), "Invalid data found when processing input"},
      {dir->file("empty.mp4"), "Invalid data found when processing input"},
      {"", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      probeMediaFile(c.path);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.reason);
    }
  }
}

}  // namespace
}  // namespace muvra::platform
