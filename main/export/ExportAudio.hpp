#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "platform/MediaSample.hpp"
#include "platform/MediaWriter.hpp"
#include "platform/loop/SerialQueue.hpp"
#include "platform/media/AudioDecoder.hpp"

namespace muvra {

// One audio clip of an export job: a piece of a media file's first audio track placed on the output
// timeline. All times in milliseconds.
struct ExportAudioItem {
  std::string path;
  double fileMs = 0;      // start of the clip inside the file
  double durationMs = 0;  // a clip not longer than 0 is skipped
  double atMs = 0;        // start on the output timeline
  double volume = 1;      // linear; above 1 amplifies
  std::optional<double> fadeInMs;
  std::optional<double> fadeOutMs;

  // Every key but the fades is required; unknown keys are ignored. Throws DecodeError.
  static ExportAudioItem decode(const nlohmann::json& json);
};

// Mixes the audio clips of an export into the one stereo AAC track of its MP4.
//
// The clips are laid out on lanes: a lane carries clips of one file, back to back or with silence
// between them, and has a volume curve of its own (each clip's volume, fade-in and fade-out). A clip
// that runs past the end of its file is silent for the rest of its length. The mix is read from the
// start of the timeline as 48 kHz interleaved stereo float, in chunks of 0.1 s. Each lane plays at
// volume / gain, where gain is the largest volume (at least 1), and the sum is lifted back by the gain
// with hard clipping to [-1, 1]; with gain 1 it passes unchanged.
//
// Use by the MP4 sink: add a track with `inputSettings()` to a writer that is not real time, start the
// writer's session at 0, then `start(writer)`; the pump appends the mix to the writer on the queue
// "muvra.export.audio" meanwhile. `finish()` waits for the pump and reports its failure. The writer must
// outlive the pump: until finish() has returned, or the feeder is destroyed.
class AudioMixFeeder {
 public:
  static constexpr int kTimescale = 48000;  // media times of the layout count frames at 48 kHz
  static constexpr int64_t kChunkFrames = 4800;

  // A clip on a lane, in frames of the output timeline (`at`) and of the file (`fileStart`).
  struct Segment {
    int64_t at = 0;
    int64_t fileStart = 0;
    int64_t frames = 0;
    bool operator==(const Segment&) const = default;
  };

  // A volume setting: `from` to `to` over [start, start + frames); a fixed volume has frames 0. The
  // latest setting that has started holds.
  struct VolumeStep {
    int64_t start = 0;
    int64_t frames = 0;
    float from = 0;
    float to = 0;
  };

  struct Lane {
    std::string path;
    double end = 0;  // output time (ms) at which the lane's last clip ends
    std::vector<Segment> segments;
    std::vector<VolumeStep> volumes;
    std::unique_ptr<platform::AudioDecoder> source;

    int64_t trackEnd() const { return segments.empty() ? 0 : segments.back().at + segments.back().frames; }
    float volumeAt(int64_t frame) const;
  };

  // Lays the clips out. `duration` is the exported video's length in seconds: the mix is cut there.
  // Gives null when no clip could be placed (none long enough, or no file with sound). Throws
  // ExportFailure: "Cannot read media from <file name>: <reason>" for a file that cannot be opened.
  static std::unique_ptr<AudioMixFeeder> make(const std::vector<ExportAudioItem>& items, double duration);

  ~AudioMixFeeder();
  AudioMixFeeder(const AudioMixFeeder&) = delete;
  AudioMixFeeder& operator=(const AudioMixFeeder&) = delete;

  // The audio track of the writer: AAC, stereo, 160 kbit/s; the chunks are 48 kHz.
  static platform::AudioTrackSettings inputSettings();

  float gain() const { return gain_; }
  const std::vector<Lane>& lanes() const { return lanes_; }
  // Frames of the mix: up to the end of the last clip, at most the video's length.
  int64_t totalFrames() const { return total_; }

  // The next chunk of the mix with the gain applied, stamped from 0 ns; none at the end. Throws
  // ExportFailure "Cannot read <path>: <reason>" when a file cannot be read further. The pump's source;
  // tests call it directly.
  std::optional<platform::AudioChunk> read();

  // Starts the pump into `writer`. Throws ExportFailure "Cannot read audio" when already started.
  void start(platform::MediaWriter& writer);

  // Waits for the pump without a time limit, then throws ExportFailure with its failure: the reading
  // error's text (or "Audio reading failed"), or "Cannot write audio" when the writer took no more.
  void finish();

 private:
  AudioMixFeeder() = default;
  void pump(platform::MediaWriter& writer);

  std::vector<Lane> lanes_;
  float gain_ = 1;
  int64_t total_ = 0;
  int64_t cursor_ = 0;
  std::vector<float> scratch_;

  std::binary_semaphore done_{0};
  bool waited_ = false;
  std::atomic<bool> stopping_ = false;
  std::optional<std::string> failure_;  // written by the pump before `done_`, read after it
  // Last, so that it is destroyed (and its thread joined) before what the pump uses.
  std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace muvra
