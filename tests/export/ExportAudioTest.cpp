/*
 * Checks how a list of timed audio items becomes one 48 kHz stereo mix. Items are decoded from
 * JSON or built by a helper, AudioMixFeeder::make lays them out on lanes, and the mix is then
 * either pulled chunk by chunk with read() or pushed into a media writer with start() and
 * finish(). The sound files are generated once for the whole suite and shared by its tests, so
 * expected samples can be computed from the formulas that made them. Times in items are
 * milliseconds, the length given to make is in seconds, and positions in the mix are frames, 48 to
 * the millisecond.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ExportFailure.hpp"
#include "base/JsonDecode.hpp"
#include "export/ExportAudio.hpp"
#include "services/MediaInfo.hpp"
#include "support/MediaFixtures.hpp"

namespace muvra {
namespace {

using Segment = AudioMixFeeder::Segment;
using test::TempDir;

// The argument order is not the field order: volume comes before fileMs here, so the fifth
// positional argument is the start inside the file.
ExportAudioItem item(std::string path, double atMs, double durationMs, double volume = 1, double fileMs = 0,
                     std::optional<double> fadeInMs = {}, std::optional<double> fadeOutMs = {}) {
  return {std::move(path), fileMs, durationMs, atMs, volume, fadeInMs, fadeOutMs};
}

// The whole mix, checking that the chunks follow each other without gaps.
std::vector<float> mixAll(AudioMixFeeder& feeder) {
  std::vector<float> mix;
  // EXPECT rather than ASSERT in this loop, because a fatal assertion can only be used in a
  // function that returns void.
  while (std::optional<platform::AudioChunk> chunk = feeder.read()) {
    EXPECT_EQ(chunk->sampleRate, 48000);
    EXPECT_EQ(chunk->channels, 2);
    int64_t frames = static_cast<int64_t>(mix.size() / 2);
    // Multiplied before dividing, so the time is rounded down once from the total and no error
    // adds up over chunks. After 4800 frames it is exactly 100,000,000 ns.
    EXPECT_EQ(chunk->timing.ptsNs, frames * 1'000'000'000 / 48000);
    mix.insert(mix.end(), chunk->samples.begin(), chunk->samples.end());
  }
  return mix;
}

// Root mean square of one channel over the frames fromFrame up to but not including toFrame.
// Samples are interleaved, so frame i of a channel is at 2 * i + channel. The range must not be
// empty, or the division gives no number.
double rms(const std::vector<float>& stereo, int channel, size_t fromFrame, size_t toFrame) {
  double sum = 0;
  for (size_t i = fromFrame; i < toFrame; ++i)
    sum += double(stereo[2 * i + channel]) * stereo[2 * i + channel];
  return std::sqrt(sum / double(toFrame - fromFrame));
}

class ExportAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    // Float WAV at 48 kHz: every sample is known exactly. Constant levels make volumes and fades
    // readable straight off the samples; "ramp" holds its own time in seconds.
    const std::string wav = ":s=48000:d=2 -c:a pcm_f32le";
    // One expression makes a mono file, two separated by a bar make a stereo one: half.wav and
    // ramp.wav are mono, pair.wav and loud.wav have different levels left and right, which shows
    // up swapped channels.
    test::makeMedia(*dir, "half.wav", "-f lavfi -i aevalsrc=0.5" + wav);
    test::makeMedia(*dir, "pair.wav", "-f lavfi -i aevalsrc=0.25|-0.5" + wav);
    test::makeMedia(*dir, "loud.wav", "-f lavfi -i aevalsrc=0.75|-0.75" + wav);
    test::makeMedia(*dir, "ramp.wav", "-f lavfi -i aevalsrc=t" + wav);
    // Half as long as the others, 48000 frames, so that a clip can run past its end. It has to
    // exist before cut.wav is made from it.
    test::makeMedia(*dir, "short.wav", "-f lavfi -i aevalsrc=0.5:s=48000:d=1 -c:a pcm_f32le");
    // Cut inside its last sample frame, as a copy cut short leaves it.
    test::makeCut(*dir, "cut.wav", file("short.wav"), 1);
    test::makeMedia(*dir, "tone.m4a", "-f lavfi -i aevalsrc=0.5*sin(2*PI*1000*t):s=48000:d=1 -c:a aac");
    test::makeVideo(*dir, "silent.mp4", 64, 48, 1);
  }
  static void TearDownTestSuite() { dir.reset(); }

  // Needs the directory from SetUpTestSuite, so call it inside test bodies and not from static
  // initialisers.
  static std::string file(const char* name) { return dir->file(name); }

  static inline std::unique_ptr<TempDir> dir;
};

TEST_F(ExportAudioTest, DecodesItems) {
  // The key "x" is unknown and must be ignored, not refused.
  ExportAudioItem full = ExportAudioItem::decode(decode::parse(
      R"({"path":"a.m4a","fileMs":1.5,"durationMs":2,"atMs":3,"volume":0.5,"fadeInMs":4,"fadeOutMs":5,"x":1})"));
  EXPECT_EQ(full.path, "a.m4a");
  EXPECT_EQ(full.fileMs, 1.5);
  EXPECT_EQ(full.durationMs, 2);
  EXPECT_EQ(full.atMs, 3);
  EXPECT_EQ(full.volume, 0.5);
  EXPECT_EQ(full.fadeInMs, 4);
  EXPECT_EQ(full.fadeOutMs, 5);
  // Fades are optional in two ways: fadeInMs is null and fadeOutMs is absent, and both decode to
  // no value.
  ExportAudioItem plain = ExportAudioItem::decode(
      decode::parse(R"({"path":"a","fileMs":0,"durationMs":1,"atMs":0,"volume":1,"fadeInMs":null})"));
  EXPECT_EQ(plain.fadeInMs, std::nullopt);
  EXPECT_EQ(plain.fadeOutMs, std::nullopt);

  const struct {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"fileMs":0,"durationMs":1,"atMs":0,"volume":1})", "key \"path\" is missing"},
      {R"({"path":"a","fileMs":0,"durationMs":1,"atMs":0})", "key \"volume\" is missing"},
      {R"({"path":"a","fileMs":"0","durationMs":1,"atMs":0,"volume":1})", "\"fileMs\" is not a number"},
      {R"({"path":"a","fileMs":0,"durationMs":1,"atMs":0,"volume":1,"fadeOutMs":true})",
       "\"fadeOutMs\" is not a number"},
      {R"([1])", "an audio item is not an object"},
  };
  for (const auto& c : bad) {
    try {
      ExportAudioItem::decode(decode::parse(c.json));
      // Does not end the test, so the remaining inputs are still tried.
      ADD_FAILURE() << c.json << " decoded";
    } catch (const DecodeError& error) {
      EXPECT_STREQ(error.what(), c.error) << c.json;
    }
  }
}

TEST_F(ExportAudioTest, MixesClipsSampleBySample) {
  using Stereo = std::pair<float, float>;
  const struct {
    const char* name;
    std::vector<ExportAudioItem> items;
    // In seconds, unlike the items. Most cases give more than their clips need, and the mix ends
    // with the last clip; only the last case is cut by it.
    double duration;
    int64_t frames;
    std::function<Stereo(int64_t)> expected;  // the sample at a frame
  } cases[] = {
      // 20.01 ms is frame 960.48: the clip starts at frame 960. A mono file plays at full level on both.
      {"placed at atMs",
       {item(file("half.wav"), 20.01, 100)},
       10,
       960 + 4800,
       [](int64_t f) {
         return f < 960 ? Stereo{0, 0} : Stereo{0.5f, 0.5f};
       }},
      {"volume scales",
       {item(file("pair.wav"), 0, 100, 0.5)},
       10,
       4800,
       [](int64_t) {
         return Stereo{0.125f, -0.25f};
       }},
      {"two clips summed",
       {item(file("half.wav"), 0, 100), item(file("pair.wav"), 50, 100)},
       10,
       7200,
       [](int64_t f) {
         // The first clip covers frames 0 to 4800 and the second 2400 to 7200, so both sound
         // between 2400 and 4800.
         float half = f < 4800 ? 0.5f : 0.0f;
         return f < 2400 ? Stereo{half, half} : Stereo{half + 0.25f, half - 0.5f};
       }},
      // Gain 2: the clips mix at 0.25 and 1, the sum is doubled and clipped.
      {"gain lifts and clips",
       {item(file("half.wav"), 0, 100, 0.5), item(file("pair.wav"), 50, 100, 2),
        item(file("loud.wav"), 150, 50, 2)},
       10,
       9600,
       [](int64_t f) {
         if (f < 2400) return Stereo{0.25f, 0.25f};
         // Divided by the gain, the volumes 0.5 and 2 become 0.25 and 1. Left is 0.5 * 0.25 + 0.25
         // * 1 = 0.375, doubled 0.75; right is 0.125 - 0.5 = -0.375, doubled -0.75.
         if (f < 4800) return Stereo{0.75f, -0.75f};
         if (f < 7200) return Stereo{0.5f, -1.0f};
         // 0.75 at volume 2 would be 1.5, so both channels stop at full scale.
         return Stereo{1.0f, -1.0f};
       }},
      // The fade-in of 800 ms is cut to half the clip; the fade-out takes the last 300 ms.
      {"fades",
       {item(file("half.wav"), 0, 1000, 1, 0, 800, 300)},
       10,
       48000,
       [](int64_t f) {
         // The clip has 48000 frames. Half of it, 24000, is the longest fade-in; the fade-out of
         // 300 ms is 14400 frames and starts at 33600. Frames 12000 and 40800 are both at half
         // level, 0.25.
         float v = f < 24000   ? 0.5f * float(f) / 24000
                   : f < 33600 ? 0.5f
                               : 0.5f * (1 - float(f - 33600) / 14400);
         return Stereo{v, v};
       }},
      // short.wav ends after 1 s: the second half of the clip is silence, and the mix still lasts.
      {"range past the end of the file",
       {item(file("short.wav"), 0, 1000, 1, 500)},
       10,
       48000,
       [](int64_t f) {
         return f < 24000 ? Stereo{0.5f, 0.5f} : Stereo{0, 0};
       }},
      // Its last frame cut short: 47999 frames are mixed, the rest is silence.
      {"a file cut inside a sample frame",
       {item(file("cut.wav"), 0, 1100)},
       10,
       52800,
       [](int64_t f) {
         return f < 47999 ? Stereo{0.5f, 0.5f} : Stereo{0, 0};
       }},
      {"range inside the file",
       {item(file("ramp.wav"), 100, 100, 1, 250)},
       10,
       9600,
       [](int64_t f) {
         // 250 ms into the file is frame 12000 and 100 ms into the mix is frame 4800, so the first
         // sound heard is 0.25.
         float t = f < 4800 ? 0.0f : float(12000 + f - 4800) / 48000;
         return Stereo{t, t};
       }},
      {"clips of one file back to back",
       {item(file("ramp.wav"), 0, 500, 1, 0), item(file("ramp.wav"), 500, 200, 1, 1000)},
       10,
       33600,
       [](int64_t f) {
         // The second clip starts at file frame 48000, so the value jumps from just under 0.5 to
         // 1. Reading on from where the first clip stopped would give 0.5 instead.
         float t = float(f < 24000 ? f : 48000 + f - 24000) / 48000;
         return Stereo{t, t};
       }},
      {"cut at the video's end",
       {item(file("half.wav"), 0, 1000)},
       0.25,
       12000,
       [](int64_t) {
         return Stereo{0.5f, 0.5f};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<AudioMixFeeder> feeder = AudioMixFeeder::make(c.items, c.duration);
    ASSERT_NE(feeder, nullptr);
    std::vector<float> mix = mixAll(*feeder);
    // Fatal, because the loop below indexes the mix by the expected length.
    ASSERT_EQ(static_cast<int64_t>(mix.size()), c.frames * 2);
    for (int64_t f = 0; f < c.frames; ++f) {
      auto [left, right] = c.expected(f);
      ASSERT_NEAR(mix[2 * f], left, 1e-5) << "frame " << f;
      ASSERT_NEAR(mix[2 * f + 1], right, 1e-5) << "frame " << f;
    }
  }
}

TEST_F(ExportAudioTest, LaysClipsOutOnLanes) {
  const std::string a = file("ramp.wav");
  const std::string b = file("half.wav");
  const struct {
    const char* name;
    std::vector<ExportAudioItem> items;
    // A segment reads as start in the mix, start in the file and length, all in frames. In the
    // first case 5000 ms gives 240,000 and fileMs 300 gives 14,400; the items are listed late one
    // first, yet the lane is in time order. In the overlap case 4999.6 ms would be frame 239,980,
    // but the clip moves to 240,000 and keeps its full length.
    std::vector<std::vector<Segment>> lanes;
  } cases[] = {
      {"back to back share a lane",
       {item(a, 5000, 1000, 1, 300), item(a, 0, 5000)},
       {{{0, 0, 240'000}, {240'000, 14'400, 48'000}}}},
      {"a small gap becomes silence on the lane",
       {item(a, 0, 5000), item(a, 5000.4, 1000)},
       {{{0, 0, 240'000}, {240'019, 0, 48'000}}}},
      {"a small overlap is placed at the lane's end",
       {item(a, 0, 5000), item(a, 4999.6, 1000)},
       {{{0, 0, 240'000}, {240'000, 0, 48'000}}}},
      {"a later clip shares the lane after a gap",
       {item(a, 0, 1000), item(a, 3000, 10)},
       {{{0, 0, 48'000}, {144'000, 0, 480}}}},
      {"a fade-in needs a clear gap",
       {item(a, 0, 5000), item(a, 5000, 1000, 1, 0, 300)},
       {{{0, 0, 240'000}}, {{240'000, 0, 48'000}}}},
      {"a fade-in after a gap shares the lane",
       {item(a, 0, 1000), item(a, 2000, 1000, 1, 0, 300)},
       {{{0, 0, 48'000}, {96'000, 0, 48'000}}}},
      {"overlapping clips of one file",
       {item(a, 0, 1000), item(a, 500, 1000)},
       {{{0, 0, 48'000}}, {{24'000, 0, 48'000}}}},
      {"other files take other lanes",
       {item(a, 0, 1000), item(b, 0, 1000), item(b, 1000, 10)},
       {{{0, 0, 48'000}}, {{0, 0, 48'000}, {48'000, 0, 480}}}},
      {"clips without length are skipped",
       {item(a, 0, 0), item(a, 10, -5), item(a, 20, 10)},
       {{{960, 0, 480}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 60 seconds lie beyond the last clip of each case, so no segment is shortened by the end of
    // the video.
    std::unique_ptr<AudioMixFeeder> feeder = AudioMixFeeder::make(c.items, 60);
    ASSERT_NE(feeder, nullptr);
    std::vector<std::vector<Segment>> lanes;
    for (const AudioMixFeeder::Lane& lane : feeder->lanes()) lanes.push_back(lane.segments);
    EXPECT_EQ(lanes, c.lanes);
  }
}

TEST_F(ExportAudioTest, GainIsTheLargestVolumeOfTheList) {
  const std::string a = file("half.wav");
  const struct {
    std::vector<ExportAudioItem> items;
    float gain;
  } cases[] = {
      {{item(a, 0, 10, 0.5), item(a, 10, 10, 2)}, 2},
      {{item(a, 0, 10, 0.5), item(a, 10, 10, 0.8)}, 1},
      {{item(a, 0, 10, 1.5), item(a, 10, 0, 3)}, 3},  // a skipped clip counts
  };
  // The gain never falls below 1 here: volumes of 0.5 and 0.8 leave it at 1, so quiet lists are
  // not scaled. The result of make is used unchecked, which holds because each list has a clip
  // with sound.
  for (const auto& c : cases) EXPECT_EQ(AudioMixFeeder::make(c.items, 1)->gain(), c.gain);
}

TEST_F(ExportAudioTest, GivesNoFeederWithoutSound) {
  EXPECT_EQ(AudioMixFeeder::make({}, 1), nullptr);
  // Files that open but carry no sound give no feeder either, however many clips use them.
  EXPECT_EQ(AudioMixFeeder::make({item(file("silent.mp4"), 0, 500), item(file("silent.mp4"), 600, 500)}, 1),
            nullptr);
  // A clip without length is never opened.
  EXPECT_EQ(AudioMixFeeder::make({item(file("nope.wav"), 0, 0)}, 1), nullptr);
}

TEST_F(ExportAudioTest, FailsOnAMissingFile) {
  try {
    // One good clip does not rescue the list: make fails as a whole. The message names the file
    // without its directory.
    AudioMixFeeder::make({item(file("half.wav"), 0, 100), item(file("nope.wav"), 50, 100)}, 1);
    FAIL() << "no failure";
  } catch (const ExportFailure& failure) {
    EXPECT_EQ(failure.message(), "Cannot read media from nope.wav: No such file or directory");
  }
}

TEST_F(ExportAudioTest, PumpsTheMixIntoAWriter) {
  std::string path = dir->file("mix.m4a");
  platform::MediaWriterSettings settings;
  settings.path = path;
  settings.container = "ipod";
  // Taken from the feeder, so that the writer's audio track fits the chunks it will be given.
  settings.audio = AudioMixFeeder::inputSettings();
  std::unique_ptr<platform::MediaWriter> writer = platform::openMediaWriter(settings);
  writer->startSession(0);

  // The tone at half volume from 250 ms to 750 ms; the video lasts 1 s.
  auto feeder = AudioMixFeeder::make({item(file("tone.m4a"), 250, 500, 0.5)}, 1);
  ASSERT_NE(feeder, nullptr);
  feeder->start(*writer);
  // The feeder has to finish before the writer does, since it is still appending sound until then.
  feeder->finish();
  // The end of the session in nanoseconds, 1 s, later than the tone's own end at 750 ms.
  writer->finish(1'000'000'000);

  MediaInfo written = MediaInfo::read(path);
  ASSERT_TRUE(written.audio);
  EXPECT_EQ(written.audio->sampleRate, 48000);
  EXPECT_EQ(written.audio->channels, 2);
  platform::AudioDecoder decoder(path);
  std::vector<float> sound(2 * 48'000);
  decoder.read(0, sound);
  for (int channel : {0, 1}) {
    // The tone fills frames 12,000 to 36,000. The windows keep 500 to 1000 frames away from those
    // edges, because AAC smears sound a little around them.
    EXPECT_LT(rms(sound, channel, 0, 11'500), 0.01);
    // Amplitude 0.5 at volume 0.5 is 0.25, and a sine's root mean square is its amplitude over the
    // root of two, about 0.177.
    EXPECT_NEAR(rms(sound, channel, 13'000, 35'000), 0.25 / std::sqrt(2.0), 0.01);
    EXPECT_LT(rms(sound, channel, 37'000, 48'000), 0.01);
  }
}

// Refuses every sample, as a writer that failed does.
class RefusingWriter : public platform::MediaWriter {
 public:
  void startSession(int64_t) override {}
  bool readyForMoreVideo() const override { return false; }
  bool appendVideo(platform::VideoFrame) override { return false; }
  // Never ready and already failed: a feeder that only waited for readiness would hang here.
  bool readyForMoreAudio() const override { return false; }
  bool appendAudio(platform::AudioChunk) override { return false; }
  void finish(std::optional<int64_t>) override {}
  void cancel() override {}
  // This text does not appear in the failure expected below, which has a message of its own.
  std::optional<std::string> failure() const override { return "full"; }
};

TEST_F(ExportAudioTest, ReportsAWriterThatTakesNoMore) {
  // Declared before the feeder, so it is destroyed after it.
  RefusingWriter writer;
  auto feeder = AudioMixFeeder::make({item(file("half.wav"), 0, 100)}, 1);
  // Starting does not report the refusal; it comes out of finish().
  feeder->start(writer);
  try {
    feeder->finish();
    FAIL() << "no failure";
  } catch (const ExportFailure& failure) {
    EXPECT_EQ(failure.message(), "Cannot write audio");
  }
  // After the failure the feeder cannot be started again, even with the same writer.
  EXPECT_THROW(feeder->start(writer), ExportFailure);
}

}  // namespace
}  // namespace muvra
