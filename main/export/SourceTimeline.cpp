/*
 * Turns a JSON timeline into checked pieces and answers a timeline time with a picture of the
 * canvas's size. A request goes through locate(), which picks the piece, to picture(), which takes
 * that piece's still or a frame from its media file's reader; converting a video frame waits until
 * the SourcePicture is asked for pixels. That may happen on other threads, where fit() reads
 * black_ without a lock, so picture() has to call black() beforehand whenever fitting will need
 * it. The stills have their own mutex, because addStill() may run beside the reading thread.
 */
#include "export/SourceTimeline.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/ExportFailure.hpp"
#include "base/JsonDecode.hpp"
#include "export/FrameLayers.hpp"
#include "platform/MediaWriter.hpp"
#include "platform/files/InputFile.hpp"
#include "platform/image/ImageFile.hpp"

namespace muvra {

namespace {

using platform::Image;

// A time that no media time can stand for would be clamped somewhere and measured nowhere.
double mediaTime(const nlohmann::json& object, const char* key) {
  const double ms = decode::number(object, key);
  // The test is negated so that NaN, for which the comparison is false, is refused too.
  if (!(std::abs(ms) <= kLongestTimelineMs))
    throw DecodeError("\"" + std::string(key) + "\" is " + millisecondsText(ms) +
                      " ms, beyond any media time");
  return ms;
}

void sizeImage(Image& target, int width, int height) {
  // An image of the right size keeps its old pixels and a new one starts unfilled, so callers must
  // write every pixel afterwards.
  if (target.width() != width || target.height() != height) target = Image::unfilled(width, height);
}

}  // namespace

SourcePiece SourcePiece::decode(const nlohmann::json& json) {
  const auto& object = decode::object(json, "the piece");
  SourcePiece piece;
  piece.path = decode::string(object, "path");
  piece.atMs = mediaTime(object, "atMs");
  piece.fromMs = mediaTime(object, "fromMs");
  piece.toMs = mediaTime(object, "toMs");
  // Three times within the limit can still add up past it: with atMs and toMs both at the limit
  // and fromMs 0, the end is twice as far.
  if (!(std::abs(piece.endMs()) <= kLongestTimelineMs))
    throw DecodeError("the piece ends at " + millisecondsText(piece.endMs()) + " ms, beyond any media time");
  piece.width = decode::number(object, "width");
  piece.height = decode::number(object, "height");
  piece.image = decode::optionalString(object, "image");
  return piece;
}

double SourceSpec::durationMs() const {
  if (pieces.empty()) return 0;
  // Starting from the first end instead of 0 lets the result be negative: a single piece with atMs
  // 0, fromMs 500 and toMs 200 ends at -300.
  double end = pieces.front().endMs();
  for (const SourcePiece& piece : pieces) end = std::max(end, piece.endMs());
  return end;
}

SourceSpec SourceSpec::decode(const nlohmann::json& json) {
  const auto& object = decode::object(json, "the timeline");
  SourceSpec spec;
  spec.width = decode::integer(object, "width");
  spec.height = decode::integer(object, "height");
  auto pieces = object.find("pieces");
  if (pieces == object.end() || pieces->is_null()) throw DecodeError("key \"pieces\" is missing");
  if (!pieces->is_array()) throw DecodeError("\"pieces\" is not a list");
  for (std::size_t i = 0; i < pieces->size(); ++i) {
    try {
      spec.pieces.push_back(SourcePiece::decode((*pieces)[i]));
    } catch (const DecodeError& error) {
      throw DecodeError("piece " + std::to_string(i) + ": " + error.what());
    }
  }
  auto times = object.find("decodeAtMs");
  if (times != object.end() && !times->is_null()) {
    if (!times->is_array()) throw DecodeError("\"decodeAtMs\" is not a list");
    // Made before the loop, so that an empty list stays distinct from an absent one.
    auto& list = spec.decodeAtMs.emplace();
    for (const auto& time : *times) list.push_back(decode::asNumber(time, "an element of \"decodeAtMs\""));
  }
  return spec;
}

SourceSpec SourceSpec::load(const std::string& path) {
  return decode(decode::parse(platform::readInputFile(path, platform::kJobFileLimit)));
}

std::string millisecondsText(double ms) {
  // The shortest form of a double needs at most 24 characters, as in -1.7976931348623157e+308, so
  // the buffer cannot run out and the error code is left unread.
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, ms);
  return std::string(text, written.ptr);
}

platform::Affine aspectFit(const platform::Size& picture, const platform::Size& canvas) {
  if (!(picture.width > 0 && picture.height > 0)) return {};
  // The smaller ratio keeps both sides inside. An 800 × 600 picture on 1920 × 1080 has ratios 2.4
  // and 1.8, so it becomes 1440 × 1080 and moves right by (1920 - 1440) / 2 = 240.
  const double s = std::min(canvas.width / picture.width, canvas.height / picture.height);
  return platform::Affine::scaling(s, s).then(platform::Affine::translation(
      (canvas.width - picture.width * s) / 2, (canvas.height - picture.height * s) / 2));
}

// frame_ takes its size from spec_, since the parameter has been moved from by then; this needs
// spec_ declared before frame_ in the class.
SourceFrames::SourceFrames(SourceSpec spec, VideoFrames::DecoderFactory openDecoder)
    : spec_(std::move(spec)),
      frame_{0, 0, static_cast<double>(spec_.width), static_cast<double>(spec_.height)},
      openDecoder_(std::move(openDecoder)) {}

SourceFrames::SourceFrames(const std::string& path) : SourceFrames(SourceSpec::load(path)) {}

std::optional<SourceFrames::Location> SourceFrames::locate(double atMs) const {
  if (!(atMs >= 0)) return std::nullopt;  // also NaN
  for (std::size_t i = 0; i < spec_.pieces.size(); ++i) {
    const SourcePiece& piece = spec_.pieces[i];
    if (atMs < piece.atMs) continue;
    // Being last lifts the end, not the start. With pieces over [0, 1000) and [2000, 3000), 1500
    // finds nothing, while 3500 gives index 1 and a media time 1500 ms after that piece's fromMs.
    if (atMs < piece.endMs() || i + 1 == spec_.pieces.size())
      return Location{i, piece.fromMs + (atMs - piece.atMs)};
  }
  return std::nullopt;
}

std::optional<std::pair<SourcePiece, double>> SourceFrames::piece(double atMs) const {
  auto location = locate(atMs);
  if (!location) return std::nullopt;
  return std::make_pair(spec_.pieces[location->index], location->mediaMs);
}

std::shared_ptr<const Image> SourceFrames::frame(double atMs) {
  const std::optional<SourcePicture> found = picture(atMs);
  return found ? found->image() : nullptr;
}

std::optional<SourcePicture> SourceFrames::picture(double atMs) {
  auto location = locate(atMs);
  if (!location) return std::nullopt;
  SourcePicture result;
  result.frames_ = this;
  const SourcePiece& piece = spec_.pieces[location->index];
  if (piece.image) {
    // A null picture, from an unreadable still, falls through to the video at the piece's path.
    if (auto picture = still(*piece.image)) {
      if (picture->width() != spec_.width || picture->height() != spec_.height) black();
      result.ready_ = fit(std::move(picture), Orientation::up, false);
      return result;
    }
  }
  auto reader = readers_.find(piece.path);
  if (reader == readers_.end()) {
    // Built before the map is touched: if opening throws, no entry stays behind and the next
    // request tries the file again. Pieces with the same path share one reader.
    auto opened = std::make_unique<VideoFrames>(piece.path, openDecoder_);
    reader = readers_.emplace(piece.path, std::move(opened)).first;
  }
  result.video_ = reader->second->frame(location->mediaMs);
  if (!result.video_) return std::nullopt;
  result.orientation_ = reader->second->orientation();
  // Made here, on the reading thread, for a picture that the fit places on it once upright.
  std::int64_t w = result.video_->width(), h = result.video_->height();
  // Compared as it will look once upright: a 1080 × 1920 frame with Orientation::right fills a
  // 1920 × 1080 canvas and needs no black.
  if (sideways(result.orientation_)) std::swap(w, h);
  if (!(w == spec_.width && h == spec_.height)) black();
  return result;
}

std::shared_ptr<const Image> SourcePicture::image() const {
  if (ready_) return ready_;
  std::shared_ptr<const Image> pixels;
  try {
    pixels = video_->image();
  } catch (const std::exception& error) {
    throw ExportFailure(error.what());
  }
  return frames_->fit(std::move(pixels), orientation_, true);
}

bool SourcePicture::shownAsItIs() const {
  // True only when neither turning nor scaling is left to do, so the decoder's rows are already
  // the canvas's rows. readyRows() and writeRows() must share this test: a true from the first
  // promises that the second takes its direct path.
  return !ready_ && video_ && orientation_ == Orientation::up && video_->width() == frames_->spec_.width &&
         video_->height() == frames_->spec_.height;
}

void SourcePicture::copyInto(Image& target) const {
  if (shownAsItIs()) {
    sizeImage(target, video_->width(), video_->height());
    try {
      video_->writeImage(target);
    } catch (const std::exception& error) {
      throw ExportFailure(error.what());
    }
    return;
  }
  const std::shared_ptr<const Image> picture = image();
  sizeImage(target, picture->width(), picture->height());
  copyPixels(*picture, target);
}

bool SourcePicture::readyRows(Image& target) const {
  if (!shownAsItIs()) {
    copyInto(target);
    return false;
  }
  // Only the size is settled here: the target holds old or unfilled pixels until writeRows() has
  // covered its rows.
  sizeImage(target, video_->width(), video_->height());
  return true;
}

std::optional<platform::Yuv420View> SourcePicture::yuv420() const {
  if (!shownAsItIs()) return std::nullopt;
  return video_->yuv420();
}

bool SourcePicture::writeRows(int top, platform::ImageView rows, int left) const {
  if (!shownAsItIs()) return false;
  try {
    return video_->writeRows(top, rows, left);
  } catch (const std::exception& error) {
    throw ExportFailure(error.what());
  }
}

void SourceFrames::close() {
  for (auto& [path, reader] : readers_) reader->cancel();
}

std::shared_ptr<const Image> SourceFrames::still(const std::string& path) {
  {
    const std::lock_guard lock(stillsLock_);
    if (auto found = stills_.find(path); found != stills_.end()) return found->second;
  }
  std::shared_ptr<const Image> picture;
  try {
    // Read with the lock released, so that addStill() on another thread need not wait for the
    // file.
    picture = std::make_shared<const Image>(platform::readImage(path));
  } catch (const std::exception&) {
    // Kept as unreadable: reading a broken picture again for every frame it covers costs the whole
    // file each time and ends the same way.
  }
  const std::lock_guard lock(stillsLock_);
  // emplace() keeps an entry that addStill() put there meanwhile and returns that one, so a path
  // never changes its picture.
  return stills_.emplace(path, picture).first->second;
}

void SourceFrames::addStill(const std::string& path, std::shared_ptr<const Image> picture) {
  const std::lock_guard lock(stillsLock_);
  stills_.emplace(path, std::move(picture));
}

bool canvasFits(std::int64_t width, std::int64_t height) { return platform::videoSizeFits(width, height); }

const std::shared_ptr<const Image>& SourceFrames::black() {
  if (black_) return black_;
  // An empty image stands for a canvas without area; fit() tests for it before it works out a
  // placement.
  if (spec_.width <= 0 || spec_.height <= 0) {
    black_ = std::make_shared<const Image>();
    return black_;
  }
  const std::string size = std::to_string(spec_.width) + " × " + std::to_string(spec_.height);
  if (!canvasFits(spec_.width, spec_.height))
    throw ExportFailure("Cannot make a canvas of " + size + " pixels");
  try {
    black_ = std::make_shared<const Image>(static_cast<int>(spec_.width), static_cast<int>(spec_.height),
                                           platform::Rgba{0, 0, 0, 255});
  } catch (const std::exception&) {
    throw ExportFailure("Cannot make a canvas of " + size + " pixels");
  }
  return black_;
}

std::shared_ptr<const Image> SourceFrames::fit(std::shared_ptr<const Image> picture, Orientation orientation,
                                               bool opaque) const {
  if (orientation != Orientation::up) picture = std::make_shared<const Image>(upright(*picture, orientation));
  const int w = picture->width(), h = picture->height();
  if (w == spec_.width && h == spec_.height) return picture;
  const std::shared_ptr<const Image>& base = black_;
  if (w <= 0 || h <= 0 || base->empty()) return base;
  const platform::Affine placement =
      aspectFit({static_cast<double>(w), static_cast<double>(h)}, {frame_.width, frame_.height});
  // An opaque picture of the canvas's aspect covers it all: no black to show, a plain resize does.
  if (opaque && placement.x0 == 0 && placement.y0 == 0 && w * placement.xx == frame_.width &&
      h * placement.yy == frame_.height) {
    // Reached by a 960 × 540 video frame on 1920 × 1080, with scale 2 and no shift. Stills never
    // get here: picture() passes them as not opaque, since black must show through their
    // transparent pixels. The comparisons are exact, and a rounding miss merely takes the drawing
    // path below.
    return std::make_shared<const Image>(platform::scaled(*picture, base->width(), base->height()));
  }
  // Drawn on a copy, because black_ is shared by all the pictures that need fitting.
  Image canvas = Image::copyOf(*base);
  platform::draw(*picture, canvas, placement);
  return std::make_shared<const Image>(std::move(canvas));
}

}  // namespace muvra
