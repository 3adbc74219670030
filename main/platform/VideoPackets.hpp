#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/VideoPicture.hpp"

// The compressed samples of a file's first video track (never cover art), and decoders that turn
// chosen samples into pictures: for readers that decode only some of the frames they read.
namespace muvra::platform {

// One compressed sample. Cheap to copy: the bytes are shared.
struct VideoPacket {
  // Presentation time in milliseconds, value × 1000 / timescale of its media time as the pictures
  // carry it; NaN when the sample has none.
  double ms = 0;
  bool key = false;
  std::size_t size = 0;
  // Which format description the sample belongs to: 0 for the track's own, higher when a sample brings
  // new codec set-up data.
  int format = 0;
  std::shared_ptr<const void> data;  // the reader's own handle to the bytes
};

// A decoder that refuses a call: `status` is the codec library's error code.
class VideoDecodeError : public std::runtime_error {
 public:
  VideoDecodeError(int status, const std::string& reason) : std::runtime_error(reason), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// One decoding session of a reader's format. Pictures come out in presentation order, each with the
// time of its sample; damaged data is concealed as players do. Used by one thread at a time; sessions
// of one reader may run on different threads at once.
class VideoPacketDecoder {
 public:
  using Output = std::function<void(const VideoPicture&)>;
  virtual ~VideoPacketDecoder() = default;

  // Whether the sample is of the format this session was made for.
  virtual bool accepts(const VideoPacket& packet) const = 0;
  // Decodes one sample; the pictures it completes go to `out`. Throws VideoDecodeError.
  virtual void decode(const VideoPacket& packet, const Output& out) = 0;
  // Hands out the pictures still held back and makes the session ready for a new key frame.
  virtual void finish(const Output& out) = 0;
};

// Contract: used by one thread at a time (its decoders may live on others, and outlive it). Errors are
// std::runtime_error with a readable reason (libav's).
class VideoPacketReader {
 public:
  virtual ~VideoPacketReader() = default;

  // Starts reading at the key frame at or before `ms` (the first key frame for earlier times).
  virtual void start(double ms) = 0;
  // The next sample in decoding order; nothing at the end.
  virtual std::optional<VideoPacket> next() = 0;

  // A decoding session for the format of `packet`, whose pictures are those a full decode of the file
  // shows. Throws VideoDecodeError.
  virtual std::unique_ptr<VideoPacketDecoder> makeDecoder(const VideoPacket& packet) = 0;
};

// Opens a file for its first video track. Throws std::runtime_error: libav's reason, or "No video track
// in <path>".
std::unique_ptr<VideoPacketReader> openVideoPacketReader(const std::string& path);

}  // namespace muvra::platform
