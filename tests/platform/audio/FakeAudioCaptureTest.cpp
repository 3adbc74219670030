/*
 * Checks the scripted audio capture through the same entry point as real captures: a fake factory
 * is put in the slot, a microphone is opened by name, and what it delivers is collected and
 * measured. Host clock readings taken around start() and stop() bound the timeline, and the
 * factory's record of what it made shows how the capture was used. A second test covers a start
 * that is scripted to fail.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/HostClock.hpp"
#include "support/CapturedAudio.hpp"
#include "support/FakeAudioCapture.hpp"
#include "support/FakePlatform.hpp"

namespace muvra::test {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kMs = 1'000'000;

// The fake keeps the contract the recorder relies on: its sound from the start, then silence, in one
// unbroken run that ends within stop().
TEST(FakeAudioCaptureTest, PlaysItsSoundThenSilenceUntilStop) {
  auto factory = std::make_shared<FakeAudioCaptureFactory>();
  // Two interleaved channels of 4800 frames, so 9600 floats; at 48000 Hz that is 100 ms, and the
  // first channel must be loud over exactly [0, 4800).
  factory->microphoneScript.sound.assign(2 * 4800, 0.25f);  // 100 ms
  SlotOverride<platform::AudioCaptureFactory> slot(factory);

  CapturedAudio captured;
  auto capture = platform::AudioCapture::microphone("virtual_mic");
  int64_t beforeStart = platform::hostTimeNs();
  capture->start(captured.handler());
  // Waiting for 300 ms of timeline leaves about 200 ms of silence after the sound.
  ASSERT_TRUE(captured.waitUntilCovered(beforeStart + 300 * kMs, 10s));
  int64_t beforeStop = platform::hostTimeNs();
  capture->stop();
  int64_t afterStop = platform::hostTimeNs();
  // A repeated stop() must change nothing.
  capture->stop();

  auto chunks = captured.chunks();
  EXPECT_EQ(timelineFault(chunks), "");
  EXPECT_GE(chunks.front().timing.ptsNs, beforeStart);
  int64_t end = chunks.back().timing.ptsNs + chunks.back().timing.durationNs;
  EXPECT_GE(end, beforeStop - kMs);
  EXPECT_LE(end, afterStop);
  auto sound = firstChannel(chunks);
  auto loud = loudStretches(sound, 0.1f);
  ASSERT_EQ(loud.size(), 1u);
  EXPECT_EQ(loud[0].begin, 0);
  EXPECT_EQ(loud[0].end, 4800);

  auto made = factory->made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->source, "virtual_mic");
  EXPECT_EQ(made[0]->starts, 1);
  EXPECT_FALSE(made[0]->running);
}

TEST(FakeAudioCaptureTest, AScriptedFailureComesFromStart) {
  FakeAudioCapture capture({.sound = {}, .chunkFrames = 480, .failure = "no sound source named \"x\""});
  EXPECT_THROW(capture.start([](platform::AudioChunk) {}), std::runtime_error);
  // Stopping after a failed start must be harmless, and the capture must not count as running.
  capture.stop();
  EXPECT_FALSE(capture.activity()->running);
}

}  // namespace
}  // namespace muvra::test
