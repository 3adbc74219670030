#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/Outcome.hpp"
#include "platform/Geometry.hpp"
#include "platform/MediaProbe.hpp"

namespace muvra {

// The facts every offline job needs about a media file: its first video track (never cover art), its
// first audio track, the video's display size and orientation, the duration and where the video ends.
struct MediaInfo {
  std::string path;                                // the file, as the caller named it
  std::optional<platform::VideoTrackFacts> video;  // the first video track
  std::optional<platform::AudioTrackFacts> audio;  // the first audio track
  platform::Size size;                             // display size, (0, 0) without video
  platform::AffineTransform transform;             // the video's transform, identity without video
  int64_t durationMs = 0;                          // the file's duration, truncated; 0 when unknown
  platform::MediaTime videoEnd;                    // start + duration of the video track, zero without

  // Opens the file; fails with the platform's error (its readable description in what()).
  static MediaInfo load(const std::string& path);

  // Opens the file on a thread of its own and waits for it. Fails with an ExportFailure: one passes
  // unchanged, any other error becomes "Cannot read media from <file name>: <reason>".
  static MediaInfo read(const std::string& path);

  // The record of a file whose facts were read.
  static MediaInfo fromFacts(std::string path, const platform::MediaFileFacts& facts);
};

// The last component of a file path, as a file URL sees it: trailing slashes ignored, an empty path
// names the current folder. Error texts name files by it.
std::string lastPathComponent(const std::string& path);

}  // namespace muvra
