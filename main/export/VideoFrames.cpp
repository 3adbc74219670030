/*
 * Answers a time in one media file with the picture shown then, and turns stored pixels upright.
 * frame() compares the time with the picture in hand, lets seek() start a new reading when it lies
 * too far off, then moves upcoming_ into current_ until the next picture would be too late.
 * nextFrame() fills both from the one decoder. When a reading fails they are dropped together, and
 * their absence makes the next request seek again.
 */
#include "export/VideoFrames.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/ExportFailure.hpp"
#include "services/MediaInfo.hpp"

namespace muvra {

namespace {

using platform::compareTimes;
using platform::MediaTime;

constexpr int32_t kRequestTimescale = 600;
constexpr double kBackwardTolerance = 0.05;  // seconds
constexpr double kForwardReach = 2;          // seconds

// ms / 1000 seconds at timescale 600, rounded to nearest. Times that are no number read as zero; huge
// ones are held far beyond any file.
MediaTime requestTime(double ms) {
  constexpr double kLimit = 1e15;
  double value = std::round(ms / 1000 * kRequestTimescale);
  // NaN has to go before the clamp, which would pass it on to a cast that is undefined for it.
  if (std::isnan(value)) value = 0;
  value = std::clamp(value, -kLimit, kLimit);
  return {static_cast<int64_t>(value), kRequestTimescale};
}

// time - value / timescale seconds; exact when the timescales allow it, else to the microsecond.
MediaTime minus(const MediaTime& time, int64_t value, int32_t timescale) {
  // 300/600 s minus 1/10 s takes this path: 600 / 10 = 60, so the result is 240/600 s.
  if (time.timescale > 0 && time.timescale % timescale == 0) {
    return {time.value - value * (time.timescale / timescale), time.timescale};
  }
  constexpr int32_t kMicroseconds = 1'000'000;
  const double seconds = time.seconds() - static_cast<double>(value) / timescale;
  return {static_cast<int64_t>(std::round(std::clamp(seconds, -1e12, 1e12) * kMicroseconds)), kMicroseconds};
}

MediaTime later(const MediaTime& a, const MediaTime& b) { return compareTimes(a, b) >= 0 ? a : b; }

// The reader's own words with the file they concern, when it has words; else ours.
std::string reason(const std::exception& error, const std::string& path, const std::string& otherwise) {
  const std::string words = error.what();
  if (words.empty()) return otherwise;
  return words.find(path) != std::string::npos ? words : "Cannot read " + path + ": " + words;
}

}  // namespace

Orientation orientation(const platform::AffineTransform& t) {
  // Read as x' = a·x + c·y and y' = b·x + d·y, this sends (x, y) to (-y, x), which upright()
  // shifts into the picture as (h - 1 - y, x).
  if (t.a == 0 && t.b == 1 && t.c == -1 && t.d == 0) return Orientation::right;
  if (t.a == 0 && t.b == -1 && t.c == 1 && t.d == 0) return Orientation::left;
  if (t.a == -1 && t.b == 0 && t.c == 0 && t.d == -1) return Orientation::down;
  if (t.a == -1 && t.b == 0 && t.c == 0 && t.d == 1) return Orientation::upMirrored;
  if (t.a == 1 && t.b == 0 && t.c == 0 && t.d == -1) return Orientation::downMirrored;
  return Orientation::up;
}

bool sideways(Orientation orientation) {
  return orientation == Orientation::leftMirrored || orientation == Orientation::right ||
         orientation == Orientation::rightMirrored || orientation == Orientation::left;
}

platform::Image upright(platform::ConstImageView picture, Orientation orientation) {
  const int w = picture.width(), h = picture.height();
  const bool turned = sideways(orientation);
  platform::Image result(turned ? h : w, turned ? w : h);
  if (result.empty()) return result;
  // Where the stored pixel (x, y) lands in the upright picture.
  auto place = [&](int x, int y) -> std::pair<int, int> {
    switch (orientation) {
      case Orientation::upMirrored:
        return {w - 1 - x, y};
      case Orientation::down:
        return {w - 1 - x, h - 1 - y};
      case Orientation::downMirrored:
        return {x, h - 1 - y};
      case Orientation::leftMirrored:
        return {y, x};
      case Orientation::right:
        // A stored 4 × 3 picture becomes 3 × 4: (0, 0) goes to (2, 0), the top right corner, and
        // (3, 2) to (0, 3), the bottom left.
        return {h - 1 - y, x};
      case Orientation::rightMirrored:
        return {h - 1 - y, w - 1 - x};
      case Orientation::left:
        return {y, w - 1 - x};
      case Orientation::up:
        break;
    }
    return {x, y};
  };
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = picture.row(y);
    for (int x = 0; x < w; ++x) {
      const auto [u, v] = place(x, y);
      std::memcpy(result.data() + v * result.stride() + u * 4, row + x * 4, 4);
    }
  }
  return result;
}

VideoFrames::VideoFrames(std::string path, DecoderFactory openDecoder)
    : path_(std::move(path)), openDecoder_(std::move(openDecoder)) {
  MediaInfo info = MediaInfo::read(path_);
  if (!info.video) throw ExportFailure("No video track in " + path_);
  // Qualified, because the member orientation() hides the free function here.
  orientation_ = muvra::orientation(info.transform);
  videoEnd_ = info.videoEnd;
}

VideoFrames::~VideoFrames() = default;

std::optional<platform::VideoPicture> VideoFrames::frame(double ms) {
  const MediaTime t = requestTime(ms);
  if (current_) {
    const double p = current_->time().seconds(), s = t.seconds();
    // Past the end of the reading the picture in hand stays on screen: reading the end again would
    // only find it once more.
    const bool heldAtEnd = !upcoming_ && compareTimes(t, current_->time()) >= 0;
    // With a picture at 1 s in hand, 0.96 s still shows it and 3 s is reached by decoding on,
    // while 0.9 s and 3.1 s each start a new reading.
    if (!heldAtEnd && (p - s > kBackwardTolerance || s - p > kForwardReach)) seek(t);
  } else {
    seek(t);
  }
  // Nothing at or after a time past the last picture: read the last second again to find it.
  if (!current_ && compareTimes(t, MediaTime{}) > 0) seek(minus(videoEnd_, 1, 1));
  // After that second try on a 10 s file, the reading was started at 8.9 s and this loop walks to
  // the last picture. A picture that starts exactly at t is already taken.
  while (upcoming_ && compareTimes(upcoming_->time(), t) <= 0) {
    current_ = std::exchange(upcoming_, std::nullopt);
    upcoming_ = nextFrame();
  }
  return current_;
}

void VideoFrames::cancel() {
  if (decoder_) decoder_->cancel();
}

void VideoFrames::seek(const MediaTime& time) {
  if (decoder_) decoder_->cancel();
  if (!decoder_) {
    try {
      // Opened once and kept for later readings. Nothing needs dropping when this throws, as no
      // picture can be in hand before there is a decoder.
      decoder_ = openDecoder_(path_);
    } catch (const ExportFailure&) {
      throw;
    } catch (const std::exception& error) {
      throw ExportFailure(reason(error, path_, "Cannot read " + path_));
    }
  }
  try {
    // The 1/10 s lead leaves room for a picture that began before the wanted time, from which
    // frame() steps forward. Near the start it is held at zero: 0.05 s gives 0, not -0.05 s.
    decoder_->start(later(minus(time, 1, 10), MediaTime{}));
  } catch (const ExportFailure&) {
    forget();
    throw;
  } catch (const std::exception& error) {
    forget();
    throw ExportFailure(reason(error, path_, "Cannot read " + path_));
  }
  ++counts_.readings;
  // The order matters: both calls draw from the same decoder, so the earlier picture must go to
  // current_.
  current_ = nextFrame();
  upcoming_ = nextFrame();
}

std::optional<platform::VideoPicture> VideoFrames::nextFrame() {
  if (!decoder_) return std::nullopt;
  try {
    std::optional<platform::VideoPicture> picture = decoder_->next();
    if (picture) ++counts_.frames;
    return picture;
  } catch (const ExportFailure&) {
    forget();
    throw;
  } catch (const std::exception& error) {
    forget();
    throw ExportFailure(reason(error, path_, "Reading failed"));
  }
}

void VideoFrames::forget() {
  // decoder_ is kept, so the next seek() starts it again without calling openDecoder_.
  current_.reset();
  upcoming_.reset();
}

}  // namespace muvra
