#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/MediaProbe.hpp"
#include "platform/VideoPicture.hpp"

// Decodes the first video track of a file (never cover art) forward from a chosen time, handing out
// its pictures in presentation order.
namespace muvra::platform {

// Contract:
// - Used by one thread at a time. The decoder's own threads decode a few frames ahead of the caller
//   (frame threading; a small video's pictures decode on the caller's thread), so a caller that works
//   between two next() calls overlaps with the decoding; what is handed out never depends on timing.
// - A picture is shown from its presentation time until the next one's (the last one for its own
//   duration). A reading started at time t hands out first the picture shown at t, or the first picture
//   after t when none is shown at t, then every later one. A reading that starts past the last
//   picture's end hands out nothing.
// - Errors are std::runtime_error with a readable reason (AvError for libav's): a reading that cannot
//   start throws from start(), one that fails midway throws from next(). Either leaves no reading in use
//   until the next start().
class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;

  // Ends the reading in use, if any, and starts a new one at `time` (zero for earlier times).
  virtual void start(const MediaTime& time) = 0;

  // The next picture of the reading; nothing at its end, before the first start() and after cancel().
  virtual std::optional<VideoPicture> next() = 0;

  // Ends the reading in use; the file stays open for a later start().
  virtual void cancel() = 0;
};

// Opens a file and a decoder for its first video stream. Throws std::runtime_error: AvError with
// libav's reason when the file cannot be opened or decoded, "No video track in <path>" without video.
std::unique_ptr<VideoDecoder> openVideoDecoder(const std::string& path);

// The same for a small video shown beside a larger one (a camera): pictures of up to 1280 x 720 decode
// on the caller's thread, where frame threads would cost more in handing frames over than they save;
// larger ones decode as openVideoDecoder's do.
std::unique_ptr<VideoDecoder> openSmallVideoDecoder(const std::string& path);

// The same with every picture decoded on the caller's thread, whatever its size: for callers that run
// one decoder per core themselves.
std::unique_ptr<VideoDecoder> openSerialVideoDecoder(const std::string& path);

}  // namespace muvra::platform
