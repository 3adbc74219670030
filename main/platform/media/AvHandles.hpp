#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/media/LibAv.hpp"

// Owning types for the libav contexts, after the call order of FFmpeg's doc/examples. Factories
// check every call and throw AvError (platform/media/AvError.hpp); nothing half-made escapes them.
namespace muvra::platform {

namespace detail {
// Also frees the reading of the file under it (see openInput).
struct InputFormatDeleter {
  void operator()(AVFormatContext* context) const noexcept;
};
// Closes the file unless the muxer has none, then frees the context. The trailer is the writer's
// business: a writer that gives up leaves an unfinished file for its caller to remove.
struct OutputFormatDeleter {
  void operator()(AVFormatContext* context) const noexcept;
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
struct ScaleContextDeleter {
  void operator()(SwsContext* context) const noexcept { sws_freeContext(context); }
};
struct ResampleContextDeleter {
  void operator()(SwrContext* context) const noexcept { swr_free(&context); }
};
struct AudioFifoDeleter {
  void operator()(AVAudioFifo* fifo) const noexcept { av_audio_fifo_free(fifo); }
};
}  // namespace detail

using InputFormat = std::unique_ptr<AVFormatContext, detail::InputFormatDeleter>;
using OutputFormat = std::unique_ptr<AVFormatContext, detail::OutputFormatDeleter>;
using CodecContext = std::unique_ptr<AVCodecContext, detail::CodecContextDeleter>;
using Frame = std::unique_ptr<AVFrame, detail::FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, detail::PacketDeleter>;
using ScaleContext = std::unique_ptr<SwsContext, detail::ScaleContextDeleter>;
using ResampleContext = std::unique_ptr<SwrContext, detail::ResampleContextDeleter>;
using AudioFifo = std::unique_ptr<AVAudioFifo, detail::AudioFifoDeleter>;

// Options for the libav calls that take an AVDictionary**. What a call leaves unused stays in it and
// goes with it.
class AvDictionary {
 public:
  AvDictionary() = default;
  ~AvDictionary() { av_dict_free(&dictionary_); }
  AvDictionary(const AvDictionary&) = delete;
  AvDictionary& operator=(const AvDictionary&) = delete;

  void set(const char* key, const std::string& value);
  AVDictionary** out() { return &dictionary_; }
  const AVDictionary* get() const { return dictionary_; }

 private:
  AVDictionary* dictionary_ = nullptr;
};

// The demuxers that openInput lets read a file: the containers a recording, a camera file, an audio
// clip or a picture can be (MPEG-4 and QuickTime, Matroska and WebM, MP3, AAC, WAV, FLAC, Ogg, AIFF,
// CAF, and the single-picture formats). Every other format is refused, playlists and scripts above
// all (concat, HLS, DASH), which open further files of their own.
extern const char* const kReadableFormats;

// How long one step of a demuxer (opening, one packet, one seek) may run before it is stopped: far
// beyond any real file, for a demuxer that loops without end on a damaged one.
inline constexpr std::chrono::milliseconds kInputStepLimit{30'000};

// Opens a local file for reading and reads its stream info. Only a regular file is opened (through
// our own descriptor, so a FIFO or a device can never block the open), and only in one of
// kReadableFormats; the demuxer opens nothing else. Errors carry the reason alone, e.g. "No such file
// or directory", "Is a directory", "not a regular file", "unsupported file format (Virtual
// concatenation script)", "Invalid data found when processing input", or "no answer in time" from a
// step stopped at `stepLimit`.
InputFormat openInput(const std::string& path, std::chrono::milliseconds stepLimit = kInputStepLimit);

// One step of reading an input opened by openInput: av_read_frame, avformat_seek_file and the like,
// called while a step lives, are stopped (they fail with AVERROR_EXIT, "no answer in time") once it has
// run for the input's step limit. Outside a step nothing is stopped, so time the caller spends between
// reads never counts.
class InputStep {
 public:
  explicit InputStep(AVFormatContext& input);
  ~InputStep();
  InputStep(const InputStep&) = delete;
  InputStep& operator=(const InputStep&) = delete;

 private:
  AVFormatContext& input_;
};

// Creates a muxer for a file and opens the file for writing; the format is guessed from the file name
// unless named ("mp4", "ipod" for .m4a). With `fd`, an open descriptor of a file (which may have no
// name), the muxer writes that file from its start through a copy of the descriptor, and `path` only
// names it. The caller adds streams, writes the header, packets and the trailer.
OutputFormat openOutput(const std::string& path, const char* formatName = nullptr, int fd = -1);

// Flushes and closes the file under a muxer (none for a muxer without one); 0, or the first write or
// close failure as a libav error code. Safe to call again.
int closeOutputFile(AVFormatContext& output);

// A decoder opened for a stream's codec parameters, with the stream's time base as packet time base.
// `threads` 0 lets libav choose. With `frames`, which must outlive it, a video decoder takes its frame
// buffers from there.
class DecoderFramePool;
CodecContext openDecoder(const AVStream& stream, int threads = 0, DecoderFramePool* frames = nullptr);

// An encoder context not yet opened: the caller sets its parameters, then calls avcodec_open2.
CodecContext allocEncoder(const char* name);
CodecContext allocEncoder(AVCodecID id);

Frame allocFrame();
Packet allocPacket();

// Frames with their buffers allocated (and writable).
Frame allocVideoFrame(int width, int height, AVPixelFormat format);
Frame allocAudioFrame(AVSampleFormat format, const AVChannelLayout& layout, int sampleRate, int samples);

// Bytes between rows of 4-byte pixels that swscale writes: its vector converters write each row out to
// a multiple of 16 pixels.
constexpr std::ptrdiff_t scaledRowBytes(int width) { return std::ptrdiff_t{(width + 15) / 16 * 16} * 4; }

ScaleContext makeScaler(int sourceWidth, int sourceHeight, AVPixelFormat sourceFormat, int width, int height,
                        AVPixelFormat format, int flags = SWS_BILINEAR);

// An initialised resampler between two sample formats, layouts and rates.
ResampleContext makeResampler(const AVChannelLayout& sourceLayout, AVSampleFormat sourceFormat,
                              int sourceRate, const AVChannelLayout& layout, AVSampleFormat format, int rate);

AudioFifo makeAudioFifo(AVSampleFormat format, int channels, int samples);

}  // namespace muvra::platform
