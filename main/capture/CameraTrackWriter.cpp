/*
 * Records a camera into an mp4 of its own beside a screen recording. Frames arrive on the camera's
 * thread, hop to the sample queue one at a time, and are checked, retimed and appended there; the
 * first frame that passes the checks opens the file. Each written frame carries two times: its
 * place on the recording's timeline decides whether it belongs, while its own time is what the
 * file stores. Stopping halts the camera first and then drains the queue, after which the stopping
 * thread may touch the writer state that the queue owned until then.
 */
#include "capture/CameraTrackWriter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

#include "capture/RecorderError.hpp"
#include "capture/SourceVideo.hpp"
#include "capture/SourceVideoTrack.hpp"
#include "capture/UnfinishedFile.hpp"

namespace muvra {

namespace {

constexpr int kFramesPerSecond = 30;

// Rounds to the nearest millisecond, halves away from zero: 1,499,999 ns gives 1 and 1,500,000 ns
// gives 2.
int64_t roundedMs(int64_t fromNs, int64_t toNs) {
  return static_cast<int64_t>(std::round((static_cast<double>(toNs) - static_cast<double>(fromNs)) / 1e6));
}

std::string reason(const std::exception& error) {
  std::string text = error.what();
  return text.empty() ? "unknown" : text;
}

// A row needs four bytes a pixel, so a picture 1280 wide needs a stride of at least 5120; a
// negative stride is refused. fittedSize() divides by both sides and relies on the zero check
// here.
bool usable(const platform::VideoFrame& picture) {
  return picture.pixels != nullptr && picture.width > 0 && picture.height > 0 &&
         picture.stride >= static_cast<std::ptrdiff_t>(picture.width) * 4;
}

}  // namespace

Payload CameraTrackResult::payload() const {
  return {{"file", file},
          {"offsetMs", offsetMs},
          {"durationMs", durationMs},
          {"width", width},
          {"height", height}};
}

// 1920 x 1080 scales by 2/3 to 1280 x 720. 1080 x 1920 scales by 0.375 to 405 x 720, and halving,
// rounding and doubling turns 405 into 406.
CameraTrackWriter::Size CameraTrackWriter::fittedSize(int width, int height) {
  const double w = width;
  const double h = height;
  const double s = std::min({720.0 / h, 1280.0 / w, 1.0});
  return {2 * static_cast<int>(std::round(w * s * 0.5)), 2 * static_cast<int>(std::round(s * h * 0.5))};
}

CameraTrackWriter::CameraTrackWriter(const platform::CaptureDeviceInfo& device, std::filesystem::path url,
                                     platform::SerialQueue& queue, PauseClock& pauses,
                                     VideoStartTime videoStart, platform::MediaWriterFactory openWriter)
    : url_(std::move(url)),
      queue_(queue),
      pauses_(pauses),
      videoStart_(std::move(videoStart)),
      open_(std::move(openWriter)) {
  try {
    camera_ = platform::CameraCapture::open(device.uniqueId);
  } catch (const platform::CameraUnusable& error) {
    log("camera " + device.uniqueId + " cannot be attached: " + reason(error));
    throw RecorderError::writerFailed("cannot attach camera");
  }
  // An empty result is refused as well, so warmUp() can use camera_ without a check.
  if (!camera_) throw RecorderError::writerFailed("cannot attach camera");
}

// After finish() the writer is gone, so a completed file stays; only a file still open is
// cancelled and removed.
CameraTrackWriter::~CameraTrackWriter() {
  stopCamera();
  if (writer_) {
    writer_->cancel();
    writer_.reset();
    removeFile();
  }
}

void CameraTrackWriter::warmUp(double timeoutSeconds) {
  try {
    camera_->start([this](platform::CameraFrame frame) { deliver(std::move(frame)); });
  } catch (const std::exception& error) {
    log("camera did not start: " + reason(error));
    return;
  }
  std::unique_lock lock(warmUpLock_);
  const auto timeout = std::chrono::duration<double>(std::max(0.0, timeoutSeconds));
  // The predicate covers a frame that came before the wait began, and spurious wakeups. A negative
  // timeout counts as zero.
  warmedUp_.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout),
                     [this] { return delivered_; });
}

// On the camera's thread.
void CameraTrackWriter::deliver(platform::CameraFrame frame) {
  // exchange() returns the old value: true means an earlier frame still waits, and this one is
  // dropped.
  if (pending_.exchange(true)) return;
  queue_.async([this, frame = std::move(frame)]() mutable {
    // Cleared before the append, so one further frame can queue up while this one is being
    // written.
    pending_ = false;
    append(std::move(frame));
  });
}

// On the sample queue.
void CameraTrackWriter::append(platform::CameraFrame frame) {
  {
    // Any frame ends the warm-up, even one dropped below for its picture or for coming before the
    // video's start.
    std::lock_guard lock(warmUpLock_);
    if (!delivered_) {
      delivered_ = true;
      warmedUp_.notify_all();
    }
  }
  if (!usable(frame.picture)) return;
  const std::optional<int64_t> videoStart = videoStart_();
  if (!videoStart) return;
  // Camera frames are stamped on the host clock already.
  const int64_t hostPts = frame.timing.ptsNs;
  auto moved = pauses_.retime(std::move(frame), hostPts);
  if (!moved) return;
  auto& [retimed, recordingPts] = *moved;
  const int64_t own = retimed.timing.ptsNs;
  // Both ends are inclusive. Until cutAt() is called, cut_ is the largest int64_t and excludes
  // nothing.
  if (recordingPts < *videoStart || recordingPts > cut_) return;
  // If opening fails, writer_ stays empty and the next accepted frame tries again.
  if (!writer_) {
    if (!openWriter(retimed.picture)) return;
    startPts_ = *videoStart;
    firstHostPts_ = recordingPts;
    firstPts_ = own;
    // The session starts in the frame's own time, so the pictures must be stamped with that time
    // too, not with recordingPts.
    writer_->startSession(own);
  }
  if (failure_.check(*writer_) || !writer_->readyForMoreVideo()) return;
  retimed.picture.ptsNs = own;
  try {
    if (writer_->appendVideo(std::move(retimed.picture))) lastPts_ = own;
  } catch (const std::exception&) {
    // A frame the encoder cannot take is lost like one that finds it busy.
  }
}

bool CameraTrackWriter::openWriter(const platform::VideoFrame& first) {
  const Size fitted = fittedSize(first.width, first.height);
  removeFile();
  const auto video =
      SourceVideo::settings(fitted.width, fitted.height, kFramesPerSecond,
                            SourceVideo::Extra{.scalingMode = SourceVideo::ScalingMode::resizeAspect});
  platform::MediaWriterSettings settings;
  settings.path = url_.string();
  settings.container = "mp4";
  settings.video = sourceVideoTrack(video);
  settings.video->keyFramesByTime = true;
  settings.realTime = true;
  // Whatever ends the process, the file plays up to its last fragment; this writer decides what goes.
  settings.fragmented = true;
  settings.removeUnfinished = false;
  try {
    writer_ = open_(settings);
  } catch (const std::exception& error) {
    log("camera writer failed: " + reason(error));
    failure_.report(reason(error));
    writer_.reset();
    return false;
  }
  if (!writer_) return false;
  size_ = fitted;
  return true;
}

std::optional<CameraTrackResult> CameraTrackWriter::finish(std::optional<int64_t> endHostNs) {
  if (finished_) return std::nullopt;
  finished_ = true;
  stopCamera();
  // lastPts_ is empty when the file was opened but no picture was taken; that case is cancelled
  // below.
  if (writer_ && firstPts_ && lastPts_) {
    // The last picture is held until the recording's end, in the frames' own time.
    int64_t end = *lastPts_;
    // With the first frame at 5000 ms on the recording's timeline and 900 ms in its own time, an
    // end at 8000 becomes 3900. The max keeps the end from falling before the last picture.
    if (endHostNs) end = std::max(end, *endHostNs - *firstHostPts_ + *firstPts_);
    try {
      writer_->finish(end);
    } catch (const std::exception& error) {
      log("camera writer did not finish: " + reason(error));
      failure_.report(reason(error));
      writer_.reset();
      // What was written before the failure still plays: it stays, described as it is.
      if (const auto playable = playableMilliseconds(url_.string())) {
        return CameraTrackResult{.file = url_.filename().string(),
                                 .offsetMs = roundedMs(*startPts_, *firstHostPts_),
                                 .durationMs = *playable,
                                 .width = size_.width,
                                 .height = size_.height};
      }
      removeFile();
      return std::nullopt;
    }
    writer_.reset();
    return CameraTrackResult{
        .file = url_.filename().string(),
        .offsetMs = roundedMs(*startPts_, *firstHostPts_),
        .durationMs = roundedMs(*firstPts_, end),
        .width = size_.width,
        .height = size_.height,
    };
  }
  if (writer_) {
    writer_->cancel();
    writer_.reset();
  }
  removeFile();
  return std::nullopt;
}

// The camera stops before the drain; the other way round, a new frame could be queued behind it.
// On the queue's own thread the drain is skipped, since a sync there would wait for itself.
void CameraTrackWriter::stopCamera() {
  if (camera_) camera_->stop();
  // Frames handed over before the stop must not outlive this writer.
  if (!queue_.isQueueThread()) queue_.sync([] {});
}

// The error_code overload does not throw for a missing file or a failed removal, which the
// destructor depends on.
void CameraTrackWriter::removeFile() const {
  std::error_code ignored;
  std::filesystem::remove(url_, ignored);
}

}  // namespace muvra
