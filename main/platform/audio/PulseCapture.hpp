#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/AudioCapture.hpp"

namespace muvra::platform {

class PulseConnection;

// Records a PulseAudio source as the AudioCapture contract describes: a float32 48000 Hz record stream
// with the source's channels and small fragments, on a connection (and thus a thread) of its own, laid
// onto the host clock by an AudioTimeline that a timer keeps going while the source delivers nothing.
// The capture of the system's sound takes the stream kept ready by prepareSystemAudio() or by the
// capture before it, and keeps it ready for the next one when it stops. No stream keeps the device
// from suspending while nothing plays.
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

  struct Session;
  // A record stream on a connection of its own; the session lives on the connection's loop and is
  // touched with its lock held.
  struct Kept {
    std::unique_ptr<PulseConnection> connection;
    std::unique_ptr<Session> session;
    ~Kept();
  };
  // Connects and opens a stream of `source` (none: the default output's monitor) that drops what it
  // reads until a capture attaches. Throws std::runtime_error with the reason.
  static std::unique_ptr<Kept> open(const std::optional<std::string>& source, uint64_t fragmentUsec,
                                    std::chrono::milliseconds limit);

 private:
  // The stream kept ready for the system's sound, when it still records the default output.
  std::unique_ptr<Kept> takeStandby() const;

  std::optional<std::string> source_;
  std::chrono::milliseconds limit_;
  std::mutex mutex_;  // start and stop
  bool started_ = false;
  std::unique_ptr<Kept> kept_;
};

}  // namespace muvra::platform
