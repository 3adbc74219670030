/*
 * Reads the packets of a file's first video stream and decodes them in separate decoder sessions.
 * The reader keeps a list of codec parameters, adding an entry when the set-up data changes, and
 * stamps each packet with the index current when it was read. A decoder is opened for one such
 * index and accepts() compares it, so a caller can tell when a packet needs another session.
 * Packets own their data, so they may be decoded long after they were read. After the last
 * decode() of a run, finish() hands out the pictures the decoder still holds.
 */
#include "platform/VideoPackets.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/media/AvError.hpp"
#include "platform/media/AvHandles.hpp"
#include "platform/media/DecodedPicture.hpp"
#include "platform/media/MediaStreams.hpp"

namespace muvra::platform {

namespace {

struct ParametersDeleter {
  void operator()(AVCodecParameters* parameters) const noexcept { avcodec_parameters_free(&parameters); }
};
using Parameters = std::shared_ptr<AVCodecParameters>;

// The deleter is attached before the copy, so an exception from the check below still frees the
// allocation.
Parameters copyParameters(const AVCodecParameters& source) {
  Parameters copy(avCheckNotNull(avcodec_parameters_alloc()), ParametersDeleter{});
  avCheck(avcodec_parameters_copy(copy.get(), &source));
  return copy;
}

const AVPacket& packetOf(const VideoPacket& packet) {
  return *static_cast<const AVPacket*>(packet.data.get());
}

class FfmpegVideoPacketDecoder final : public VideoPacketDecoder {
 public:
  FfmpegVideoPacketDecoder(const AVCodecParameters& parameters, AVRational timeBase, int format)
      : format_(format),
        timeBase_(timeBase),
        frame_(allocFrame()),
        converter_(std::make_shared<FrameConverter>()) {
    initLibav();
    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    if (codec == nullptr)
      throw VideoDecodeError(AVERROR_DECODER_NOT_FOUND, averror(AVERROR_DECODER_NOT_FOUND));
    AVCodecContext* raw = avcodec_alloc_context3(codec);
    if (raw == nullptr) throw VideoDecodeError(AVERROR(ENOMEM), averror(AVERROR(ENOMEM)));
    // Owned from here on, so that a throwing check() below frees the context.
    codec_.reset(raw);
    check(avcodec_parameters_to_context(raw, &parameters));
    raw->pkt_timebase = timeBase;
    // Sessions run side by side, one group of pictures each.
    raw->thread_count = 1;
    check(avcodec_open2(raw, codec, nullptr));
  }

  bool accepts(const VideoPacket& packet) const override { return packet.format == format_; }

  // Takes out every ready picture after each packet, so the decoder has room for the next one; a
  // packet may give no picture or several.
  void decode(const VideoPacket& packet, const Output& out) override {
    const int sent = avcodec_send_packet(codec_.get(), &packetOf(packet));
    // Damaged data is passed over, and pictures already finished are still collected.
    if (sent < 0 && sent != AVERROR_INVALIDDATA) check(sent);
    receive(out);
  }

  void finish(const Output& out) override {
    // A decoder that reorders nothing holds nothing back, and a key frame restarts it as it is. A
    // flush would also free the decoder's tables and pools, which it then allocates and clears again
    // for the next key frame: most of the work of decoding a static screen.
    if (codec_->has_b_frames == 0) return;
    check(avcodec_send_packet(codec_.get(), nullptr));
    receive(out);
    // A drained decoder refuses packets until it is flushed; without this the session could not be
    // used again.
    avcodec_flush_buffers(codec_.get());
  }

 private:
  static void check(int result) {
    if (result < 0) throw VideoDecodeError(result, averror(result));
  }

  void receive(const Output& out) {
    for (;;) {
      const int received = avcodec_receive_frame(codec_.get(), frame_.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      // A picture the decoder could not complete is left out; the caller falls back on others.
      if (received == AVERROR_INVALIDDATA) continue;
      check(received);
      int64_t stamp = frame_->best_effort_timestamp;
      if (stamp == AV_NOPTS_VALUE) stamp = frame_->pts;
      const MediaTime time = stamp == AV_NOPTS_VALUE ? MediaTime{} : toMediaTime(stamp, timeBase_);
      Frame picture = allocFrame();
      // Moves the buffers into a frame of their own and leaves `frame_` blank for the next
      // receive.
      av_frame_move_ref(picture.get(), frame_.get());
      out(makeDecodedPicture(std::move(picture), time, converter_));
    }
  }

  int format_;
  AVRational timeBase_;
  CodecContext codec_;
  Frame frame_;
  std::shared_ptr<FrameConverter> converter_;
};

class FfmpegVideoPacketReader final : public VideoPacketReader {
 public:
  explicit FfmpegVideoPacketReader(const std::string& path) : input_(openInput(path)) {
    stream_ = firstVideoStream(*input_);
    if (stream_ == nullptr) throw std::runtime_error("No video track in " + path);
    formats_.push_back(copyParameters(*stream_->codecpar));
  }

  void start(double ms) override {
    const AVRational base = stream_->time_base;
    // Milliseconds to stream ticks: 1500 ms at a time base of 1/90000 gives 135000. A time that is
    // not finite counts as 0, and the upper limit keeps the cast to int64_t in range.
    double ticks = std::isfinite(ms) ? ms / 1000 * base.den / base.num : 0;
    ticks = std::clamp(ticks, 0.0, 9e18);
    const auto target = static_cast<int64_t>(std::floor(ticks));
    const InputStep step(*input_);
    // With `target` as the upper bound too, the seek asks for a point at or before it, so that
    // decoding can start ahead of the wanted picture; only if that fails may it land later.
    if (avformat_seek_file(input_.get(), stream_->index, INT64_MIN, target, target, 0) < 0)
      avCheck(avformat_seek_file(input_.get(), stream_->index, INT64_MIN, target, INT64_MAX, 0));
  }

  std::optional<VideoPacket> next() override {
    for (;;) {
      Packet packet = allocPacket();
      const int read = [&] {
        const InputStep step(*input_);
        return av_read_frame(input_.get(), packet.get());
      }();
      if (read == AVERROR_EOF) return std::nullopt;
      avCheck(read);
      if (packet->stream_index != stream_->index) continue;
      // Must come before `out.format` is set, as a packet with new set-up data belongs to the
      // format it starts.
      noteFormat(*packet);
      VideoPacket out;
      // Computed as a picture's time in milliseconds is, so that a sample and its picture agree.
      const MediaTime time = toMediaTime(packet->pts, stream_->time_base);
      out.ms = packet->pts == AV_NOPTS_VALUE || time.timescale <= 0
                   ? std::numeric_limits<double>::quiet_NaN()
                   : double(time.value) * 1000 / time.timescale;
      out.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      out.size = static_cast<std::size_t>(std::max(0, packet->size));
      out.format = int(formats_.size()) - 1;
      // Copies of the VideoPacket share this one AVPacket, which is freed with the last of them.
      out.data = std::shared_ptr<const void>(packet.release(), [](const void* p) {
        auto* owned = static_cast<AVPacket*>(const_cast<void*>(p));
        av_packet_free(&owned);
      });
      return out;
    }
  }

  std::unique_ptr<VideoPacketDecoder> makeDecoder(const VideoPacket& packet) override {
    const int format = std::clamp(packet.format, 0, int(formats_.size()) - 1);
    return std::make_unique<FfmpegVideoPacketDecoder>(*formats_[format], stream_->time_base, format);
  }

 private:
  // A sample that brings set-up data unlike the current one starts a new format.
  void noteFormat(const AVPacket& packet) {
    std::size_t size = 0;
    const uint8_t* extradata = av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, &size);
    if (extradata == nullptr) return;
    const AVCodecParameters& current = *formats_.back();
    if (current.extradata_size == int(size) && std::memcmp(current.extradata, extradata, size) == 0) return;
    // Only the set-up data is replaced; the codec and the rest carry over. Earlier entries stay,
    // as packets already read refer to them by index.
    Parameters changed = copyParameters(current);
    av_freep(&changed->extradata);
    changed->extradata_size = 0;
    // Libavcodec's bit readers may run past the end of the data, hence the zeroed padding, which
    // `extradata_size` leaves out.
    changed->extradata =
        static_cast<uint8_t*>(avCheckNotNull(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE)));
    std::memcpy(changed->extradata, extradata, size);
    changed->extradata_size = int(size);
    formats_.push_back(std::move(changed));
  }

  InputFormat input_;
  const AVStream* stream_ = nullptr;
  std::vector<Parameters> formats_;
};

}  // namespace

std::unique_ptr<VideoPacketReader> openVideoPacketReader(const std::string& path) {
  return std::make_unique<FfmpegVideoPacketReader>(path);
}

}  // namespace muvra::platform
