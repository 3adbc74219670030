#include "platform/media/AvHandles.hpp"

#include "platform/media/AvError.hpp"

namespace muvra::platform {

namespace detail {
void OutputFormatDeleter::operator()(AVFormatContext* context) const noexcept {
  if (context->oformat != nullptr && (context->oformat->flags & AVFMT_NOFILE) == 0) avio_closep(&context->pb);
  avformat_free_context(context);
}
}  // namespace detail

void AvDictionary::set(const char* key, const std::string& value) {
  avCheck(av_dict_set(&dictionary_, key, value.c_str(), 0));
}

InputFormat openInput(const std::string& path) {
  initLibav();
  // Only the file protocol, here and for whatever the demuxer opens itself (references, playlists).
  AvDictionary options;
  options.set("protocol_whitelist", "file");
  AVFormatContext* raw = nullptr;
  // On failure avformat_open_input frees the context itself.
  avCheck(avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, options.out()));
  InputFormat input(raw);
  avCheck(avformat_find_stream_info(input.get(), nullptr));
  return input;
}

OutputFormat openOutput(const std::string& path, const char* formatName) {
  initLibav();
  AVFormatContext* raw = nullptr;
  avCheck(avformat_alloc_output_context2(&raw, nullptr, formatName, path.c_str()));
  OutputFormat output(raw);
  if ((output->oformat->flags & AVFMT_NOFILE) == 0) {
    avCheck(avio_open(&output->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE));
  }
  return output;
}

CodecContext openDecoder(const AVStream& stream, int threads) {
  initLibav();
  const AVCodecParameters& parameters = *stream.codecpar;
  const AVCodec* codec = avCheckNotNull(
      avcodec_find_decoder(parameters.codec_id),
      std::string("No decoder for ") + avcodec_get_name(parameters.codec_id), AVERROR_DECODER_NOT_FOUND);
  CodecContext context(avCheckNotNull(avcodec_alloc_context3(codec)));
  avCheck(avcodec_parameters_to_context(context.get(), &parameters));
  context->pkt_timebase = stream.time_base;
  context->thread_count = threads;
  avCheck(avcodec_open2(context.get(), codec, nullptr));
  return context;
}

CodecContext allocEncoder(const char* name) {
  initLibav();
  const AVCodec* codec = avCheckNotNull(avcodec_find_encoder_by_name(name), std::string("No encoder ") + name,
                                        AVERROR_ENCODER_NOT_FOUND);
  return CodecContext(avCheckNotNull(avcodec_alloc_context3(codec)));
}

CodecContext allocEncoder(AVCodecID id) {
  initLibav();
  const AVCodec* codec =
      avCheckNotNull(avcodec_find_encoder(id), std::string("No encoder for ") + avcodec_get_name(id),
                     AVERROR_ENCODER_NOT_FOUND);
  return CodecContext(avCheckNotNull(avcodec_alloc_context3(codec)));
}

Frame allocFrame() { return Frame(avCheckNotNull(av_frame_alloc())); }

Packet allocPacket() { return Packet(avCheckNotNull(av_packet_alloc())); }

Frame allocVideoFrame(int width, int height, AVPixelFormat format) {
  Frame frame = allocFrame();
  frame->width = width;
  frame->height = height;
  frame->format = format;
  avCheck(av_frame_get_buffer(frame.get(), 0));
  return frame;
}

Frame allocAudioFrame(AVSampleFormat format, const AVChannelLayout& layout, int sampleRate, int samples) {
  Frame frame = allocFrame();
  frame->format = format;
  avCheck(av_channel_layout_copy(&frame->ch_layout, &layout));
  frame->sample_rate = sampleRate;
  frame->nb_samples = samples;
  avCheck(av_frame_get_buffer(frame.get(), 0));
  return frame;
}

ScaleContext makeScaler(int sourceWidth, int sourceHeight, AVPixelFormat sourceFormat, int width, int height,
                        AVPixelFormat format, int flags) {
  initLibav();
  return ScaleContext(avCheckNotNull(sws_getContext(sourceWidth, sourceHeight, sourceFormat, width, height,
                                                    format, flags, nullptr, nullptr, nullptr),
                                     "Cannot convert the picture format", AVERROR(EINVAL)));
}

ResampleContext makeResampler(const AVChannelLayout& sourceLayout, AVSampleFormat sourceFormat,
                              int sourceRate, const AVChannelLayout& layout, AVSampleFormat format,
                              int rate) {
  initLibav();
  SwrContext* raw = nullptr;
  // libswresample 4 declares the layouts non-const but only copies them.
  avCheck(swr_alloc_set_opts2(&raw, const_cast<AVChannelLayout*>(&layout), format, rate,
                              const_cast<AVChannelLayout*>(&sourceLayout), sourceFormat, sourceRate, 0,
                              nullptr));
  ResampleContext resampler(raw);
  avCheck(swr_init(resampler.get()));
  return resampler;
}

AudioFifo makeAudioFifo(AVSampleFormat format, int channels, int samples) {
  return AudioFifo(avCheckNotNull(av_audio_fifo_alloc(format, channels, samples)));
}

}  // namespace muvra::platform
