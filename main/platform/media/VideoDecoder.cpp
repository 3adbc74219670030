#include "platform/VideoDecoder.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "platform/media/AvError.hpp"
#include "platform/media/AvHandles.hpp"
#include "platform/media/DecodedPicture.hpp"
#include "platform/media/DecoderFramePool.hpp"
#include "platform/media/FrameDecoding.hpp"
#include "platform/media/MediaStreams.hpp"

namespace muvra::platform {

namespace {

// The most pixels a picture of a small video decodes on the caller's thread with.
constexpr std::int64_t kLargestSmall = 1280 * 720;

// After the decode_video example: packets of the one stream in, frames in presentation order out.
// libavcodec's frame threads decode ahead of the caller; the demuxing and the picture handling run on
// the caller's thread.
class FfmpegVideoDecoder final : public VideoDecoder {
 public:
  // `largestOnOneThread`: the most pixels a picture decodes on the caller's thread with (-1: none).
  FfmpegVideoDecoder(const std::string& path, std::int64_t largestOnOneThread)
      : input_(openInput(path)), packet_(allocPacket()), converter_(std::make_shared<FrameConverter>()) {
    stream_ = firstVideoStream(*input_);
    if (stream_ == nullptr) throw std::runtime_error("No video track in " + path);
    const AVCodecParameters& size = *stream_->codecpar;
    const bool oneThread = std::int64_t{size.width} * size.height <= largestOnOneThread;
    codec_ = openDecoder(*stream_, oneThread ? 1 : 0, frames_.get());
  }

  void start(const MediaTime& time) override {
    cancel();
    start_ = compareTimes(time, MediaTime{}) < 0 ? MediaTime{} : time;
    position(start_);
    avcodec_flush_buffers(codec_.get());
    draining_ = false;
    skipping_ = true;
    reading_ = true;
  }

  std::optional<VideoPicture> next() override {
    if (!reading_) return std::nullopt;
    try {
      return advance();
    } catch (...) {
      cancel();
      throw;
    }
  }

  void cancel() override {
    reading_ = false;
    held_.reset();
    queued_.reset();
  }

 private:
  // Places the demuxer on the key frame at or before `time`, or, for a time before the first key frame,
  // on the first one.
  void position(const MediaTime& time) {
    const AVRational base = stream_->time_base;
    const int64_t target =
        time.timescale > 0 ? av_rescale_q_rnd(time.value, AVRational{1, time.timescale}, base,
                                              static_cast<AVRounding>(AV_ROUND_DOWN | AV_ROUND_PASS_MINMAX))
                           : 0;
    const InputStep step(*input_);
    if (avformat_seek_file(input_.get(), stream_->index, INT64_MIN, target, target, 0) >= 0) return;
    const int sought = avformat_seek_file(input_.get(), stream_->index, INT64_MIN, target, INT64_MAX, 0);
    // A file that cannot seek (a cut one without its index) is still read from its start, which is
    // where a demuxer that has read nothing stands; the frames before `time` are skipped anyway.
    if (sought < 0 && !readAny_) return;
    avCheck(sought);
  }

  std::optional<VideoPicture> advance() {
    for (;;) {
      Frame frame = queued_ ? std::move(queued_) : receive();
      if (!frame) {
        reading_ = false;
        // The picture before the start is shown at the start only while its duration lasts.
        if (skipping_ && held_ && shownAt(*held_, start_)) return picture(std::move(held_));
        held_.reset();
        return std::nullopt;
      }
      if (!skipping_) return picture(std::move(frame));
      if (compareTimes(timeOf(*frame), start_) <= 0) {
        held_ = std::move(frame);
        continue;
      }
      skipping_ = false;
      if (!held_) return picture(std::move(frame));
      queued_ = std::move(frame);
      return picture(std::move(held_));
    }
  }

  // The next decoded frame, or null at the end of the stream.
  Frame receive() {
    Frame frame = allocFrame();
    readAny_ = true;
    if (!decodeNextFrame(*input_, stream_->index, *codec_, *packet_, *frame, draining_)) return nullptr;
    lastTime_ = timeOf(*frame);
    return frame;
  }

  MediaTime timeOf(const AVFrame& frame) const {
    int64_t stamp = frame.best_effort_timestamp;
    if (stamp == AV_NOPTS_VALUE) stamp = frame.pts;
    if (stamp == AV_NOPTS_VALUE) return lastTime_;
    return toMediaTime(stamp, stream_->time_base);
  }

  bool shownAt(const AVFrame& frame, const MediaTime& time) const {
    const MediaTime from = timeOf(frame);
    if (compareTimes(from, time) == 0) return true;
    int64_t duration = frame.pkt_duration;
    if (duration <= 0 && stream_->avg_frame_rate.num > 0 && stream_->avg_frame_rate.den > 0) {
      duration = av_rescale_q(1, av_inv_q(stream_->avg_frame_rate), stream_->time_base);
    }
    if (duration <= 0) return false;
    const MediaTime length = toMediaTime(duration, stream_->time_base);
    const MediaTime until{from.value + av_rescale(length.value, from.timescale, length.timescale),
                          from.timescale};
    return compareTimes(until, time) > 0;
  }

  VideoPicture picture(Frame frame) {
    const MediaTime time = timeOf(*frame);
    return makeDecodedPicture(std::move(frame), time, converter_);
  }

  InputFormat input_;
  const AVStream* stream_ = nullptr;
  std::unique_ptr<DecoderFramePool> frames_ = std::make_unique<DecoderFramePool>();  // outlives codec_
  CodecContext codec_;
  Packet packet_;
  std::shared_ptr<FrameConverter> converter_;

  bool reading_ = false;
  bool readAny_ = false;  // the demuxer has moved from the start of the file
  bool draining_ = false;
  bool skipping_ = false;  // still looking for the picture shown at start_
  MediaTime start_;
  Frame held_;    // the latest picture at or before start_, while skipping
  Frame queued_;  // decoded past held_, handed out after it
  MediaTime lastTime_;
};

}  // namespace

std::unique_ptr<VideoDecoder> openVideoDecoder(const std::string& path) {
  return std::make_unique<FfmpegVideoDecoder>(path, -1);
}

std::unique_ptr<VideoDecoder> openSmallVideoDecoder(const std::string& path) {
  return std::make_unique<FfmpegVideoDecoder>(path, kLargestSmall);
}

std::unique_ptr<VideoDecoder> openSerialVideoDecoder(const std::string& path) {
  return std::make_unique<FfmpegVideoDecoder>(path, std::numeric_limits<std::int64_t>::max());
}

}  // namespace muvra::platform
