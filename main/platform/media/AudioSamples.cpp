/*
 * Turns an audio file into interleaved float samples, one decoded frame per call. The constructor
 * opens the input, takes its audio stream and opens the decoder. read() then pulls frames through
 * decodeNextFrame and makes each one float by a plain copy, by weaving separate channel planes
 * together, or through a resampler for other sample formats. Packet, frame, draining flag and
 * resampler live as long as the reader and carry over from one call to the next.
 */
#include "platform/AudioSamples.hpp"

#include <cstring>
#include <stdexcept>

#include "platform/media/AudioInput.hpp"
#include "platform/media/AvError.hpp"
#include "platform/media/AvHandles.hpp"
#include "platform/media/FrameDecoding.hpp"
#include "platform/media/MediaStreams.hpp"

namespace muvra::platform {

namespace {

// After the decode_audio example: packets of the one stream in, frames out, each made interleaved
// float at its own rate and channels.
class FfmpegAudioSampleReader final : public AudioSampleReader {
 public:
  explicit FfmpegAudioSampleReader(const std::string& path)
      : path_(path),
        decodeFailed_(cannotDecodeAudio(path)),
        readFailed_(cannotReadAudio(path)),
        packet_(allocPacket()),
        frame_(allocFrame()) {
    AudioInput opened = openAudioInput(path);
    // Moving the owner leaves the stream where it is, since libav keeps it in the format context,
    // so it can still be used below.
    input_ = std::move(opened.input);
    streamIndex_ = opened.stream->index;
    decoder_ = openAudioDecoder(*opened.stream, path);
  }

  int sampleRate() const override { return decoder_->sample_rate; }
  int channels() const override { return decoder_->ch_layout.nb_channels; }

  bool read(std::vector<float>& samples) override {
    // A frame without samples is dropped and the next one fetched, so false means that no frame is
    // left; `samples` is then unchanged.
    while (decodeNextFrame(*input_, streamIndex_, *decoder_, *packet_, *frame_, draining_, decodeFailed_,
                           readFailed_)) {
      const bool taken = interleave(*frame_, samples);
      av_frame_unref(frame_.get());
      if (taken) return true;
    }
    return false;
  }

 private:
  // False for a frame without samples.
  bool interleave(const AVFrame& frame, std::vector<float>& samples) {
    const int count = frame.nb_samples;
    const int channels = frame.ch_layout.nb_channels;
    if (count <= 0 || channels <= 0) return false;
    // One float for each channel of each sample: 1024 stereo samples make 2048 floats.
    samples.resize(std::size_t(count) * std::size_t(channels));
    const auto format = static_cast<AVSampleFormat>(frame.format);
    if (format == AV_SAMPLE_FMT_FLT) {
      std::memcpy(samples.data(), frame.extended_data[0], samples.size() * sizeof(float));
      return true;
    }
    if (format == AV_SAMPLE_FMT_FLTP) {
      // Channel c fills every `channels`-th place from c on: in stereo, sample 3 of plane 1 goes
      // to index 3 * 2 + 1 = 7.
      for (int c = 0; c < channels; ++c) {
        const auto* plane = reinterpret_cast<const float*>(frame.extended_data[c]);
        float* out = samples.data() + c;
        for (int i = 0; i < count; ++i) out[std::size_t(i) * channels] = plane[i];
      }
      return true;
    }
    convert(frame, samples);
    return true;
  }

  void convert(const AVFrame& frame, std::vector<float>& samples) {
    const bool same = resampler_ && format_ == frame.format && rate_ == frame.sample_rate &&
                      av_channel_layout_compare(&layout_, &frame.ch_layout) == 0;
    if (!same) {
      av_channel_layout_uninit(&layout_);
      // A copy of our own, because the frame's layout goes when read() unrefs the frame.
      avCheck(av_channel_layout_copy(&layout_, &frame.ch_layout));
      format_ = frame.format;
      rate_ = frame.sample_rate;
      // Layout and rate are the same on both sides, so only the sample format changes and the
      // output needs no more room than the frame's own sample count.
      resampler_ = makeAudioResampler(path_, layout_, static_cast<AVSampleFormat>(format_), rate_, layout_,
                                      AV_SAMPLE_FMT_FLT, rate_);
    }
    uint8_t* out = reinterpret_cast<uint8_t*>(samples.data());
    const int made = avCheck(swr_convert(resampler_.get(), &out, frame.nb_samples,
                                         const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples),
                             decodeFailed_);
    // swr_convert counts samples per channel, hence the product; the vector shrinks if fewer were
    // made than it was sized for.
    samples.resize(std::size_t(made) * std::size_t(frame.ch_layout.nb_channels));
  }

  std::string path_;
  std::string decodeFailed_;
  std::string readFailed_;
  InputFormat input_;
  int streamIndex_ = -1;
  CodecContext decoder_;
  Packet packet_;
  Frame frame_;
  bool draining_ = false;
  ResampleContext resampler_;
  AVChannelLayout layout_{};
  int format_ = -1;
  int rate_ = 0;

 public:
  // The layout is a plain libav struct without an owning type, so it is released by hand.
  ~FfmpegAudioSampleReader() override { av_channel_layout_uninit(&layout_); }
};

}  // namespace

std::unique_ptr<AudioSampleReader> openAudioSampleReader(const std::string& path) {
  return std::make_unique<FfmpegAudioSampleReader>(path);
}

}  // namespace muvra::platform
