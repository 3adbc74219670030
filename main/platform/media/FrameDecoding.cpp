#include "platform/media/FrameDecoding.hpp"

#include "platform/media/AvError.hpp"
#include "platform/media/AvHandles.hpp"

namespace muvra::platform {

bool decodeNextFrame(AVFormatContext& input, int streamIndex, AVCodecContext& decoder, AVPacket& packet,
                     AVFrame& frame, bool& draining, std::string_view decodeFailed,
                     std::string_view readFailed) {
  // A decoder that keeps refusing its own remains without asking for more would never reach its end.
  constexpr int kMostDamaged = 16;
  int damaged = 0;
  for (;;) {
    const int received = avcodec_receive_frame(&decoder, &frame);
    if (received >= 0) return true;
    if (received == AVERROR_EOF) return false;
    // An audio packet that holds more than one frame has its rest decoded here: a damaged rest (such
    // as the partial sample frame at the end of a cut WAV file) is left out like a damaged packet.
    // Video decoders report a damaged picture here, which ends the reading.
    if (received == AVERROR_INVALIDDATA && decoder.codec_type == AVMEDIA_TYPE_AUDIO) {
      if (++damaged < kMostDamaged) continue;
      if (draining) return false;
    }
    if (received != AVERROR(EAGAIN)) avCheck(received, decodeFailed);
    if (draining) return false;
    const int read = [&] {
      const InputStep step(input);
      return av_read_frame(&input, &packet);
    }();
    damaged = 0;
    if (read == AVERROR_EOF) {
      draining = true;
      avCheck(avcodec_send_packet(&decoder, nullptr), decodeFailed);
      continue;
    }
    avCheck(read, readFailed);
    const int sent = packet.stream_index == streamIndex ? avcodec_send_packet(&decoder, &packet) : 0;
    av_packet_unref(&packet);
    if (sent != AVERROR_INVALIDDATA) avCheck(sent, decodeFailed);
  }
}

}  // namespace muvra::platform
