#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/media/AudioDecoder.hpp"
#include "support/MediaFixtures.hpp"

namespace muvra::platform {
namespace {

using test::TempDir;

constexpr double kRate = AudioDecoder::kSampleRate;

std::vector<float> readFrames(AudioDecoder& decoder, int64_t start, int64_t frames) {
  std::vector<float> out(static_cast<size_t>(frames) * 2, 123.0f);
  decoder.read(start, out);
  return out;
}

// The first frame whose left sample reaches `level`, or -1.
int64_t onset(const std::vector<float>& samples, float level) {
  for (size_t i = 0; i < samples.size() / 2; ++i) {
    if (std::abs(samples[2 * i]) >= level) return static_cast<int64_t>(i);
  }
  return -1;
}

// Where the left channel first rises through `level`, in frames, interpolated between two frames.
double crossing(const std::vector<float>& samples, float level) {
  for (size_t i = 1; i < samples.size() / 2; ++i) {
    float before = samples[2 * i - 2];
    float after = samples[2 * i];
    if (before < level && after >= level) return double(i - 1) + (level - before) / (after - before);
  }
  return -1;
}

double rms(const std::vector<float>& samples, size_t fromFrame, size_t toFrame) {
  double sum = 0;
  for (size_t i = fromFrame; i < toFrame; ++i) sum += double(samples[2 * i]) * samples[2 * i];
  return std::sqrt(sum / double(toFrame - fromFrame));
}

class AudioDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    // Float WAV keeps the samples exact: each one is its own time in seconds.
    test::makeMedia(*dir, "ramp.wav", "-f lavfi -i aevalsrc=t:s=48000:d=3 -c:a pcm_f32le");
    test::makeMedia(*dir, "step44.wav",
                    "-f lavfi -i aevalsrc=0.5*gte(t\\,1.0000227):s=44100:d=2 -c:a pcm_f32le");
    test::makeMedia(*dir, "stereo.wav", "-f lavfi -i aevalsrc=0.25|-0.5:s=48000:d=1 -c:a pcm_f32le");
    // Silence, then a 1 kHz tone at 0.5 from 0.5 s on: where lossy codecs place their first sound.
    const std::string tone = "-f lavfi -i aevalsrc=0.5*gte(t\\,0.5)*sin(2*PI*1000*t):s=";
    test::makeMedia(*dir, "tone.m4a", tone + "48000:d=1.5 -c:a aac -b:a 192k");
    test::makeMedia(*dir, "tone.mp3", tone + "44100:d=1.5 -c:a libmp3lame -b:a 192k");
    test::makeVideo(*dir, "silent.mp4", 64, 48, 0.5);
  }
  static void TearDownTestSuite() { dir.reset(); }

  static inline std::unique_ptr<TempDir> dir;
};

TEST_F(AudioDecoderTest, ReadsAnyFrameExactlyInAnyOrder) {
  // A mono file plays at full level on both channels, wherever a read lands: on, forward a little,
  // far forward, back, back to the start.
  AudioDecoder decoder(dir->file("ramp.wav"));
  const struct {
    int64_t start;
    int64_t frames;
  } reads[] = {{0, 1000}, {1000, 5000}, {9000, 100}, {120'000, 2000}, {30'000, 10}, {1, 10}, {143'000, 900}};
  for (const auto& read : reads) {
    SCOPED_TRACE(read.start);
    std::vector<float> out = readFrames(decoder, read.start, read.frames);
    for (int64_t i = 0; i < read.frames; ++i) {
      float expected = static_cast<float>((read.start + i) / kRate);
      ASSERT_NEAR(out[2 * i], expected, 1e-6) << "frame " << read.start + i;
      ASSERT_EQ(out[2 * i + 1], out[2 * i]);
    }
  }
}

TEST_F(AudioDecoderTest, ResamplesWithoutShiftingTheTimeline) {
  // At 44.1 kHz the step lies at sample 44101, at 48 kHz between frames 48001 and 48002. It stays there
  // within a frame, read through and after a seek back.
  AudioDecoder decoder(dir->file("step44.wav"));
  const double step = 44101 * kRate / 44100;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    std::vector<float> out = readFrames(decoder, 46'000, 4800);
    EXPECT_NEAR(46'000 + crossing(out, 0.25f), step, 1.0);
    EXPECT_LT(std::abs(out[2 * 1'900]), 1e-3);
    EXPECT_NEAR(out[2 * 2'100], 0.5, 1e-3);
    readFrames(decoder, 90'000, 10);
  }
}

TEST_F(AudioDecoderTest, GivesSilenceOutsideTheFile) {
  // stereo.wav holds 48000 frames of (0.25, -0.5); before and past it lies silence.
  AudioDecoder decoder(dir->file("stereo.wav"));
  std::vector<float> out = readFrames(decoder, 40'000, 16'000);
  for (int64_t i = 0; i < 16'000; ++i) {
    bool inside = 40'000 + i < 48'000;
    ASSERT_EQ(out[2 * i], inside ? 0.25f : 0.0f) << i;
    ASSERT_EQ(out[2 * i + 1], inside ? -0.5f : 0.0f) << i;
  }
  out = readFrames(decoder, 500'000, 100);
  EXPECT_EQ(out, std::vector<float>(200, 0.0f));
  out = readFrames(decoder, -100, 200);
  for (int64_t i = 0; i < 200; ++i) ASSERT_EQ(out[2 * i], i < 100 ? 0.0f : 0.25f) << i;
}

TEST_F(AudioDecoderTest, ReadsAFileCutInsideASampleFrameUpToThatFrame) {
  // Eight bytes a frame: one byte less leaves 47999 whole frames and a part of one, which is left out.
  AudioDecoder decoder(test::makeCut(*dir, "cut.wav", dir->file("stereo.wav"), 1));
  std::vector<float> out = readFrames(decoder, 40'000, 10'000);
  for (int64_t i = 0; i < 10'000; ++i) {
    bool inside = 40'000 + i < 47'999;
    ASSERT_EQ(out[2 * i], inside ? 0.25f : 0.0f) << i;
    ASSERT_EQ(out[2 * i + 1], inside ? -0.5f : 0.0f) << i;
  }
}

TEST_F(AudioDecoderTest, PlacesLossySoundOnTheFileTimeline) {
  // Codec delays (AAC priming, the MP3 encoder's delay) must not move the sound: the tone starts at
  // frame 24000 when read through, and after reads that jump back and forth.
  for (const char* file : {"tone.m4a", "tone.mp3"}) {
    SCOPED_TRACE(file);
    AudioDecoder decoder(dir->file(file));
    std::vector<float> whole = readFrames(decoder, 0, 72'000);
    EXPECT_NEAR(onset(whole, 0.2f), 24'000, 48);
    EXPECT_LT(rms(whole, 0, 23'000), 0.01);
    EXPECT_NEAR(rms(whole, 30'000, 60'000), 0.5 / std::sqrt(2.0), 0.02);

    std::vector<float> later = readFrames(decoder, 23'000, 2'000);  // back
    EXPECT_NEAR(onset(later, 0.2f), 1'000, 48);
    std::vector<float> again = readFrames(decoder, 60'000, 4'800);  // forward
    for (size_t i = 0; i < again.size(); ++i) ASSERT_NEAR(again[i], whole[120'000 + i], 2e-3) << i;
    EXPECT_EQ(readFrames(decoder, 74'000, 2'000), std::vector<float>(4'000, 0.0f));
  }
}

TEST_F(AudioDecoderTest, RefusesFilesWithoutSound) {
  const struct {
    std::string path;
    std::string error;
  } cases[] = {{dir->file("missing.wav"),
                "Cannot read audio from " + dir->file("missing.wav") + ": No such file or directory"},
               {dir->file("silent.mp4"), "No audio stream in " + dir->file("silent.mp4")}};
  for (const auto& c : cases) {
    try {
      AudioDecoder decoder(c.path);
      ADD_FAILURE() << c.path << " opened";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace muvra::platform
