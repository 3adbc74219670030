#pragma once

#include <string>

#include "platform/media/AvHandles.hpp"
#include "platform/media/LibAv.hpp"

// The parts that both audio readers (AudioDecoder, AudioSampleReader) open a file's sound with. Every
// failure is an AvError whose message names the file as the caller gave it, so that a job can pass it
// on as it is.
namespace muvra::platform {

// "Cannot decode audio in <path>" and "Cannot read audio from <path>": what decodeNextFrame puts in
// front of libav's reason.
std::string cannotDecodeAudio(const std::string& path);
std::string cannotReadAudio(const std::string& path);

// The file's first audio stream, opened with openInput: "Cannot read audio from <path>: <reason>"
// when the file does not open, "No audio stream in <path>" without sound.
struct AudioInput {
  InputFormat input;
  const AVStream* stream = nullptr;
};
AudioInput openAudioInput(const std::string& path);

// A one-thread decoder for that stream: "No audio decoder for the codec of <path> (<codec>)",
// "Cannot decode audio in <path>: no sample rate or channels (<n> channels at <r> Hz)", or
// "Cannot decode audio in <path>: <reason>".
CodecContext openAudioDecoder(const AVStream& stream, const std::string& path);

// makeResampler for the sound of `path`: "Cannot decode audio in <path>: cannot convert <n> channels
// at <r> Hz (<reason>)" when libswresample refuses the source's format.
ResampleContext makeAudioResampler(const std::string& path, const AVChannelLayout& sourceLayout,
                                   AVSampleFormat sourceFormat, int sourceRate, const AVChannelLayout& layout,
                                   AVSampleFormat format, int rate);

}  // namespace muvra::platform
