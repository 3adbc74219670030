#pragma once

#include <string>

#include "platform/media/LibAv.hpp"

namespace muvra::platform {

// Hands the encoders' packets to a muxer whose header was written, interleaving the streams.
class PacketMuxer {
 public:
  // `fileName` names the file in error messages.
  PacketMuxer(AVFormatContext& output, std::string fileName)
      : output_(output), fileName_(std::move(fileName)) {}

  // Moves the packet's times from the encoder's time base to the stream's and writes it; the packet
  // is left blank. Throws AvError "Cannot write <file>: <reason>".
  void write(AVPacket& packet, const AVStream& stream, AVRational codecTimeBase);

  const std::string& fileName() const { return fileName_; }

 private:
  AVFormatContext& output_;
  std::string fileName_;
};

}  // namespace muvra::platform
