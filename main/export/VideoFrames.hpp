#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/MediaProbe.hpp"
#include "platform/VideoDecoder.hpp"
#include "platform/VideoPicture.hpp"
#include "platform/image/Image.hpp"

namespace muvra {

// How a stored picture must be turned to be seen upright, numbered as in EXIF.
enum class Orientation : std::uint32_t {
  up = 1,
  upMirrored = 2,
  down = 3,
  downMirrored = 4,
  leftMirrored = 5,
  right = 6,  // turn a quarter clockwise
  rightMirrored = 7,
  left = 8,  // turn a quarter counter-clockwise
};

// Whether the upright picture swaps the stored width and height (the quarter turns, 5 to 8).
bool sideways(Orientation orientation);

// The orientation of a video track's transform. Only exact quarter turns and mirrors count; the
// translation is ignored; anything else is `up`.
Orientation orientation(const platform::AffineTransform& transform);

// The picture turned upright (a plain copy for `up`). Pixel for pixel, no resampling.
platform::Image upright(platform::ConstImageView picture, Orientation orientation);

// Frame-by-time reader of one video file. It keeps one reading open and decodes forward, holding the
// picture shown now and the next one, so that slowly growing times cost only the frames between. It
// starts a new reading 1/10 s before the wanted time when that time lies more than 0.05 s before the
// picture in hand or more than 2 s after it. A time past the end gives the last picture, every later
// time too, without reading again. After an error the pictures in hand are dropped, so the next request
// starts a new reading. Used by one thread at a time.
class VideoFrames {
 public:
  using DecoderFactory = std::function<std::unique_ptr<platform::VideoDecoder>(const std::string& path)>;

  // Opens the file through MediaInfo::read (its ExportFailure passes unchanged); "No video track in
  // <path>" without video. No reading starts yet.
  explicit VideoFrames(std::string path, DecoderFactory openDecoder = platform::openVideoDecoder);
  ~VideoFrames();
  VideoFrames(const VideoFrames&) = delete;
  VideoFrames& operator=(const VideoFrames&) = delete;

  // The picture shown at `ms` milliseconds, unturned (see orientation()). Nothing only when the file
  // yields no picture at all. Throws ExportFailure when the file cannot be read: "Cannot read <path>: "
  // + the reader's reason, or without one "Cannot read <path>" (a reading that cannot start) and
  // "Reading failed" (one that fails midway).
  std::optional<platform::VideoPicture> frame(double ms);

  // Ends the reading in use; the pictures in hand stay.
  void cancel();

  const std::string& path() const { return path_; }
  Orientation orientation() const { return orientation_; }
  const platform::MediaTime& videoEnd() const { return videoEnd_; }

  // What the reader has done so far, for those who check that it does not read more than it needs.
  struct Counts {
    int readings = 0;         // readings started
    std::int64_t frames = 0;  // pictures taken from the readings
  };
  const Counts& counts() const { return counts_; }

 private:
  void seek(const platform::MediaTime& time);
  std::optional<platform::VideoPicture> nextFrame();
  // Drops the pictures of a reading that failed.
  void forget();

  std::string path_;
  DecoderFactory openDecoder_;
  Orientation orientation_ = Orientation::up;
  platform::MediaTime videoEnd_;
  std::unique_ptr<platform::VideoDecoder> decoder_;  // opened at the first reading
  std::optional<platform::VideoPicture> current_;
  std::optional<platform::VideoPicture> upcoming_;  // absent at the end of the reading
  Counts counts_;
};

}  // namespace muvra
