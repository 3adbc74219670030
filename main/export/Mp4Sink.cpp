/*
 * Feeds RGBA frames and an optional audio mix to a media writer that works on a temporary file.
 * The constructor checks the job, then opens the file, the writer and its session before the audio
 * starts. Frames arrive as pixels through write(), or converted by prepare() or prepareStretched()
 * and then passed to writePrepared(); both ways meet in append(), which derives the time from the
 * index. finish() comes last and ends the audio, the writer and the file in that order.
 */
#include "export/Mp4Sink.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>

#include "base/ExportFailure.hpp"
#include "base/Output.hpp"

namespace muvra {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// The recorders' preset: it keeps a 1920 × 1080, 60 fps export faster than real time on two cores.
constexpr const char* kPreset = "veryfast";
constexpr std::int64_t kLowestBitRate = 1000;
// Free frame buffers kept for reuse: the encoder's queue and the frames being composed at once.
constexpr std::size_t kKeptBuffers = 12;

// Takes the whole job so that the message shows both sides, whichever one is out of range.
int side(std::int64_t value, const ExportJob& job) {
  if (value < 1 || value > INT_MAX) {
    throw ExportFailure("Invalid video size " + std::to_string(job.width) + " x " +
                        std::to_string(job.height));
  }
  return static_cast<int>(value);
}

std::int64_t checkedFps(std::int64_t fps) {
  // The frame rate is the timescale of the frame times.
  if (fps < 1 || fps > INT_MAX) throw ExportFailure("Invalid frame rate " + std::to_string(fps));
  return fps;
}

// The encoder writes an odd side one pixel shorter (4:2:0 H.264 crops only in steps of two); the
// person who chose the size hears of it once.
void reportEvenSize(const std::string& path, int width, int height) {
  // A 1921 x 1080 job is logged as written at 1920 x 1080, with the last column left out.
  const bool column = width % 2 != 0, row = height % 2 != 0;
  if (!column && !row) return;
  const std::string left = column && row ? "last column and row" : column ? "last column" : "last row";
  log(path + " is written at " + std::to_string(width - width % 2) + " x " +
      std::to_string(height - height % 2) + ", the " + left + " of the " + std::to_string(width) + " x " +
      std::to_string(height) + " frames left out: H.264 4:2:0 takes even sizes only");
}

}  // namespace

std::int64_t Mp4Sink::frameTimeNs(std::int64_t index, std::int64_t fps) {
  // The product is formed in 128 bits, and adding half the rate rounds to the nearest nanosecond:
  // frame 1 at 60 fps gives (1000000000 + 30) / 60 = 16666667. Each time comes from the index
  // alone, so rounding errors never add up.
  const __int128 scaled = static_cast<__int128>(index) * kNsPerSecond;
  return static_cast<std::int64_t>((scaled + fps / 2) / fps);
}

// Members initialise in declaration order, so both sides and the rate are checked before the
// buffer size is computed from them.
Mp4Sink::Mp4Sink(const ExportJob& job)
    : path_(job.output),
      width_(side(job.width, job)),
      height_(side(job.height, job)),
      fps_(checkedFps(job.fps)),
      frameCount_(static_cast<std::int64_t>(job.frames.size())),
      buffers_(std::size_t(width_) * std::size_t(height_) * 4, kKeptBuffers) {
  if (job.audio && !job.audio->empty()) {
    // The mix is as long as the video: 300 frames at 60 fps ask for 5 seconds. The result may be
    // null, so later steps test audio_ and not the job.
    audio_ = AudioMixFeeder::make(*job.audio, static_cast<double>(frameCount_) / static_cast<double>(fps_));
  }

  try {
    // Opened only once size, rate and audio are accepted, so a job refused for those creates no
    // output file.
    output_.emplace(path_);
  } catch (const std::exception& error) {
    throw ExportFailure("Cannot create " + path_ + ": " + error.what());
  }
  platform::MediaWriterSettings settings;
  settings.path = output_->path();
  settings.fd = output_->fd();
  settings.shownPath = path_;
  settings.container = "mp4";
  settings.realTime = false;
  // output_ owns the temporary file until commit(), so the writer leaves its removal to it.
  settings.removeUnfinished = false;
  platform::VideoTrackSettings video;
  video.width = width_;
  video.height = height_;
  // Makes the track's timescale a multiple of the frame rate, so every frame time is exact.
  video.expectedFrameRate = static_cast<int>(fps_);
  // libx264 counts whole kbit/s and refuses none at all.
  video.averageBitRate = std::max<std::int64_t>(job.videoBitRate(), kLowestBitRate);
  video.preset = kPreset;
  video.bt709 = true;
  settings.video = video;
  if (audio_) settings.audio = AudioMixFeeder::inputSettings();
  try {
    writer_ = platform::openMediaWriter(settings);
  } catch (const std::exception& error) {
    const std::string reason = error.what();
    throw ExportFailure(reason.empty() ? "Cannot write " + path_ : reason);
  }

  reportEvenSize(path_, width_, height_);
  writer_->startSession(0);
  if (audio_) audio_->start(*writer_);
}

Mp4Sink::~Mp4Sink() = default;

// Runs before a frame is copied or handed on, so an encoder failure caused by an earlier frame
// stops the export at the next one.
void Mp4Sink::checkWriter(std::int64_t index) const {
  if (auto failure = writer_->failure()) {
    throw ExportFailure(failure->empty() ? "Cannot write frame " + std::to_string(index) : *failure);
  }
}

void Mp4Sink::write(platform::ConstImageView frame, std::int64_t index) {
  checkWriter(index);
  std::shared_ptr<std::uint8_t> buffer;
  try {
    buffer = buffers_.take();
  } catch (const std::bad_alloc&) {
    throw ExportFailure("Cannot allocate a frame buffer");
  }
  const std::ptrdiff_t stride = std::ptrdiff_t{width_} * 4;
  const platform::ConstImageView part = frame.region({0, 0, width_, height_});
  // A reused buffer can still hold an earlier frame, so it is cleared when the picture does not
  // fill it: a frame 1000 pixels wide in a 1280 pixel video leaves 280 zeroed columns on the
  // right.
  if (part.width() != width_ || part.height() != height_) std::memset(buffer.get(), 0, stride * height_);
  for (int y = 0; y < part.height(); ++y) {
    std::memcpy(buffer.get() + y * stride, part.row(y), std::size_t(part.width()) * 4);
  }
  platform::VideoFrame picture;
  picture.pixels = buffer.get();
  // Moved only after the raw pointer is read; the owner keeps the pixels alive while the picture
  // is in use.
  picture.owner = std::move(buffer);
  append(std::move(picture), index);
}

void Mp4Sink::prepare(platform::ConstImageView frame, const platform::PixelRect& area,
                      std::shared_ptr<const platform::PreparedVideo>& prepared,
                      const platform::PreparedVideo* same) {
  // Returns with `prepared` just as the caller passed it.
  if (frame.width() != width_ || frame.height() != height_) return;
  platform::VideoFrame picture = platform::VideoFrame::borrowing(frame);
  // The caller's earlier result travels in with the picture, and whatever the writer leaves there
  // is handed back.
  picture.prepared = std::move(prepared);
  writer_->prepareVideo(picture, area, same);
  prepared = std::move(picture.prepared);
}

bool Mp4Sink::prepareStretched(const platform::StretchedYuv420& source, const platform::PixelRect& area,
                               std::shared_ptr<const platform::PreparedVideo>& prepared) {
  // Carries no pixels, only the video's size and order; the content comes from `source`.
  // `prepared` is handed back even when the writer declines.
  platform::VideoFrame picture;
  picture.order = platform::PixelOrder::rgba;
  picture.width = width_;
  picture.height = height_;
  picture.prepared = std::move(prepared);
  const bool taken = writer_->prepareVideoStretched(picture, area, source);
  prepared = std::move(picture.prepared);
  return taken;
}

void Mp4Sink::writePrepared(std::shared_ptr<const platform::PreparedVideo> frame, std::int64_t index) {
  checkWriter(index);
  platform::VideoFrame picture;
  picture.prepared = std::move(frame);
  append(std::move(picture), index);
}

void Mp4Sink::append(platform::VideoFrame picture, std::int64_t index) {
  picture.order = platform::PixelOrder::rgba;
  picture.width = width_;
  picture.height = height_;
  if (picture.pixels) picture.stride = std::ptrdiff_t{width_} * 4;
  picture.ptsNs = frameTimeNs(index, fps_);
  if (!writer_->appendVideo(std::move(picture))) {
    const auto failure = writer_->failure();
    throw ExportFailure(failure && !failure->empty() ? *failure
                                                     : "Cannot append frame " + std::to_string(index));
  }
}

void Mp4Sink::finish() {
  // Goes first because the pump appends to the writer, which must still be open; a failure here
  // leaves the output uncommitted.
  if (audio_) audio_->finish();
  try {
    // The end time is that of the frame after the last, so the last frame keeps its full duration.
    writer_->finish(frameTimeNs(frameCount_, fps_));
  } catch (const std::exception& error) {
    const std::string reason = error.what();
    throw ExportFailure(reason.empty() ? "Cannot finish " + path_ : reason);
  }
  try {
    output_->commit();
  } catch (const std::exception& error) {
    throw ExportFailure("Cannot finish " + path_ + ": " + error.what());
  }
}

}  // namespace muvra
