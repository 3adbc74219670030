#pragma once

#include <memory>
#include <string>
#include <vector>

// The first audio track of a media file as its own interleaved 32-bit float samples: at the track's
// own rate and channel count, nothing resampled or mixed.
namespace muvra::platform {

// Contract: used by one thread at a time. Errors are std::runtime_error with a readable reason:
// opening throws libav's reason ("No such file or directory") or "No audio stream"; a read that fails
// midway (not the end of the file) throws from read().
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
