#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioCapture.hpp"

namespace muvra::test {

// What one fake capture went through, shared with the factory that made it.
struct FakeAudioActivity {
  std::string source;  // "system", or the microphone's source name
  std::atomic<int> starts{0};
  std::atomic<bool> running{false};
  std::atomic<int64_t> chunks{0};
};

// A sound source without a server, keeping the AudioCapture contract: from its start it plays `sound`
// (interleaved float at 48000 Hz, `channels` a frame), then silence, in chunks of `chunkFrames` paced by the
// host clock on a thread of its own; stop() hands out the rest up to the moment it was called. With `failure`
// set, start() throws it as a std::runtime_error.
class FakeAudioCapture : public platform::AudioCapture {
 public:
  struct Script {
    std::vector<float> sound;
    int channels = 2;
    int64_t chunkFrames = 480;
    std::optional<std::string> failure;
  };

  explicit FakeAudioCapture(
      Script script, std::shared_ptr<FakeAudioActivity> activity = std::make_shared<FakeAudioActivity>());
  ~FakeAudioCapture() override;

  void start(ChunkHandler handler) override;
  void stop() override;

  const std::shared_ptr<FakeAudioActivity>& activity() const { return activity_; }

 private:
  void play();
  void deliver(int64_t fromFrame, int64_t toFrame);

  Script script_;
  std::shared_ptr<FakeAudioActivity> activity_;
  ChunkHandler handler_;
  int64_t startNs_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<int64_t> stopNs_;
  std::thread thread_;
};

// Hands out fake captures playing the scripts; keeps the activity of each capture it made.
class FakeAudioCaptureFactory : public platform::AudioCaptureFactory {
 public:
  FakeAudioCapture::Script systemAudioScript;
  FakeAudioCapture::Script microphoneScript;

  std::unique_ptr<platform::AudioCapture> systemAudio() override;
  std::unique_ptr<platform::AudioCapture> microphone(const std::string& sourceName) override;

  std::vector<std::shared_ptr<FakeAudioActivity>> made() const;

 private:
  std::unique_ptr<platform::AudioCapture> make(const FakeAudioCapture::Script& script, std::string source);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeAudioActivity>> made_;
};

}  // namespace muvra::test
