#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/AudioCapture.hpp"
#include "platform/HostClock.hpp"
#include "platform/audio/PulseCapture.hpp"
#include "support/CapturedAudio.hpp"
#include "support/CapturedOutput.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"
#include "support/TestClient.hpp"

namespace muvra::platform {
namespace {

using namespace std::chrono_literals;
using test::CapturedAudio;
using test::Stretch;

constexpr int64_t kMs = 1'000'000;

// A tone file made by sox: 48000 Hz stereo, half of full scale.
std::string toneFile(const test::TempDir& folder, const std::string& name, int hertz, double seconds) {
  std::string path = folder.file(name);
  auto made = test::runProcess({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", path, "synth",
                                std::to_string(seconds), "sine", std::to_string(hertz), "vol", "0.5"});
  if (made.status != 0) throw std::runtime_error("sox failed: " + made.err);
  return path;
}

// Plays a file into a sink and returns once it has been played.
void play(const std::string& sink, const std::string& path) {
  auto played = test::runProcess({"paplay", "-d", sink, path});
  ASSERT_EQ(played.status, 0) << played.err;
}

bool hasLoudStretch(const std::vector<AudioChunk>& chunks) {
  return !test::loudStretches(test::firstChannel(chunks), 0.1f).empty();
}

// The timeline runs from within start() to within stop(), without a hole, whatever was played.
void expectOneRunOverTheCapture(const std::vector<AudioChunk>& chunks, int64_t beforeStart,
                                int64_t afterStart, int64_t beforeStop, int64_t afterStop) {
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(test::timelineFault(chunks), "");
  int64_t first = chunks.front().timing.ptsNs;
  int64_t end = chunks.back().timing.ptsNs + chunks.back().timing.durationNs;
  EXPECT_GE(first, beforeStart);
  EXPECT_LE(first, afterStart);
  EXPECT_GE(end, beforeStop - 50 * kMs);
  EXPECT_LE(end, afterStop + 50 * kMs);
}

TEST(PulseCaptureDesktopTest, SystemAudioHoldsWhatPlaysBetweenSilence) {
  test::TempDir folder;
  auto click = toneFile(folder, "click.wav", 880, 0.1);
  auto tone = toneFile(folder, "tone.wav", 440, 0.6);

  CapturedAudio captured;
  auto capture = AudioCapture::systemAudio();
  int64_t beforeStart = hostTimeNs();
  capture->start(captured.handler());
  int64_t afterStart = hostTimeNs();

  // A null sink wakes up to its monitor's pace only some time after the monitor opened; a click that
  // comes through shows it is awake, so that the tone after it plays when it is played.
  play("sys_sink", click);
  ASSERT_TRUE(captured.waitFor(hasLoudStretch, 10s));
  ASSERT_TRUE(captured.waitUntilCovered(hostTimeNs() + 200 * kMs, 10s));
  int64_t toneStarted = hostTimeNs();
  play("sys_sink", tone);
  ASSERT_TRUE(captured.waitUntilCovered(hostTimeNs() + 400 * kMs, 10s));
  int64_t beforeStop = hostTimeNs();
  capture->stop();
  int64_t afterStop = hostTimeNs();
  capture->stop();  // a second stop does nothing

  auto chunks = captured.chunks();
  expectOneRunOverTheCapture(chunks, beforeStart, afterStart, beforeStop, afterStop);
  auto sound = test::firstChannel(chunks);
  auto loud = test::loudStretches(sound, 0.1f);
  ASSERT_EQ(loud.size(), 2u);
  EXPECT_NEAR(test::toneFrequency(sound, loud[0]), 880, 15);

  Stretch toneStretch = loud[1];
  EXPECT_NEAR(test::toneFrequency(sound, toneStretch), 440, 10);
  EXPECT_NEAR(test::peak(sound, toneStretch), 0.5, 0.1);
  EXPECT_NEAR(static_cast<double>(toneStretch.end - toneStretch.begin) / 48000, 0.6, 0.03);
  // Played after the moment it was asked for, with the player's own start-up time allowed for. A null
  // sink renders ahead of its clock and its monitor hands that sound out at once, so the sound's bound
  // can lie early by what the sink rendered ahead: seen up to 60 ms when the test desktop had been busy.
  int64_t toneAt = sound.timeOf(toneStretch.begin);
  EXPECT_GE(toneAt, toneStarted - 100 * kMs);
  EXPECT_LE(toneAt, toneStarted + 1000 * kMs);
  // Silence before the click and around the tone, up to the stop.
  EXPECT_LT(test::peak(sound, {0, loud[0].begin}), 0.01f);
  EXPECT_LT(test::peak(sound, {loud[0].end, toneStretch.begin}), 0.01f);
  EXPECT_LT(test::peak(sound, {toneStretch.end, static_cast<int64_t>(sound.samples.size())}), 0.01f);
}

TEST(PulseCaptureDesktopTest, MicrophoneHearsWhatPlaysIntoItsFeed) {
  test::TempDir folder;
  auto tone = toneFile(folder, "tone.wav", 660, 0.5);

  CapturedAudio captured;
  auto capture = AudioCapture::microphone("virtual_mic");
  int64_t beforeStart = hostTimeNs();
  capture->start(captured.handler());
  int64_t afterStart = hostTimeNs();
  play("mic_sink", tone);
  ASSERT_TRUE(captured.waitFor(hasLoudStretch, 10s));
  ASSERT_TRUE(captured.waitUntilCovered(hostTimeNs() + 300 * kMs, 10s));
  int64_t beforeStop = hostTimeNs();
  capture.reset();  // destroying the capture stops it
  int64_t afterStop = hostTimeNs();

  auto chunks = captured.chunks();
  expectOneRunOverTheCapture(chunks, beforeStart, afterStart, beforeStop, afterStop);
  auto sound = test::firstChannel(chunks);
  auto loud = test::loudStretches(sound, 0.1f);
  ASSERT_EQ(loud.size(), 1u);
  EXPECT_NEAR(test::toneFrequency(sound, loud[0]), 660, 10);
  EXPECT_NEAR(static_cast<double>(loud[0].end - loud[0].begin) / 48000, 0.5, 0.03);
}

// Nothing plays at all: the capture is silence from start to stop.
TEST(PulseCaptureDesktopTest, AQuietOutputGivesSilenceFromStartToStop) {
  CapturedAudio captured;
  PulseCapture capture(std::nullopt);
  int64_t beforeStart = hostTimeNs();
  capture.start(captured.handler());
  int64_t afterStart = hostTimeNs();
  ASSERT_TRUE(captured.waitUntilCovered(afterStart + 1000 * kMs, 10s));
  int64_t beforeStop = hostTimeNs();
  capture.stop();
  int64_t afterStop = hostTimeNs();

  auto chunks = captured.chunks();
  expectOneRunOverTheCapture(chunks, beforeStart, afterStart, beforeStop, afterStop);
  auto sound = test::firstChannel(chunks);
  EXPECT_EQ(test::peak(sound, {0, static_cast<int64_t>(sound.samples.size())}), 0.0f);
}

// A source that goes away mid-recording is logged once; the timeline goes on with silence to the stop.
TEST(PulseCaptureDesktopTest, ASourceThatGoesAwayLeavesSilence) {
  auto loaded = test::runProcess(
      {"pactl", "load-module", "module-remap-source", "master=mic_sink.monitor", "source_name=passing_mic"});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  std::string module = loaded.out.substr(0, loaded.out.find('\n'));

  test::CapturedOutput output;
  CapturedAudio captured;
  auto capture = AudioCapture::microphone("passing_mic");
  int64_t beforeStart = hostTimeNs();
  capture->start(captured.handler());
  int64_t afterStart = hostTimeNs();
  ASSERT_TRUE(captured.waitUntilCovered(afterStart + 300 * kMs, 10s));
  ASSERT_EQ(test::runProcess({"pactl", "unload-module", module}).status, 0);
  ASSERT_TRUE(captured.waitUntilCovered(hostTimeNs() + 500 * kMs, 10s));
  int64_t beforeStop = hostTimeNs();
  capture->stop();
  int64_t afterStop = hostTimeNs();

  expectOneRunOverTheCapture(captured.chunks(), beforeStart, afterStart, beforeStop, afterStop);
  EXPECT_EQ(test::splitLines(output.err()),
            std::vector<std::string>{"[recorder] audio capture from \"passing_mic\" ended: Entity killed"});
}

// A microphone of one channel is captured as one channel.
TEST(PulseCaptureDesktopTest, AMonoMicrophoneGivesOneChannel) {
  auto loaded = test::runProcess({"pactl", "load-module", "module-remap-source", "master=mic_sink.monitor",
                                  "source_name=mono_mic", "channels=1", "channel_map=mono"});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  const std::string module = loaded.out.substr(0, loaded.out.find('\n'));
  test::TempDir folder;
  auto tone = toneFile(folder, "tone.wav", 660, 0.3);
  CapturedAudio captured;
  auto capture = AudioCapture::microphone("mono_mic");
  capture->start(captured.handler());
  play("mic_sink", tone);
  EXPECT_TRUE(captured.waitFor(hasLoudStretch, 10s));
  capture->stop();
  test::runProcess({"pactl", "unload-module", module});

  auto chunks = captured.chunks();
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.front().channels, 1);
  EXPECT_EQ(test::timelineFault(chunks), "");
}

// A device renders its sound ahead of what it plays, and a new capture hears only what is rendered
// after it began. The capture of the system's sound is kept open from one recording to the next, so a
// tone that plays all along is heard from the next capture's very start.
TEST(PulseCaptureDesktopTest, SystemAudioIsHeardFromTheStartOfTheNextCapture) {
  test::TempDir folder;
  auto tone = toneFile(folder, "long.wav", 440, 20);
  test::TestClient player({"paplay", "-d", "sys_sink", tone});
  for (int capture = 0; capture < 2; ++capture) {
    CapturedAudio captured;
    auto system = AudioCapture::systemAudio();
    system->start(captured.handler());
    ASSERT_TRUE(captured.waitFor(hasLoudStretch, 10s));
    ASSERT_TRUE(captured.waitUntilCovered(hostTimeNs() + 300 * kMs, 10s));
    system->stop();
    if (capture == 0) continue;
    auto sound = test::firstChannel(captured.chunks());
    auto loud = test::loudStretches(sound, 0.1f);
    ASSERT_FALSE(loud.empty());
    EXPECT_LT(loud.front().begin, 48000 * 50 / 1000) << "the tone is heard from the start";
  }
}

TEST(PulseCaptureDesktopTest, AnUnknownSourceFailsToStart) {
  CapturedAudio captured;
  auto capture = AudioCapture::microphone("no_such_source");
  try {
    capture->start(captured.handler());
    FAIL() << "started";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "no sound source named \"no_such_source\"");
  }
  capture->stop();
  EXPECT_TRUE(captured.chunks().empty());
}

}  // namespace
}  // namespace muvra::platform
