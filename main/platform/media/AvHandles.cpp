/*
 * Builds and tears down the libav contexts used for media files. openInput puts its own descriptor
 * and callbacks under a demuxer; the InputSource behind them also holds the start of the running
 * step, which InputStep sets and clears and the callbacks check. openOutput does the like for a
 * muxer writing to a caller's descriptor, with an OutputSink that closeOutputFile frees. Both keep
 * these helpers in local owners until the context's deleter can find and free them. The other
 * factories check each call and return an owning pointer.
 */
#include "platform/media/AvHandles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/FileDescriptor.hpp"
#include "platform/media/AvError.hpp"
#include "platform/media/DecoderFramePool.hpp"

namespace muvra::platform {

// Serves both the check after probing and the demuxer's own whitelist. The comma ending the first
// row matters: without it "caf" and "png_pipe" would join into one name.
const char* const kReadableFormats =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,mp3,aac,wav,flac,ogg,aiff,caf,"
    "png_pipe,jpeg_pipe,gif,webp_pipe,bmp_pipe,tiff_pipe";

namespace {

constexpr int kReadBufferSize = 64 * 1024;
constexpr int kWriteBufferSize = 256 * 1024;

// The steady clock, so that setting the system time neither ends a step early nor prolongs it.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The file under a demuxer: our own descriptor, read through callbacks, and the step in progress.
struct InputSource {
  FileDescriptor file;
  std::int64_t stepLimitNs = 0;
  // Atomic, so that a check made on another thread than the one starting or ending the step reads
  // a whole value.
  std::atomic<std::int64_t> stepStartNs{0};  // 0: no step running
};

bool overdue(const InputSource& source) {
  // Read once: a step that ends between the test and the subtraction would otherwise be measured
  // from 0 and look overdue.
  const std::int64_t start = source.stepStartNs.load();
  return start != 0 && nowNs() - start > source.stepLimitNs;
}

int readSource(void* opaque, std::uint8_t* buffer, int size) {
  auto& source = *static_cast<InputSource*>(opaque);
  // Checked here as well as in the interrupt callback, because reads through a custom AVIOContext
  // bypass libav's protocol layer, which polls that callback. A demuxer that keeps reading without
  // end is stopped at its next read.
  if (overdue(source)) return AVERROR_EXIT;
  for (;;) {
    const ssize_t got = ::read(source.file.get(), buffer, static_cast<std::size_t>(size));
    if (got > 0) return static_cast<int>(got);
    // libav expects its own end code here, not the 0 of read().
    if (got == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seekSource(void* opaque, std::int64_t offset, int whence) {
  auto& source = *static_cast<InputSource*>(opaque);
  // AVSEEK_SIZE asks for the file's size and must leave the position alone.
  if ((whence & AVSEEK_SIZE) != 0) {
    struct stat info {};
    return ::fstat(source.file.get(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : AVERROR(errno);
  }
  // AVSEEK_FORCE is libav's own flag, which lseek does not know.
  const off_t at = ::lseek(source.file.get(), offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

int interrupted(void* opaque) { return overdue(*static_cast<InputSource*>(opaque)) ? 1 : 0; }

// The reading of an input opened by openInput, or null.
InputSource* sourceOf(const AVFormatContext& input) {
  // The callback's address marks the contexts made by openInput. With any other callback the
  // opaque pointer may be something else and must not be cast.
  if (input.interrupt_callback.callback != interrupted) return nullptr;
  return static_cast<InputSource*>(input.interrupt_callback.opaque);
}

// The file under a muxer that writes to a caller's descriptor: a copy of that descriptor.
struct OutputSink {
  FileDescriptor file;
};

int writeSink(void* opaque, std::uint8_t* data, int size) {
  auto& sink = *static_cast<OutputSink*>(opaque);
  // write() may take only part of the data: if 100 of 256 bytes go out, the next turn writes the
  // other 156 from data + 100. The caller gets the full size or an error.
  for (int done = 0; done < size;) {
    const ssize_t written = ::write(sink.file.get(), data + done, static_cast<std::size_t>(size - done));
    if (written < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    done += static_cast<int>(written);
  }
  return size;
}

std::int64_t seekSink(void* opaque, std::int64_t offset, int whence) {
  auto& sink = *static_cast<OutputSink*>(opaque);
  if ((whence & AVSEEK_SIZE) != 0) {
    struct stat info {};
    return ::fstat(sink.file.get(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : AVERROR(errno);
  }
  const off_t at = ::lseek(sink.file.get(), static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

struct ReadContextDeleter {
  void operator()(AVIOContext* context) const noexcept {
    // avio_context_free leaves the buffer alone, so it goes first. It is taken from the context
    // because libav may have replaced the one allocated at the start.
    av_freep(&context->buffer);
    avio_context_free(&context);
  }
};
using ReadContext = std::unique_ptr<AVIOContext, ReadContextDeleter>;

// A regular file, open for reading. The open never blocks (O_NONBLOCK, for a FIFO put in place of the
// file), and the check is made on the descriptor itself.
FileDescriptor openRegularFile(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) throwAvError(AVERROR(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throwAvError(AVERROR(errno));
  // open() accepts a directory for reading, so it is turned away here, with its own error text.
  if (S_ISDIR(info.st_mode)) throwAvError(AVERROR(EISDIR));
  if (!S_ISREG(info.st_mode)) throwAvError(AVERROR(EINVAL), "not a regular file");
  // O_NONBLOCK was needed only for the open; the other flags are kept.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throwAvError(AVERROR(errno));
  return file;
}

}  // namespace

namespace detail {
void InputFormatDeleter::operator()(AVFormatContext* context) const noexcept {
  // Both are picked up before the close, which frees the context, but destroyed after it, as the
  // demuxer may still use them while closing. Locals go in reverse order, so the AVIOContext is
  // freed before the source it points to.
  const std::unique_ptr<InputSource> source(sourceOf(*context));
  const ReadContext reading((context->flags & AVFMT_FLAG_CUSTOM_IO) != 0 ? context->pb : nullptr);
  avformat_close_input(&context);
}

void OutputFormatDeleter::operator()(AVFormatContext* context) const noexcept {
  // A deleter can't report a failed flush or close, so a writer that must know calls
  // closeOutputFile itself first; pb is then null and this call does nothing.
  closeOutputFile(*context);
  avformat_free_context(context);
}
}  // namespace detail

int closeOutputFile(AVFormatContext& output) {
  if (output.oformat == nullptr || (output.oformat->flags & AVFMT_NOFILE) != 0 || output.pb == nullptr)
    return 0;
  // Without the custom flag the file was opened by avio_open, and avio_closep flushes it, closes
  // it and nulls pb.
  if ((output.flags & AVFMT_FLAG_CUSTOM_IO) == 0) return avio_closep(&output.pb);
  // The last bytes may reach the file only with this flush, so the error is read after it, and
  // before the context holding it is freed.
  avio_flush(output.pb);
  int result = output.pb->error;
  const std::unique_ptr<OutputSink> sink(static_cast<OutputSink*>(output.pb->opaque));
  av_freep(&output.pb->buffer);
  avio_context_free(&output.pb);
  // A failure to close is reported only if no write failed before it.
  if (!sink->file.close() && result == 0) result = AVERROR(errno);
  return result;
}

void AvDictionary::set(const char* key, const std::string& value) {
  // With flags 0 libav copies key and value, so temporaries may be passed.
  avCheck(av_dict_set(&dictionary_, key, value.c_str(), 0));
}

InputFormat openInput(const std::string& path, std::chrono::milliseconds stepLimit) {
  initLibav();
  auto source = std::make_unique<InputSource>();
  source->file = openRegularFile(path);
  source->stepLimitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(stepLimit).count();
  // From av_malloc, because libav may free or replace the buffer itself.
  auto* buffer = static_cast<std::uint8_t*>(avCheckNotNull(av_malloc(kReadBufferSize)));
  ReadContext reading(
      avio_alloc_context(buffer, kReadBufferSize, 0, source.get(), readSource, nullptr, seekSource));
  if (!reading) {
    // No context took the buffer, so nothing else would free it.
    av_free(buffer);
    throwAvError(AVERROR(ENOMEM));
  }
  // Opening, with the stream info, is one step.
  source->stepStartNs = nowNs();

  AVFormatContext* raw = avCheckNotNull(avformat_alloc_context());
  raw->pb = reading.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->interrupt_callback = {interrupted, source.get()};
  const AVInputFormat* format = nullptr;
  // Probed by hand, so that a format can be refused before its demuxer runs. Probing rewinds the
  // reading, and the demuxer starts from the first byte again.
  const int probed = av_probe_input_buffer2(reading.get(), &format, path.c_str(), raw, 0, 0);
  // A demuxer's name can itself be a list, such as "matroska,webm"; one name in common is enough.
  if (probed < 0 || format == nullptr || av_match_list(format->name, kReadableFormats, ',') <= 0) {
    avformat_free_context(raw);
    if (probed < 0) throwAvError(probed);
    throwAvError(AVERROR_INVALIDDATA, std::string("unsupported file format (") +
                                          (format && format->long_name ? format->long_name : "unknown") +
                                          ")");
  }
  AvDictionary options;
  options.set("format_whitelist", kReadableFormats);
  // No protocol at all: a demuxer that would open another file or URL is refused.
  options.set("protocol_whitelist", "none");
  // On failure avformat_open_input frees the context itself; the reading stays ours until it succeeds.
  avCheck(avformat_open_input(&raw, path.c_str(), format, options.out()));
  // From here the deleter frees context, reading and source together. Nothing between this line
  // and the two releases may throw, or they would be freed twice.
  InputFormat input(raw);
  reading.release();
  source.release();
  avCheck(avformat_find_stream_info(input.get(), nullptr));
  // Ends the opening step, so that the time until the caller's first InputStep does not count.
  sourceOf(*input)->stepStartNs = 0;
  return input;
}

// Steps must not nest: the end of an inner one clears the start time and leaves the rest of the
// outer one without a limit. An input that openInput did not open is left as it is.
InputStep::InputStep(AVFormatContext& input) : input_(input) {
  if (InputSource* source = sourceOf(input_)) source->stepStartNs = nowNs();
}

InputStep::~InputStep() {
  if (InputSource* source = sourceOf(input_)) source->stepStartNs = 0;
}

OutputFormat openOutput(const std::string& path, const char* formatName, int fd) {
  initLibav();
  AVFormatContext* raw = nullptr;
  avCheck(avformat_alloc_output_context2(&raw, nullptr, formatName, path.c_str()));
  // Owned at once, so that each failure below also frees the muxer.
  OutputFormat output(raw);
  if ((output->oformat->flags & AVFMT_NOFILE) != 0) return output;
  if (fd < 0) {
    // The "file:" prefix keeps a path with a colon in it from being read as a protocol name.
    avCheck(avio_open(&output->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE));
    return output;
  }
  // Written from the start, as a file opened by name would be.
  auto sink = std::make_unique<OutputSink>();
  // The caller may close its own descriptor at any time, but the copy shares the file position
  // with it, so the seek below and each write move both.
  sink->file = FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!sink->file.valid() || ::ftruncate(sink->file.get(), 0) != 0 ||
      ::lseek(sink->file.get(), 0, SEEK_SET) != 0)
    throwAvError(AVERROR(errno));
  auto* buffer = static_cast<std::uint8_t*>(avCheckNotNull(av_malloc(kWriteBufferSize)));
  output->pb = avio_alloc_context(buffer, kWriteBufferSize, 1, sink.get(), nullptr, writeSink, seekSink);
  if (output->pb == nullptr) {
    av_free(buffer);
    throwAvError(AVERROR(ENOMEM));
  }
  // The flag tells closeOutputFile that pb holds an OutputSink to free, so it is set together with
  // giving up the sink here.
  output->flags |= AVFMT_FLAG_CUSTOM_IO;
  sink.release();
  return output;
}

CodecContext openDecoder(const AVStream& stream, int threads, DecoderFramePool* frames) {
  initLibav();
  const AVCodecParameters& parameters = *stream.codecpar;
  const AVCodec* codec = avCheckNotNull(
      avcodec_find_decoder(parameters.codec_id),
      std::string("No decoder for ") + avcodec_get_name(parameters.codec_id), AVERROR_DECODER_NOT_FOUND);
  CodecContext context(avCheckNotNull(avcodec_alloc_context3(codec)));
  avCheck(avcodec_parameters_to_context(context.get(), &parameters));
  // Time base, thread count and frame pool have to be in place before avcodec_open2, which sets up
  // the decoder and its threads from the context.
  context->pkt_timebase = stream.time_base;
  context->thread_count = threads;
  if (frames != nullptr) frames->attach(*context);
  avCheck(avcodec_open2(context.get(), codec, nullptr));
  return context;
}

CodecContext allocEncoder(const char* name) {
  initLibav();
  const AVCodec* codec = avCheckNotNull(avcodec_find_encoder_by_name(name), std::string("No encoder ") + name,
                                        AVERROR_ENCODER_NOT_FOUND);
  return CodecContext(avCheckNotNull(avcodec_alloc_context3(codec)));
}

// Takes libav's default encoder for the codec, where the overload above asks for one particular
// encoder.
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
  // Reads the size and format set above. Alignment 0 lets libav choose, so rows may be longer than
  // the picture and are stepped by linesize.
  avCheck(av_frame_get_buffer(frame.get(), 0));
  return frame;
}

Frame allocAudioFrame(AVSampleFormat format, const AVChannelLayout& layout, int sampleRate, int samples) {
  Frame frame = allocFrame();
  frame->format = format;
  // Copied, so the frame does not depend on the caller's layout.
  avCheck(av_channel_layout_copy(&frame->ch_layout, &layout));
  frame->sample_rate = sampleRate;
  frame->nb_samples = samples;
  avCheck(av_frame_get_buffer(frame.get(), 0));
  return frame;
}

ScaleContext makeScaler(int sourceWidth, int sourceHeight, AVPixelFormat sourceFormat, int width, int height,
                        AVPixelFormat format, int flags) {
  initLibav();
  // sws_getContext gives no reason when it fails, hence the fixed text and code.
  return ScaleContext(avCheckNotNull(sws_getContext(sourceWidth, sourceHeight, sourceFormat, width, height,
                                                    format, flags, nullptr, nullptr, nullptr),
                                     "Cannot convert the picture format", AVERROR(EINVAL)));
}

ResampleContext makeResampler(const AVChannelLayout& sourceLayout, AVSampleFormat sourceFormat,
                              int sourceRate, const AVChannelLayout& layout, AVSampleFormat format,
                              int rate) {
  initLibav();
  // The call below takes the target's layout, format and rate first and then the source's, the
  // reverse of this function's parameters.
  SwrContext* raw = nullptr;
  // libswresample 4 declares the layouts non-const but only copies them.
  avCheck(swr_alloc_set_opts2(&raw, const_cast<AVChannelLayout*>(&layout), format, rate,
                              const_cast<AVChannelLayout*>(&sourceLayout), sourceFormat, sourceRate, 0,
                              nullptr));
  ResampleContext resampler(raw);
  avCheck(swr_init(resampler.get()));
  return resampler;
}

// `samples` is per channel and only the starting capacity; av_audio_fifo_write enlarges the queue
// when needed.
AudioFifo makeAudioFifo(AVSampleFormat format, int channels, int samples) {
  return AudioFifo(avCheckNotNull(av_audio_fifo_alloc(format, channels, samples)));
}

}  // namespace muvra::platform
