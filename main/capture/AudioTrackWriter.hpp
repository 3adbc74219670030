#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/Output.hpp"
#include "capture/UnfinishedFile.hpp"
#include "platform/MediaSample.hpp"
#include "platform/MediaWriter.hpp"

namespace muvra {

// What the stop result says of a finished audio track.
struct AudioTrackResult {
  std::string kind;        // "system" or "mic"
  std::string file;        // the file name alone, e.g. "mic.m4a"
  int64_t offsetMs = 0;    // where the track's first sample lies after the video's first frame
  int64_t durationMs = 0;  // from the first sample's start to the last one's end

  // {"kind", "file", "offsetMs", "durationMs"}
  Payload payload() const;
  bool operator==(const AudioTrackResult&) const = default;
};

// Writes one captured sound stream of a recording into its own AAC file ("system.m4a", "mic.m4a").
// The file is opened at the first usable chunk that reaches past the video's start, with that chunk's
// channel count, and starts with that chunk, cut at the video's start: nothing from before it is
// written.
// Chunks are placed on the track by their time stamps: a gap between them becomes silence and an
// overlap is cut, so the sound stays in step with the video.
//
// append runs on the recorder's sample queue only; finish once, after that queue was drained. A
// writer dropped without finish leaves no file.
class AudioTrackWriter {
 public:
  // The track's channels and bit rate for a stream of `channels` channels: mono at 96 kbit/s for one
  // (or none), stereo at 160 kbit/s for two or more.
  struct TrackFormat {
    int channels = 0;
    int64_t bitRate = 0;
    bool operator==(const TrackFormat&) const = default;
  };
  static TrackFormat trackFormat(int channels);

  AudioTrackWriter(std::string kind, std::filesystem::path path,
                   platform::MediaWriterFactory openWriter = platform::openMediaWriter);
  ~AudioTrackWriter();
  AudioTrackWriter(const AudioTrackWriter&) = delete;
  AudioTrackWriter& operator=(const AudioTrackWriter&) = delete;

  // A chunk moved onto the recording's timeline: `hostTimeNs` is its time there (host clock, pauses
  // removed), `videoStartNs` the video's first frame on the same timeline. The chunk's own time stamp
  // places it in the file. A chunk that cannot be taken (invalid, before the video, the file cannot be
  // opened, a busy or failed encoder) is dropped; a file that cannot be written is reported once by an
  // "error" event.
  void append(platform::AudioChunk chunk, int64_t hostTimeNs, int64_t videoStartNs);

  // Completes the file and describes it; nothing when no chunk was written, and then no file is left at
  // the path (an older one there included). A file that could not be completed keeps what it holds when
  // that plays, and is described as it is (the failure is logged); otherwise it goes. With `endHostNs`
  // (the recording's end on its timeline) the sound after it is cut off.
  std::optional<AudioTrackResult> finish(std::optional<int64_t> endHostNs = std::nullopt);

  const std::string& kind() const { return kind_; }

 private:
  bool openWriter(const platform::AudioChunk& first);
  void removeFile() const;

  std::string kind_;
  std::filesystem::path path_;
  platform::MediaWriterFactory open_;
  std::unique_ptr<platform::MediaWriter> writer_;
  std::optional<int64_t> firstPts_;      // the chunk's own time at which the track begins
  std::optional<int64_t> firstHostPts_;  // the recording time of the chunk that opened the file
  std::optional<int64_t> endPts_;        // own time of the end of the last chunk written
  std::optional<int64_t> videoStartPts_;
  bool finished_ = false;
  WriteFailureReport failure_;
};

}  // namespace muvra
