/*
 * Plays a scripted sound in real time from a thread of its own, and makes such captures through a
 * factory. play() sleeps until a chunk is due and passes its frame range to deliver(), which fills
 * in samples and times and calls the handler. stop() records the end time, wakes the thread, and
 * joins it once the remaining frames are out. The counters in the shared activity outlive the
 * capture, so a test can read them afterwards.
 */
#include "support/FakeAudioCapture.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "platform/HostClock.hpp"

namespace muvra::test {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

int64_t nsOf(int64_t frames) { return frames * kSecond / platform::AudioCapture::sampleRate; }

}  // namespace

FakeAudioCapture::FakeAudioCapture(Script script, std::shared_ptr<FakeAudioActivity> activity)
    : script_(std::move(script)), activity_(std::move(activity)) {
  // With a chunk of zero frames play() would never advance.
  script_.chunkFrames = std::max<int64_t>(1, script_.chunkFrames);
}

FakeAudioCapture::~FakeAudioCapture() { stop(); }

void FakeAudioCapture::start(ChunkHandler handler) {
  std::lock_guard lock(mutex_);
  // Every attempt counts, so a start that throws the scripted failure also uses up the one
  // allowed.
  if (activity_->starts++ > 0) throw std::logic_error("an audio capture starts only once");
  if (script_.failure) throw std::runtime_error(*script_.failure);
  handler_ = std::move(handler);
  startNs_ = platform::hostTimeNs();
  activity_->running = true;
  thread_ = std::thread([this] { play(); });
}

void FakeAudioCapture::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable() || stopNs_) return;
    stopNs_ = platform::hostTimeNs();
  }
  // The mutex is released by now because play() must take it again to wake up; joining while
  // holding it would deadlock.
  wake_.notify_all();
  thread_.join();
  activity_->running = false;
}

void FakeAudioCapture::play() {
  int64_t played = 0;
  for (;;) {
    int64_t next = played + script_.chunkFrames;
    std::unique_lock lock(mutex_);
    // Due times count from the start, not from the previous chunk, so delays do not add up. After
    // a slow handler the wait is zero or negative, and the thread catches up without sleeping.
    auto due = std::chrono::nanoseconds(startNs_ + nsOf(next) - platform::hostTimeNs());
    if (!wake_.wait_for(lock, due, [this] { return stopNs_.has_value(); })) {
      lock.unlock();
      deliver(played, next);
      played = next;
      continue;
    }
    // A stop 25 ms after the start gives 25,000,000 * 48000 / 1e9 = 1200 frames. If two chunks of
    // 480 have been played, the loop below hands out one last chunk, frames 960 to 1200.
    int64_t last = (*stopNs_ - startNs_) * platform::AudioCapture::sampleRate / kSecond;
    lock.unlock();
    for (int64_t from = played; from < last; from += script_.chunkFrames) {
      deliver(from, std::min(last, from + script_.chunkFrames));
    }
    return;
  }
}

void FakeAudioCapture::deliver(int64_t fromFrame, int64_t toFrame) {
  platform::AudioChunk chunk;
  chunk.timing.ptsNs = startNs_ + nsOf(fromFrame);
  // The difference of two rounded times, so that each chunk ends exactly where the next begins
  // even when a frame count is no whole number of nanoseconds.
  chunk.timing.durationNs = startNs_ + nsOf(toFrame) - chunk.timing.ptsNs;
  const int channels = script_.channels;
  chunk.channels = channels;
  chunk.samples.assign(static_cast<size_t>((toFrame - fromFrame) * channels), 0.0f);
  // Counts whole frames only; from there on the samples keep the zeros assigned above.
  auto soundFrames = static_cast<int64_t>(script_.sound.size()) / channels;
  for (int64_t frame = fromFrame; frame < std::min(toFrame, soundFrames); ++frame) {
    for (int channel = 0; channel < channels; ++channel) {
      chunk.samples[static_cast<size_t>((frame - fromFrame) * channels + channel)] =
          script_.sound[static_cast<size_t>(frame * channels + channel)];
    }
  }
  ++activity_->chunks;
  handler_(std::move(chunk));
}

std::unique_ptr<platform::AudioCapture> FakeAudioCaptureFactory::systemAudio() {
  return make(systemAudioScript, "system");
}

std::unique_ptr<platform::AudioCapture> FakeAudioCaptureFactory::microphone(const std::string& sourceName) {
  return make(microphoneScript, sourceName);
}

std::unique_ptr<platform::AudioCapture> FakeAudioCaptureFactory::make(const FakeAudioCapture::Script& script,
                                                                      std::string source) {
  auto activity = std::make_shared<FakeAudioActivity>();
  activity->source = std::move(source);
  std::lock_guard lock(mutex_);
  made_.push_back(activity);
  return std::make_unique<FakeAudioCapture>(script, std::move(activity));
}

std::vector<std::shared_ptr<FakeAudioActivity>> FakeAudioCaptureFactory::made() const {
  std::lock_guard lock(mutex_);
  return made_;
}

}  // namespace muvra::test
