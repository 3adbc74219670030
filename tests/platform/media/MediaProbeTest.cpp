/*
 * Probes small files made with ffmpeg, or written by hand, and compares the facts read from them,
 * or the reason they were refused, with what went into them. The files are made once and shared by
 * the tests through a static folder, to which one test adds more containers and a FIFO. The last
 * test turns to openInput itself and its time limit, which applies to single steps of reading and
 * not to the whole of it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/MediaProbe.hpp"
#include "platform/media/AvHandles.hpp"
#include "support/ErrorText.hpp"
#include "support/MediaFixtures.hpp"

namespace muvra::platform {
namespace {

using test::TempDir;

class MediaProbeTest : public ::testing::Test {
 protected:
  // The order matters: the rotated files are made from av.mp4, cover.m4a from sound.m4a and
  // cover.png, and subtitles.mp4 from the .srt file.
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    test::makeVideoWithSound(*dir, "av.mp4", 320, 240, 2);
    test::makeSound(*dir, "sound.m4a", 1.5);
    test::makeSound(*dir, "sound.wav", 1, 44100, 2);
    test::makeRotated(*dir, "rotated90.mp4", dir->file("av.mp4"), 90);
    test::makeRotated(*dir, "rotated270.mp4", dir->file("av.mp4"), 270);
    test::makeRotated(*dir, "clip:1.mp4", dir->file("av.mp4"), 0);
    test::makeMedia(*dir, "cover.png", "-f lavfi -i testsrc=size=64x48 -frames:v 1");
    // The attached_pic flag is what marks the picture as cover art; without it the file would
    // simply hold a video stream of one frame.
    test::makeMedia(*dir, "cover.m4a",
                    {"-i", dir->file("sound.m4a"), "-i", dir->file("cover.png"), "-map", "0", "-map", "1",
                     "-c:a", "copy", "-c:v", "png", "-disposition:v:0", "attached_pic"});
    dir->write("subtitles.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
    test::makeMedia(*dir, "subtitles.mp4", {"-i", dir->file("subtitles.srt"), "-c:s", "mov_text"});
    dir->write("garbage.mp4", "this is a text file, not a movie\n");
    dir->write("empty.mp4", "");
    // Lists of other files, named like a movie.
    dir->write("concat.mp4", "ffconcat version 1.0\nfile av.mp4\n");
    // Both lists name av.mp4, which lies beside them, so a refusal cannot come from a missing
    // entry.
    dir->write("playlist.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nav.mp4\n#EXT-X-ENDLIST\n");
  }
  static void TearDownTestSuite() { dir.reset(); }

  // Static because gtest builds a new fixture object for each test, while the files have to
  // outlast them all.
  static inline std::unique_ptr<TempDir> dir;
};

struct VideoCase {
  int width, height;
  AffineTransform transform;
};

// What one probe should give. No video means the file must report none, and a sampleRate of 0 says
// the same of audio.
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
    // Sound is coded in whole AAC frames of 1024 samples, about 21 ms at 48 kHz, so a length can
    // be off by part of one. The margin is a little wider than that.
    EXPECT_NEAR(facts.durationSeconds, c.seconds, 0.03);

    // An ASSERT, as the lines below read through the optional and must not run when it is empty.
    ASSERT_EQ(facts.video.has_value(), c.video.has_value());
    if (c.video) {
      // The size is the stored one, before any turn: rotated90.mp4 still gives 320 by 240, and
      // only its transform tells that it is shown upright.
      EXPECT_EQ(facts.video->naturalWidth, c.video->width);
      EXPECT_EQ(facts.video->naturalHeight, c.video->height);
      EXPECT_EQ(facts.video->transform, c.video->transform);
      EXPECT_EQ(facts.video->start.seconds(), 0);
      // The pictures fill their time exactly, 50 of them at 25 a second making 2 s, so there is no
      // need for the margin the sound gets.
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

// The message has to match in full, so a path or a prefix added by the probe would fail here.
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
      // Without this a probe that accepted the file would pass unnoticed, since the check on the
      // message runs only when something is thrown.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.reason);
    }
  }
}

TEST_F(MediaProbeTest, OpensOnlyRegularFilesOfTheContainersWeRead) {
  // Every container a recording, a camera file, an audio clip or a picture comes in.
  const std::string av = dir->file("av.mp4"), sound = dir->file("sound.wav");
  // The arguments go to ffmpeg ahead of the output name. Where no codec is given, ffmpeg picks its
  // default for the name's extension, so the extension decides the container and often the codec.
  const struct {
    const char* name;
    std::vector<std::string> make;
    bool video, audio;
  } readable[] = {
      {"copy.mkv", {"-i", av, "-c", "copy"}, true, true},
      {"copy.mov", {"-i", av, "-c", "copy"}, true, true},
      {"small.webm",
       {"-f", "lavfi", "-i", "testsrc=size=32x24:rate=5:duration=0.4", "-c:v", "libvpx"},
       true,
       false},
      {"sound.mp3", {"-i", sound}, false, true},
      {"sound.flac", {"-i", sound}, false, true},
      {"sound.ogg", {"-i", sound, "-c:a", "libvorbis"}, false, true},
      {"sound.aiff", {"-i", sound}, false, true},
      {"sound.caf", {"-i", sound}, false, true},
      {"sound.aac", {"-i", sound}, false, true},
  };
  for (const auto& c : readable) {
    SCOPED_TRACE(c.name);
    MediaFileFacts facts = probeMediaFile(test::makeMedia(*dir, c.name, c.make));
    EXPECT_EQ(facts.video.has_value(), c.video);
    EXPECT_EQ(facts.audio.has_value(), c.audio);
  }
  // A picture file by itself does count as video, unlike the same picture attached to cover.m4a as
  // its cover.
  EXPECT_EQ(probeMediaFile(dir->file("cover.png")).video->naturalWidth, 64);

  ASSERT_EQ(::mkfifo(dir->file("fifo.mp4").c_str(), 0600), 0);
  // The lists are called .mp4 and are still refused as what their contents are; the name in
  // brackets is libav's own for the format it found.
  const struct {
    std::string path;
    const char* reason;
  } refused[] = {
      // Neither blocks: a FIFO without a writer would hold an open for ever.
      {dir->file("fifo.mp4"), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir->file("concat.mp4"), "unsupported file format (Virtual concatenation script)"},
      {dir->file("playlist.mp4"), "unsupported file format (Apple HTTP Live Streaming)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(test::errorOf([&] { probeMediaFile(c.path); }), c.reason);
  }
}

// A limit of zero has run out as soon as the opening starts, so even a sound file on a fast disk
// fails.
TEST_F(MediaProbeTest, AStepThatRunsPastItsLimitIsStopped) {
  EXPECT_EQ(test::errorOf([] { openInput(dir->file("av.mp4"), std::chrono::milliseconds(0)); }),
            "no answer in time");
  // Within its limit, a reading goes on for as long as the caller likes between its steps.
  InputFormat input = openInput(dir->file("av.mp4"), std::chrono::milliseconds(1000));
  Packet packet = allocPacket();
  for (int i = 0; i < 3; ++i) {
    // The second round waits 1100 ms, longer than the 1000 ms limit, while no step is open. A
    // clock that ran on from the opening or from the previous read would make the next read fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(i == 1 ? 1100 : 0));
    // Made after the wait and gone at the end of the round, so that the limit covers this one
    // read.
    const InputStep step(*input);
    EXPECT_GE(av_read_frame(input.get(), packet.get()), 0);
    av_packet_unref(packet.get());
  }
}

}  // namespace
}  // namespace muvra::platform
