/*
 * Turns chunks of float sound into AAC packets: the placement decides how much silence or skipping
 * a chunk needs, the resampler brings the result to planar float at the track's rate in the FIFO,
 * and encoder frames are cut from there and their packets passed to the muxer. The resampler, the
 * FIFO and the count of samples sent carry the state between calls. The muxer's stream and the
 * opened encoder exist from construction on. finish comes last, because it ends the encoder's
 * input.
 */
#include "platform/media/AudioEncoder.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "platform/media/AvError.hpp"

namespace muvra::platform {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
// Keeps each resampler call's count within an int and bounds the size of the silence buffer,
// however long a chunk or gap is.
constexpr int64_t kBlockFrames = 8192;
// Sound held back from the encoder, so that finish can still cut what was appended past the end. Kept
// short: what is held back is not in the file yet when a recording ends abruptly.
constexpr int64_t kReserveFrames = AudioEncoder::kSampleRate;
constexpr const char* kConvertFailed = "Cannot convert the sound";
constexpr const char* kEncodeFailed = "Cannot encode the sound";

// Frames at the track's rate from `startNs` to `atNs`, never negative.
int64_t framesUntil(int64_t atNs, int64_t startNs) {
  int64_t span = 0;
  // A difference too large for 64 bits is clamped to the side it lies on. Otherwise 1.5 s after
  // the start gives 72000 frames, and an end before the start gives 0.
  if (__builtin_sub_overflow(atNs, startNs, &span)) return atNs < startNs ? 0 : INT64_MAX;
  return std::max<int64_t>(0,
                           av_rescale_rnd(span, AudioEncoder::kSampleRate, kNsPerSecond, AV_ROUND_NEAR_INF));
}

// Frees the layout on every way out, also when making the resampler throws.
class ChannelLayout {
 public:
  explicit ChannelLayout(int channels) { av_channel_layout_default(&layout_, channels); }
  ~ChannelLayout() { av_channel_layout_uninit(&layout_); }
  ChannelLayout(const ChannelLayout&) = delete;
  ChannelLayout& operator=(const ChannelLayout&) = delete;
  const AVChannelLayout& get() const { return layout_; }

 private:
  AVChannelLayout layout_{};
};

}  // namespace

AudioEncoder::AudioEncoder(AVFormatContext& output, const AudioTrackSettings& settings)
    : settings_(settings), stream_(nullptr) {
  // Checked before the stream is added, so bad settings leave the output as it was. The conversion
  // code below holds just two plane pointers, hence the upper bound.
  if (settings.channels < 1 || settings.channels > 2) {
    throw std::invalid_argument("Invalid channel count " + std::to_string(settings.channels) +
                                " for the sound track");
  }
  if (settings.bitRate <= 0) {
    throw std::invalid_argument("Invalid bit rate " + std::to_string(settings.bitRate) +
                                " for the sound track");
  }
  codec_ = allocEncoder("aac");
  AVCodecContext& codec = *codec_;
  codec.sample_fmt = AV_SAMPLE_FMT_FLTP;
  codec.sample_rate = kSampleRate;
  av_channel_layout_default(&codec.ch_layout, settings.channels);
  codec.bit_rate = settings.bitRate;
  codec.time_base = AVRational{1, kSampleRate};
  // Containers with this flag want the codec's setup data in their header rather than in the
  // packets. The encoder must know before it is opened.
  if ((output.oformat->flags & AVFMT_GLOBALHEADER) != 0) codec.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  avCheck(avcodec_open2(&codec, codec.codec, nullptr), "Cannot open the AAC encoder");

  stream_ = avCheckNotNull(avformat_new_stream(&output, nullptr));
  stream_->time_base = codec.time_base;
  // Copied after opening, which is when the encoder has filled in its setup data and frame_size,
  // used below.
  avCheck(avcodec_parameters_from_context(stream_->codecpar, &codec));
  fifo_ = makeAudioFifo(AV_SAMPLE_FMT_FLTP, settings.channels, codec.frame_size * 4);
  frame_ = allocAudioFrame(AV_SAMPLE_FMT_FLTP, codec.ch_layout, kSampleRate, codec.frame_size);
  packet_ = allocPacket();
  planes_.resize(settings.channels);
}

void AudioEncoder::encode(const AudioChunk& chunk, int64_t startNs, PacketMuxer& muxer) {
  const int64_t frames = chunk.frames();
  if (frames <= 0) return;
  // Made by the first chunk that has frames; startNs is not looked at again in later calls.
  if (!placement_) placement_.emplace(startNs, settings_.toleranceNs);
  if (!resampler_ || chunk.channels != inputChannels_ || chunk.sampleRate != inputRate_) {
    // The old resampler still holds a few delayed samples, which would be lost if it were replaced
    // without being emptied into the FIFO first.
    flushResampler();
    const ChannelLayout layout(chunk.channels);
    resampler_ = makeResampler(layout.get(), AV_SAMPLE_FMT_FLT, chunk.sampleRate, codec_->ch_layout,
                               AV_SAMPLE_FMT_FLTP, kSampleRate);
    inputChannels_ = chunk.channels;
    inputRate_ = chunk.sampleRate;
  }
  // The step counts frames at the chunk's own rate, so silence goes through the resampler like
  // sound: a gap of 0.1 s before a 44100 Hz chunk is 4410 frames here and about 4800 on the track.
  const AudioPlacement::Step step = placement_->place(chunk.timing.ptsNs, frames, chunk.sampleRate);
  convertSilence(step.silenceFrames);
  convert(chunk.samples.data() + step.skipFrames * chunk.channels, frames - step.skipFrames);
  encodeFrames(muxer, std::nullopt, false);
}

void AudioEncoder::finish(std::optional<int64_t> endNs, int64_t startNs, PacketMuxer& muxer) {
  // The resampler's tail has to be in the FIFO before the limit is applied, or the last samples
  // would be missing.
  flushResampler();
  std::optional<int64_t> limit;
  if (endNs) limit = framesUntil(*endNs, startNs);
  encodeFrames(muxer, limit, true);
  // Drops what the limit left behind. The null frame then tells the encoder that no more input
  // follows, so that it gives up its delayed packets.
  av_audio_fifo_reset(fifo_.get());
  avCheck(avcodec_send_frame(codec_.get(), nullptr), kEncodeFailed);
  receivePackets(muxer);
}

void AudioEncoder::convert(const float* samples, int64_t frames) {
  while (frames > 0) {
    const int count = static_cast<int>(std::min(frames, kBlockFrames));
    // An upper bound that includes samples the resampler still holds, so the output always has
    // room for all of them.
    const int capacity = avCheck(swr_get_out_samples(resampler_.get(), count), kConvertFailed);
    for (auto& plane : planes_) plane.resize(std::max<std::size_t>(plane.size(), capacity));
    uint8_t* out[2] = {reinterpret_cast<uint8_t*>(planes_[0].data()),
                       planes_.size() > 1 ? reinterpret_cast<uint8_t*>(planes_[1].data()) : nullptr};
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(samples)};
    storeConverted(avCheck(swr_convert(resampler_.get(), out, capacity, in, count), kConvertFailed));
    samples += static_cast<int64_t>(count) * inputChannels_;
    frames -= count;
  }
}

void AudioEncoder::convertSilence(int64_t frames) {
  if (frames <= 0) return;
  // Resized each time since the channel count may have changed. Nothing writes into it, so it
  // stays zero.
  silence_.resize(static_cast<std::size_t>(kBlockFrames * inputChannels_), 0.0f);
  while (frames > 0) {
    const int64_t count = std::min(frames, kBlockFrames);
    convert(silence_.data(), count);
    frames -= count;
  }
}

void AudioEncoder::flushResampler() {
  if (!resampler_) return;
  // Null input asks for the delayed samples alone; the loop ends once none come out.
  for (;;) {
    const int capacity = avCheck(swr_get_out_samples(resampler_.get(), 0), kConvertFailed);
    if (capacity <= 0) return;
    for (auto& plane : planes_) plane.resize(std::max<std::size_t>(plane.size(), capacity));
    uint8_t* out[2] = {reinterpret_cast<uint8_t*>(planes_[0].data()),
                       planes_.size() > 1 ? reinterpret_cast<uint8_t*>(planes_[1].data()) : nullptr};
    const int got = avCheck(swr_convert(resampler_.get(), out, capacity, nullptr, 0), kConvertFailed);
    if (got <= 0) return;
    storeConverted(got);
  }
}

void AudioEncoder::storeConverted(int frames) {
  if (frames <= 0) return;
  void* data[2] = {planes_[0].data(), planes_.size() > 1 ? planes_[1].data() : nullptr};
  if (av_audio_fifo_write(fifo_.get(), data, frames) < frames) throwAvError(AVERROR(ENOMEM), kConvertFailed);
}

void AudioEncoder::encodeFrames(PacketMuxer& muxer, std::optional<int64_t> limit, bool last) {
  const int frameSize = codec_->frame_size;
  for (;;) {
    int64_t available = av_audio_fifo_size(fifo_.get());
    // The limit counts from the track's start, so frames already sent are taken off. With a limit
    // of 48500 and 48128 sent, 372 frames remain and go out as one short frame.
    if (limit) available = std::min(available, std::max<int64_t>(0, *limit - samplesSent_));
    if (!last) available -= kReserveFrames;
    // Before the end, with 50000 frames buffered and a frame size of 1024, 2000 are free to go:
    // one frame is sent, and the remaining 976 wait for more sound. Only the last pass may send a
    // short frame.
    if (available <= 0 || (available < frameSize && !last)) return;
    const int count = static_cast<int>(std::min<int64_t>(available, frameSize));
    // The encoder may still hold a reference to the buffer of the frame sent before; writing into
    // it would change sound not yet encoded.
    avCheck(av_frame_make_writable(frame_.get()), kEncodeFailed);
    frame_->nb_samples = count;
    if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame_->data), count) < count) {
      throwAvError(AVERROR_BUG, kEncodeFailed);
    }
    frame_->pts = samplesSent_;
    samplesSent_ += count;
    avCheck(avcodec_send_frame(codec_.get(), frame_.get()), kEncodeFailed);
    receivePackets(muxer);
  }
}

void AudioEncoder::receivePackets(PacketMuxer& muxer) {
  for (;;) {
    const int result = avcodec_receive_packet(codec_.get(), packet_.get());
    // Either the encoder wants more input or it is fully drained; neither is a failure.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
    avCheck(result, kEncodeFailed);
    muxer.write(*packet_, *stream_, codec_->time_base);
  }
}

}  // namespace muvra::platform
