#include "platform/media/PacketMuxer.hpp"

#include "platform/media/AvError.hpp"

namespace muvra::platform {

void PacketMuxer::write(AVPacket& packet, const AVStream& stream, AVRational codecTimeBase) {
  av_packet_rescale_ts(&packet, codecTimeBase, stream.time_base);
  packet.stream_index = stream.index;
  // Takes the packet's reference, also when it fails.
  avCheck(av_interleaved_write_frame(&output_, &packet), "Cannot write " + fileName_);
}

}  // namespace muvra::platform
