#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/AudioCapture.hpp"

namespace muvra::platform {

class PulseConnection;

// Records a PulseAudio source as the AudioCapture contract describes: a float32 48000 Hz stereo record
// stream with small fragments, on a connection (and thus a thread) of its own, laid onto the host clock
// by an AudioTimeline that a timer keeps going while the source delivers nothing.
//
// The stream never moves: when its source goes away it ends, rather than follow the server to another
// source (a system-audio capture must not turn into a microphone).
class PulseCapture : public AudioCapture {
 public:
  // `source` is a source name; none means the monitor of the server's default sink, looked up at start.
  // `limit` bounds start as a whole: connecting, looking up the sink, opening the stream.
  explicit PulseCapture(std::optional<std::string> source,
                        std::chrono::milliseconds limit = std::chrono::seconds(5));
  ~PulseCapture() override;
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  void start(ChunkHandler handler) override;
  void stop() override;

 private:
  struct Session;

  std::optional<std::string> source_;
  std::chrono::milliseconds limit_;
  std::mutex mutex_;  // start and stop
  bool started_ = false;
  std::unique_ptr<PulseConnection> connection_;
  std::unique_ptr<Session> session_;  // lives on the connection's loop; touched with its lock held
};

}  // namespace muvra::platform
