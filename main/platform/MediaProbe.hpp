#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace muvra::platform {

// A media time as value / timescale seconds.
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 1;
  double seconds() const { return timescale == 0 ? 0.0 : static_cast<double>(value) / timescale; }
  bool operator==(const MediaTime&) const = default;
};

// Affine transform with the matrix layout of a movie track header:
// x' = a*x + c*y + tx, y' = b*x + d*y + ty.
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  bool operator==(const AffineTransform&) const = default;
};

struct VideoTrackFacts {
  int streamIndex = -1;
  int naturalWidth = 0;   // coded picture size, before the transform
  int naturalHeight = 0;
  AffineTransform transform;  // from the stream's display matrix; identity without one
  MediaTime start;            // the track's time range
  MediaTime duration;
  double frameRate = 0;       // average frames per second, 0 when unknown
};

struct AudioTrackFacts {
  int streamIndex = -1;
  int sampleRate = 0;
  int channels = 0;
  MediaTime start;
  MediaTime duration;
};

struct MediaFileFacts {
  std::optional<VideoTrackFacts> video;  // the first video stream that is not an attached picture
  std::optional<AudioTrackFacts> audio;  // the first audio stream
  double durationSeconds = 0;            // the container's duration; NaN when it has none
};

// Opens a media file and reads its facts. Throws std::runtime_error whose message is the readable
// description of why the file cannot be read (missing, unreadable, not media).
MediaFileFacts probeMediaFile(const std::string& path);

}  // namespace muvra::platform
