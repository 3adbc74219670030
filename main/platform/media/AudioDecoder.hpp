#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace muvra::platform {

// The first audio stream of a media file as 48 kHz interleaved stereo float, addressed by frame: frame n
// is the sound at n / 48000 s of the file's own timeline. A mono stream plays at full level on both
// channels; more channels are mixed down to two.
//
// Reads that follow each other (each starting where the one before ended, or a little later) decode on.
// Other reads seek where the container's seeks are exact (MPEG-4 and QuickTime files, PCM), decoding a
// short stretch before the target so that codecs with overlapping frames settle; in other files a read
// backwards decodes again from the start. Where the file has no sound (before its first sample, past
// its last) a read gives silence, never a failure.
//
// One thread at a time. The header carries no libav types, so subsystem code may hold a decoder.
class AudioDecoder {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kChannels = 2;

  // Opens the file and its first audio stream's decoder. Throws std::runtime_error in words that name
  // the file (platform/media/AudioInput.hpp), e.g. "No audio stream in <path>".
  explicit AudioDecoder(const std::string& path);
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // Fills `out` (frames × 2 floats) with the sound from frame `start` on. Throws std::runtime_error when
  // the file cannot be read any further (a read error, not the end of the file), "Cannot decode audio
  // in <path>: <reason>" or "Cannot read audio from <path>: <reason>".
  void read(int64_t start, std::span<float> out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace muvra::platform
