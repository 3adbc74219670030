// The "levels" job on generated sound: levels against the peaks ffmpeg itself decodes, the overall peak,
// and voice found in speech but not in tones or noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "jobs/AudioLevels.hpp"
#include "support/ErrorText.hpp"
#include "support/MediaFixtures.hpp"
#include "support/MediaReadback.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using test::TempDir;

// The levels a file should read: the peak of every 50 ms step (and of the partial last one) of the sound
// ffmpeg decodes, over all channels, in whole dB.
std::vector<int64_t> expectedLevels(const std::string& path, int rate, int channels) {
  const std::vector<float> sound = test::decodeSound(path);
  const std::size_t step = std::size_t(rate) * 50 / 1000 * channels;
  std::vector<int64_t> levels;
  for (std::size_t at = 0; at < sound.size(); at += step) {
    float peak = 0;
    for (std::size_t i = at; i < std::min(sound.size(), at + step); ++i)
      peak = std::max(peak, std::abs(sound[i]));
    levels.push_back(AudioLevels::decibels(peak));
  }
  return levels;
}

TEST(AudioLevelsTest, DecibelsOfAPeak) {
  struct Case {
    float peak;
    int64_t db;
  } cases[] = {{1.0f, 0}, {0.5f, -6}, {0.3f, -10}, {0.00001f, -100}, {0.0f, -100}, {2.0f, 6}};
  for (const Case& c : cases) EXPECT_EQ(AudioLevels::decibels(c.peak), c.db) << c.peak;
}

TEST(AudioLevelsTest, EveryStepIsThePeakOfItsFiftyMilliseconds) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> ffmpeg;
    int rate, channels;
    std::size_t levels;  // steps, the partial last one included
    double peakDb;
  } cases[] = {
      // A tone at half scale whose last step is 10 ms long.
      {"tone.wav",
       {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*441*t):s=48000:d=2.01", "-c:a", "pcm_f32le"},
       48000,
       1,
       41,
       -6.0},
      // 44.1 kHz: steps of 2205 frames. Peak 0.3 reads -10 per step and -10.5 overall.
      {"quiet.wav",
       {"-f", "lavfi", "-i", "aevalsrc=0.3*sin(2*PI*441*t):s=44100:d=1", "-c:a", "pcm_f32le"},
       44100,
       1,
       20,
       -10.5},
      // Stereo: the louder right channel sets the level.
      {"stereo.wav",
       {"-f", "lavfi", "-i", "aevalsrc=0.1*sin(2*PI*300*t)|0.9*sin(2*PI*300*t):s=48000:d=0.5", "-c:a",
        "pcm_f32le"},
       48000,
       2,
       10,
       -0.9},
      {"silence.wav",
       {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-t", "0.3", "-c:a", "pcm_s16le"},
       48000,
       1,
       6,
       -100.0},
      // Compressed sound in a video: whatever the decoder gives, step by step.
      {"video.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
        "sine=frequency=500:sample_rate=48000:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
        "aac", "-shortest"},
       48000,
       1,
       0,
       NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = test::makeMedia(dir, c.name, c.ffmpeg);
    const Payload result = AudioLevels::run(path);
    EXPECT_EQ(result["stepMs"], 50);
    const auto levels = result["levels"].get<std::vector<int64_t>>();
    EXPECT_EQ(levels, expectedLevels(path, c.rate, c.channels));
    if (c.levels > 0) {
      EXPECT_EQ(levels.size(), c.levels);
    }
    if (!std::isnan(c.peakDb)) {
      EXPECT_DOUBLE_EQ(result["peakDb"].get<double>(), c.peakDb);
    }
  }
}

TEST(AudioLevelsTest, FindsVoiceInSpeechButNotInTonesOrNoise) {
  TempDir dir;
  // Two spoken sentences with two seconds of silence between them.
  const std::string first = dir.file("first.wav"), second = dir.file("second.wav");
  ASSERT_EQ(
      test::runProcess({"espeak-ng", "-w", first, "The quick brown fox jumps over the lazy dog."}).status, 0);
  ASSERT_EQ(test::runProcess({"espeak-ng", "-w", second, "Then it ran back into the woods again."}).status,
            0);
  const std::string speech =
      test::makeMedia(dir, "speech.m4a",
                      {"-i", first, "-i", second, "-filter_complex",
                       "[0]apad=pad_dur=2[a];[a][1]concat=n=2:v=0:a=1,aresample=48000", "-c:a", "aac"});
  const Payload result = AudioLevels::run(speech);
  const auto voice = result["voice"].get<std::vector<std::vector<int64_t>>>();
  ASSERT_GE(voice.size(), 2u);
  const int64_t firstEnd = test::decodeSound(first).size() * 1000 / 22050;  // espeak-ng speaks at 22.05 kHz
  bool inFirst = false, inSecond = false;
  for (const auto& segment : voice) {
    ASSERT_EQ(segment.size(), 2u);
    EXPECT_GE(segment[1] - segment[0], 300);
    EXPECT_EQ(segment[0] % 50, 0);
    // Nothing is found in the pause.
    EXPECT_FALSE(segment[0] > firstEnd + 400 && segment[1] < firstEnd + 1600) << segment[0];
    inFirst = inFirst || segment[0] < firstEnd;
    inSecond = inSecond || segment[0] > firstEnd + 2000;
  }
  EXPECT_TRUE(inFirst);
  EXPECT_TRUE(inSecond);

  struct Case {
    const char* name;
    const char* source;
  } quiet[] = {
      // A steady chord, a melody of held notes, and noise: loud, but without syllables.
      {"chord.wav", "aevalsrc=0.2*sin(2*PI*220*t)+0.2*sin(2*PI*277*t)+0.2*sin(2*PI*330*t):s=48000:d=4"},
      {"melody.wav", "aevalsrc=0.5*sin(2*PI*(262+131*floor(mod(t\\,2)))*t):s=48000:d=4"},
      {"noise.wav", "anoisesrc=r=48000:a=0.3:d=4"},
  };
  for (const Case& c : quiet) {
    SCOPED_TRACE(c.name);
    const std::string path =
        test::makeMedia(dir, c.name, {"-f", "lavfi", "-i", c.source, "-c:a", "pcm_s16le"});
    EXPECT_EQ(AudioLevels::run(path)["voice"], Payload::array());
  }
}

TEST(AudioLevelsTest, VoiceNeedsOneSecondOfSound) {
  // Under 100 analysis frames nothing is examined, however loud and voice-like.
  VoiceDetector short_(48000);
  for (int i = 0; i < 48000 * 99 / 100; ++i) short_.add(float(std::sin(i * 0.05) * std::sin(i * 0.0013)));
  EXPECT_EQ(short_.energies().size(), 99u);
  EXPECT_TRUE(short_.segments(50).empty());
  EXPECT_EQ(VoiceDetector(44100).energies().size(), 0u);
}

TEST(AudioLevelsTest, FailsWithTheTextOfEachCase) {
  TempDir dir;
  const std::string video = test::makeVideo(dir, "silent film.mp4", 64, 48, 0.5);
  EXPECT_EQ(test::errorOf([&] { AudioLevels::run(video); }), "No audio track in silent film.mp4");
  EXPECT_EQ(test::errorOf([&] {
              AudioLevels::run(dir.file("missing.m4a"));
            }).rfind("Cannot read media from missing.m4a: ", 0),
            0u);
  const std::string text = dir.write("notes.txt", "not sound");
  EXPECT_EQ(test::errorOf([&] { AudioLevels::run(text); }).rfind("Cannot read media from notes.txt", 0), 0u);
}

TEST(AudioLevelsTest, AFileCutInsideASampleFrameIsMeasuredUpToThatFrame) {
  TempDir dir;
  const std::string sound = test::makeMedia(
      dir, "tone.wav", "-f lavfi -i aevalsrc=0.5*sin(2*PI*441*t)|0.25:s=48000:d=1 -c:a pcm_s16le");
  EXPECT_EQ(AudioLevels::run(test::makeCut(dir, "cut.wav", sound, 1)), AudioLevels::run(sound));
}

TEST(AudioLevelsTest, SoundWithCoverArtIsMeasured) {
  TempDir dir;
  const std::string cover =
      test::makeMedia(dir, "cover.png", "-f lavfi -i color=c=red:size=32x32 -frames:v 1");
  const std::string sound = test::makeSound(dir, "tone.m4a", 0.5);
  const std::string tagged = test::makeMedia(
      dir, "tagged.m4a",
      {"-i", sound, "-i", cover, "-map", "0", "-map", "1", "-c", "copy", "-disposition:v:0", "attached_pic"});
  EXPECT_EQ(AudioLevels::run(tagged), AudioLevels::run(sound));
}

}  // namespace
}  // namespace muvra
