#pragma once

#include <memory>
#include <string>
#include <vector>

// The first audio track of a media file as its own interleaved 32-bit float samples: at the track's
// own rate and channel count, nothing resampled or mixed.
namespace muvra::platform {

// Contract: used by one thread at a time. Errors are std::runtime_error in words that name the file
// (platform/media/AudioInput.hpp): opening throws e.g. "No audio stream in <path>"; a read that fails
// midway (not the end of the file) throws "Cannot decode audio in <path>: <reason>" from read().
class AudioSampleReader {
 public:
  virtual ~AudioSampleReader() = default;

  // The track's rate and channels as its decoder reports them; 0 when unknown.
  virtual int sampleRate() const = 0;
  virtual int channels() const = 0;

  // Replaces `samples` with the next decoded stretch (frames × channels floats, complete frames);
  // false at the end of the track.
  virtual bool read(std::vector<float>& samples) = 0;
};

std::unique_ptr<AudioSampleReader> openAudioSampleReader(const std::string& path);

}  // namespace muvra::platform
