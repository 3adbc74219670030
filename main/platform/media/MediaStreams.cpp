#include "platform/media/MediaStreams.hpp"

#include <cstring>

namespace muvra::platform {

namespace {

const AVStream* firstStream(const AVFormatContext& format, AVMediaType type, bool video) {
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    const AVStream* stream = format.streams[i];
    if (stream->codecpar->codec_type != type) continue;
    if (video && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) continue;
    // A picture whose size the stream info could not find (a damaged file) cannot be decoded.
    if (video && (stream->codecpar->width <= 0 || stream->codecpar->height <= 0)) continue;
    return stream;
  }
  return nullptr;
}

}  // namespace

const AVStream* firstVideoStream(const AVFormatContext& format) {
  return firstStream(format, AVMEDIA_TYPE_VIDEO, true);
}

const AVStream* firstAudioStream(const AVFormatContext& format) {
  return firstStream(format, AVMEDIA_TYPE_AUDIO, false);
}

AffineTransform displayTransform(const AVStream& stream) {
  size_t size = 0;
  const uint8_t* data = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  int32_t matrix[9];
  if (data == nullptr || size < sizeof matrix) return {};
  std::memcpy(matrix, data, sizeof matrix);
  // Row-major 3x3 with (x, y, 1) as a row vector on the left, the layout of a movie track header:
  // [a b u; c d v; tx ty w], a to ty in 16.16 fixed point. libav copies the header's matrix as it is,
  // so the indexes map one to one.
  auto fixed = [](int32_t value) { return value / 65536.0; };
  return {fixed(matrix[0]), fixed(matrix[1]), fixed(matrix[3]),
          fixed(matrix[4]), fixed(matrix[6]), fixed(matrix[7])};
}

MediaTime toMediaTime(int64_t timestamp, AVRational timeBase) {
  if (timestamp == AV_NOPTS_VALUE || timeBase.num <= 0 || timeBase.den <= 0) return {};
  if (timeBase.num == 1) return {timestamp, timeBase.den};
  return {av_rescale_q(timestamp, timeBase, AVRational{1, timeBase.den}), timeBase.den};
}

MediaTime streamStart(const AVStream& stream) { return toMediaTime(stream.start_time, stream.time_base); }

MediaTime streamDuration(const AVStream& stream, const AVFormatContext& format) {
  if (stream.duration != AV_NOPTS_VALUE && stream.duration >= 0) {
    return toMediaTime(stream.duration, stream.time_base);
  }
  if (format.duration != AV_NOPTS_VALUE && format.duration >= 0) {
    return toMediaTime(av_rescale_q(format.duration, AV_TIME_BASE_Q, stream.time_base), stream.time_base);
  }
  return toMediaTime(0, stream.time_base);
}

}  // namespace muvra::platform
