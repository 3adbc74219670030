/*
 * Opens a file's sound in the order a reader needs it: the input with its stream, a decoder for
 * that stream, then a resampler for the decoded frames. An AvError from a lower helper is caught
 * and thrown again with its code unchanged and the path put in front of its reason, so callers can
 * still tell failures apart by code.
 */
#include "platform/media/AudioInput.hpp"

#include "platform/media/AvError.hpp"
#include "platform/media/MediaStreams.hpp"

namespace muvra::platform {

std::string cannotDecodeAudio(const std::string& path) { return "Cannot decode audio in " + path; }

std::string cannotReadAudio(const std::string& path) { return "Cannot read audio from " + path; }

AudioInput openAudioInput(const std::string& path) {
  AudioInput opened;
  try {
    opened.input = openInput(path);
  } catch (const AvError& error) {
    throwAvError(error.code(), cannotReadAudio(path) + ": " + error.what());
  }
  // The stream belongs to the format context, so this pointer holds only while `input` lives.
  opened.stream = firstAudioStream(*opened.input);
  if (opened.stream == nullptr) throwAvError(AVERROR_STREAM_NOT_FOUND, "No audio stream in " + path);
  return opened;
}

CodecContext openAudioDecoder(const AVStream& stream, const std::string& path) {
  const AVCodecParameters& parameters = *stream.codecpar;
  // Looked up ahead of openDecoder so that a missing decoder is reported with the codec's name.
  if (avcodec_find_decoder(parameters.codec_id) == nullptr) {
    const std::string codec =
        parameters.codec_id == AV_CODEC_ID_NONE ? "unknown" : avcodec_get_name(parameters.codec_id);
    throwAvError(AVERROR_DECODER_NOT_FOUND, "No audio decoder for the codec of " + path + " (" + codec + ")");
  }
  // libavcodec refuses such a stream with EINVAL alone.
  if (parameters.sample_rate <= 0 || parameters.ch_layout.nb_channels <= 0) {
    // Either value missing is enough: 0 channels at 48000 Hz ends in "(0 channels at 48000 Hz)".
    throwAvError(AVERROR_INVALIDDATA, cannotDecodeAudio(path) + ": no sample rate or channels (" +
                                          std::to_string(parameters.ch_layout.nb_channels) + " channels at " +
                                          std::to_string(parameters.sample_rate) + " Hz)");
  }
  try {
    return openDecoder(stream, 1);
  } catch (const AvError& error) {
    throwAvError(error.code(), cannotDecodeAudio(path) + ": " + error.what());
  }
}

ResampleContext makeAudioResampler(const std::string& path, const AVChannelLayout& sourceLayout,
                                   AVSampleFormat sourceFormat, int sourceRate, const AVChannelLayout& layout,
                                   AVSampleFormat format, int rate) {
  // AudioDecoder comes here again when a frame's format, rate or layout changes, so this can fail
  // in mid-read.
  try {
    return makeResampler(sourceLayout, sourceFormat, sourceRate, layout, format, rate);
  } catch (const AvError& error) {
    throwAvError(error.code(), cannotDecodeAudio(path) + ": cannot convert " +
                                   std::to_string(sourceLayout.nb_channels) + " channels at " +
                                   std::to_string(sourceRate) + " Hz (" + error.what() + ")");
  }
}

}  // namespace muvra::platform
