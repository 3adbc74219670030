#pragma once

#include <string_view>

#include "platform/media/LibAv.hpp"

namespace muvra::platform {

// The next frame of one stream of an input opened by openInput, after FFmpeg's decode examples:
// packets are read (each read one InputStep) and those of the stream sent until the decoder gives a
// frame; a damaged packet (or the damaged rest of an audio packet) is left out, as players do, and the end of
// the input drains the decoder
// (`draining` then turns true). False once the decoder is drained. Failures throw AvError,
// "<decodeFailed>: <reason>" or "<readFailed>: <reason>" when those are named, the reason alone
// otherwise.
bool decodeNextFrame(AVFormatContext& input, int streamIndex, AVCodecContext& decoder, AVPacket& packet,
                     AVFrame& frame, bool& draining, std::string_view decodeFailed = {},
                     std::string_view readFailed = {});

}  // namespace muvra::platform
