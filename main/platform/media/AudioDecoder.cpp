#include "platform/media/AudioDecoder.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/media/AudioInput.hpp"
#include "platform/media/AvError.hpp"
#include "platform/media/AvHandles.hpp"
#include "platform/media/FrameDecoding.hpp"
#include "platform/media/MediaStreams.hpp"

namespace muvra::platform {

namespace {

constexpr AVRational kFrameTime{1, AudioDecoder::kSampleRate};
// Decoded and thrown away before a seek target: enough for AAC's and MP3's overlapping frames.
constexpr int64_t kPrerollFrames = AudioDecoder::kSampleRate / 5;
// A read this far past the last one decodes on rather than seeking.
constexpr int64_t kForwardFrames = 2 * AudioDecoder::kSampleRate;

AVChannelLayout layoutOf(const AVChannelLayout& layout) {
  AVChannelLayout known{};
  if (layout.order == AV_CHANNEL_ORDER_UNSPEC || layout.order == AV_CHANNEL_ORDER_CUSTOM) {
    av_channel_layout_default(&known, std::max(1, layout.nb_channels));
  } else {
    avCheck(av_channel_layout_copy(&known, &layout));
  }
  return known;
}

}  // namespace

struct AudioDecoder::State {
  std::string path;
  std::string decodeFailed = cannotDecodeAudio(path);
  std::string readFailed = cannotReadAudio(path);
  InputFormat input;
  int streamIndex = -1;
  AVRational timeBase{0, 1};
  int64_t originPts = 0;  // the container's start, in the stream's time base: frame 0 of the timeline
  // Whether a seek lands where its time stamps say. Elsewhere (MP3 seeks by estimated byte positions,
  // off by some hundred samples) a read backwards decodes again from the start.
  bool exactSeeks = false;
  CodecContext decoder;
  Packet packet = allocPacket();
  Frame frame = allocFrame();

  // Mono stays mono here and is doubled on the way out, at full level; swresample's own upmix would
  // lower it.
  int fifoChannels = 2;
  AudioFifo fifo;
  ResampleContext resampler;
  AVChannelLayout resamplerLayout{};
  int resamplerFormat = -1;
  int resamplerRate = 0;
  std::vector<float> scratch;

  bool anchored = false;    // fifoStart is known: a frame was decoded since the last (re)start
  int64_t fifoStart = 0;    // timeline frame of the fifo's first frame
  bool draining = false;    // the demuxer is exhausted and the decoder is being flushed
  bool ended = false;       // nothing more will come
  int64_t position = 0;     // where the next read is expected to start
  bool atFileStart = true;  // nothing decoded since opening

  explicit State(std::string file) : path(std::move(file)) { open(); }
  ~State() { av_channel_layout_uninit(&resamplerLayout); }

  void open() {
    AudioInput opened = openAudioInput(path);
    input = std::move(opened.input);
    const AVStream* stream = opened.stream;
    streamIndex = stream->index;
    timeBase = stream->time_base;
    originPts = input->start_time != AV_NOPTS_VALUE && input->start_time > 0
                    ? av_rescale_q(input->start_time, AV_TIME_BASE_Q, timeBase)
                    : 0;
    decoder = openAudioDecoder(*stream, path);
    exactSeeks = std::string_view(input->iformat->name).find("mov") != std::string_view::npos ||
                 av_get_exact_bits_per_sample(stream->codecpar->codec_id) > 0;
    fifoChannels = stream->codecpar->ch_layout.nb_channels == 1 ? 1 : 2;
    fifo = makeAudioFifo(AV_SAMPLE_FMT_FLT, fifoChannels, 4096);
    restart(0);
    atFileStart = true;
  }

  void restart(int64_t target) {
    av_audio_fifo_reset(fifo.get());
    resampler.reset();
    anchored = false;
    draining = false;
    ended = false;
    position = target;
    atFileStart = false;
  }

  void seek(int64_t target) {
    int64_t from = target - kPrerollFrames;
    if (from > 0 && exactSeeks) {
      int64_t timestamp = av_rescale_q(from, kFrameTime, AV_TIME_BASE_Q);
      if (input->start_time != AV_NOPTS_VALUE && input->start_time > 0) timestamp += input->start_time;
      const int sought = [&] {
        const InputStep step(*input);
        return avformat_seek_file(input.get(), -1, INT64_MIN, timestamp, timestamp, 0);
      }();
      if (sought >= 0) {
        avcodec_flush_buffers(decoder.get());
        restart(target);
        return;
      }
      open();  // the demuxer may be anywhere now
    } else if (!atFileStart) {
      open();  // decode on from the start, which is exact for every format
    }
    position = target;
  }

  void makeResampler(const AVFrame& source) {
    AVChannelLayout layout = layoutOf(source.ch_layout);
    if (resampler && resamplerFormat == source.format && resamplerRate == source.sample_rate &&
        av_channel_layout_compare(&layout, &resamplerLayout) == 0) {
      av_channel_layout_uninit(&layout);
      return;
    }
    AVChannelLayout out{};
    av_channel_layout_default(&out, fifoChannels);
    resampler = makeAudioResampler(path, layout, static_cast<AVSampleFormat>(source.format),
                                   source.sample_rate, out, AV_SAMPLE_FMT_FLT, kSampleRate);
    av_channel_layout_uninit(&resamplerLayout);
    resamplerLayout = layout;
    resamplerFormat = source.format;
    resamplerRate = source.sample_rate;
  }

  void convert(const uint8_t** data, int frames) {
    int capacity = avCheck(swr_get_out_samples(resampler.get(), frames));
    if (capacity == 0) return;
    scratch.resize(static_cast<size_t>(capacity) * fifoChannels);
    uint8_t* out = reinterpret_cast<uint8_t*>(scratch.data());
    int made = avCheck(swr_convert(resampler.get(), &out, capacity, data, frames), decodeFailed);
    void* planes[] = {scratch.data()};
    if (made > 0) avCheck(av_audio_fifo_write(fifo.get(), planes, made));
  }

  void take(const AVFrame& decoded) {
    if (!anchored) {
      int64_t pts = decoded.best_effort_timestamp;
      fifoStart = pts == AV_NOPTS_VALUE
                      ? position
                      : av_rescale_q_rnd(pts - originPts, timeBase, kFrameTime, AV_ROUND_NEAR_INF);
      anchored = true;
    }
    makeResampler(decoded);
    convert(const_cast<const uint8_t**>(decoded.extended_data), decoded.nb_samples);
  }

  // Decodes at least one more frame into the fifo; false once the stream is exhausted.
  bool decodeMore() {
    if (ended) return false;
    if (decodeNextFrame(*input, streamIndex, *decoder, *packet, *frame, draining, decodeFailed, readFailed)) {
      atFileStart = false;
      take(*frame);
      av_frame_unref(frame.get());
      return true;
    }
    if (resampler) convert(nullptr, 0);
    ended = true;
    return true;
  }

  void copyOut(float* out, int frames) {
    if (fifoChannels == 2) {
      void* planes[] = {out};
      avCheck(av_audio_fifo_read(fifo.get(), planes, frames));
    } else {
      scratch.resize(static_cast<size_t>(frames));
      void* planes[] = {scratch.data()};
      avCheck(av_audio_fifo_read(fifo.get(), planes, frames));
      for (int i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = scratch[static_cast<size_t>(i)];
    }
    fifoStart += frames;
  }

  void read(int64_t start, std::span<float> out) {
    if (start < position || (start - position > kForwardFrames && exactSeeks)) seek(start);
    const int64_t count = static_cast<int64_t>(out.size()) / kChannels;
    int64_t done = 0;
    auto silence = [&](int64_t frames) {
      std::fill_n(out.begin() + done * kChannels, frames * kChannels, 0.0f);
      done += frames;
    };
    while (done < count) {
      int64_t at = start + done;
      if (!anchored) {
        if (!decodeMore()) silence(count - done);
        continue;
      }
      if (at < fifoStart) {
        silence(std::min(count - done, fifoStart - at));
        continue;
      }
      int64_t buffered = av_audio_fifo_size(fifo.get());
      int64_t stale = std::min(at - fifoStart, buffered);
      if (stale > 0) {
        av_audio_fifo_drain(fifo.get(), static_cast<int>(stale));
        fifoStart += stale;
        buffered -= stale;
      }
      if (buffered > 0 && at == fifoStart) {
        int64_t frames = std::min(buffered, count - done);
        copyOut(out.data() + done * kChannels, static_cast<int>(frames));
        done += frames;
      } else if (!decodeMore()) {
        silence(count - done);
      }
    }
    position = start + count;
  }
};

AudioDecoder::AudioDecoder(const std::string& path) : state_(std::make_unique<State>(path)) {}

AudioDecoder::~AudioDecoder() = default;

void AudioDecoder::read(int64_t start, std::span<float> out) { state_->read(start, out); }

}  // namespace muvra::platform
