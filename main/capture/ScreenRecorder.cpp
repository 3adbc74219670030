#include "capture/ScreenRecorder.hpp"

#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

#include "base/Saturate.hpp"
#include "capture/Screens.hpp"
#include "platform/HostClock.hpp"
#include "services/Cameras.hpp"
#include "services/Microphones.hpp"
#include "services/Permissions.hpp"

namespace muvra {

using platform::Point;
using platform::Rect;

namespace {

double minX(const Rect& r) { return std::min(r.x, r.x + r.width); }
double maxX(const Rect& r) { return std::max(r.x, r.x + r.width); }
double minY(const Rect& r) { return std::min(r.y, r.y + r.height); }
double maxY(const Rect& r) { return std::max(r.y, r.y + r.height); }

// The left and bottom edges belong to the rectangle, the right and top ones do not.
bool contains(const Rect& r, Point p) {
  return r.width != 0 && r.height != 0 && p.x >= minX(r) && p.x < maxX(r) && p.y >= minY(r) && p.y < maxY(r);
}

// A client's pointer may lie anywhere (x = 1e300): held to the range, never converted out of it.
int64_t rounded(double value) {
  if (!std::isfinite(value)) return 0;
  return saturatingInt64(std::round(value));
}

void removeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

ScreenRecorder::ScreenRecorder() : ScreenRecorder(Platform()) {}

ScreenRecorder::ScreenRecorder(Platform platform)
    : loop_(platform.loop ? *platform.loop : platform::MainLoop::main()),
      openCapture_(platform.openCapture ? std::move(platform.openCapture)
                                        : platform::ScreenCaptureFactory(platform::openScreenCapture)),
      openWriter_(platform.openWriter ? std::move(platform.openWriter)
                                      : platform::MediaWriterFactory(platform::openMediaWriter)),
      clock_(platform.clock ? std::move(platform.clock) : std::function<double()>(platform::hostTimeSeconds)),
      pauses_(std::make_shared<PauseClock>()),
      cursor_(CursorTracker::create(*pauses_, {nullptr, &loop_, clock_})),
      events_(EventTracker::create(*pauses_, {nullptr, nullptr, nullptr, &loop_, clock_})),
      queue_(std::make_unique<platform::SerialQueue>("muvra.recorder.samples")) {}

ScreenRecorder::~ScreenRecorder() {
  // Nothing may call into a recorder that is gone: stop the captures and let the queue run dry.
  if (stream_) stream_->stop();
  if (systemCapture_) systemCapture_->stop();
  if (micCapture_) micCapture_->stop();
  queue_->sync([] {});
  // The camera writer uses the queue, which goes before it.
  camera_.reset();
  if (writer_) writer_->cancel();
}

ScreenRecorder::Started ScreenRecorder::start(const CaptureTarget& target, const std::string& output,
                                              bool systemAudio, const std::optional<std::string>& micDeviceId,
                                              const std::optional<std::string>& cameraDeviceId,
                                              const std::vector<uint32_t>& excludeWindowIds) {
  if (stream_) throw RecorderError::alreadyRecording();
  if (!Permissions::probeScreenCapture()) throw RecorderError::permissionDenied();

  ResolvedTarget resolved = ResolvedTarget::resolve(target, excludeWindowIds);

  std::filesystem::path folder = std::filesystem::absolute(std::filesystem::path(output));
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder)) {
    if (!error) error = std::make_error_code(std::errc::not_a_directory);
    throw std::runtime_error("Cannot create the folder " + folder.string() + ": " + error.message());
  }
  removeQuietly(folder / "screen.mp4");
  removeQuietly(folder / "events.json");

  platform::StreamConfiguration config = resolved.configuration();
  config.minimumFrameInterval = 1.0 / 60;
  config.showsCursor = false;

  // Opening a device is the only access check this platform has; a refusal shows when it is attached.
  std::optional<platform::CaptureDeviceInfo> mic;
  if (micDeviceId) {
    mic = Microphones::device(*micDeviceId);
    if (!mic) throw RecorderError::microphoneNotFound();
  }
  std::optional<platform::CaptureDeviceInfo> camDevice;
  if (cameraDeviceId) {
    camDevice = Cameras::device(*cameraDeviceId);
    if (!camDevice) throw RecorderError::cameraNotFound();
  }

  // A writer that a failed start or stop left behind goes first: dropped later, it would remove the file
  // of the new one when both have the same address.
  if (writer_) {
    writer_->cancel();
    writer_.reset();
  }
  auto writer = openScreenWriter(folder, resolved.pixelWidth, resolved.pixelHeight);

  // The new recording's state. Nothing is queued now (the last recording drained the queue); the block
  // makes the queue see it whole.
  std::set<int64_t> excluded(excludeWindowIds.begin(), excludeWindowIds.end());
  std::optional<uint32_t> capturedWindow;
  if (target.kind == "window") capturedWindow = target.windowId;
  events_ = EventTracker::create(*pauses_, {nullptr, nullptr, nullptr, &loop_, clock_});
  queue_->sync([&] {
    writer_ = std::move(writer);
    sessionStarted_ = false;
    frames_ = 0;
    lastProgressSecond_ = -1;
    activeTarget_ = resolved;
    excludedWindowIDs_ = excluded;
    capturedWindowID_ = capturedWindow;
    pauses_->reset();
    systemAudio_ =
        systemAudio ? std::make_unique<AudioTrackWriter>("system", folder / "system.m4a") : nullptr;
    micAudio_ = mic ? std::make_unique<AudioTrackWriter>("mic", folder / "mic.m4a") : nullptr;
  });
  outputDirectory_ = folder;
  {
    std::lock_guard lock(endedLock_);
    endedReason_.reset();
  }

  if (camDevice) {
    // Its failure passes on as it is; the camera then never started.
    auto camera = std::make_unique<CameraTrackWriter>(
        *camDevice, folder / "camera.mp4", *queue_, *pauses_, [this] { return videoStartTime(); },
        openWriter_);
    camera->warmUp();
    camera_ = std::move(camera);
  }

  std::unique_ptr<platform::ScreenCaptureStream> stream;
  try {
    stream = openCapture_(resolved.filter, config);
    stream->start(
        [this](platform::CapturedFrame captured) {
          // Idle frames carry nothing, and a queue already holding a few pictures gets no more: the
          // capture thread never waits for the encoder.
          if (captured.status != platform::CapturedFrame::Status::complete) return;
          if (pendingFrames_.load() >= queueDepth) return;
          ++pendingFrames_;
          queue_->async([this, captured = std::move(captured)]() mutable {
            --pendingFrames_;
            handleScreenFrame(std::move(captured));
          });
        },
        [this](const std::string& reason) { captureStopped(reason); });
  } catch (...) {
    finishCamera();
    throw;
  }
  stream_ = std::move(stream);

  try {
    // The system's sound comes from a capture of its own, started with the screen.
    if (systemAudio) {
      systemCapture_ = platform::AudioCapture::systemAudio();
      systemCapture_->start([this](platform::AudioChunk chunk) {
        queue_->async([this, chunk = std::move(chunk)]() mutable { handleSystemAudio(std::move(chunk)); });
      });
    }
    if (mic) {
      micCapture_ = platform::AudioCapture::microphone(mic->uniqueId);
      micCapture_->start([this](platform::AudioChunk chunk) {
        queue_->async([this, chunk = std::move(chunk)]() mutable { handleMicrophone(std::move(chunk)); });
      });
    }
  } catch (...) {
    abandonStart();
    throw;
  }

  std::string path = (folder / "screen.mp4").string();
  emitEvent("started", {{"path", path}});
  return {path, resolved.pixelWidth, resolved.pixelHeight};
}

void ScreenRecorder::abandonStart() {
  stream_->stop();
  stream_.reset();
  if (systemCapture_) systemCapture_->stop();
  if (micCapture_) micCapture_->stop();
  // Every buffer of this start is handled before its writers go, so none reaches a replaced one.
  queue_->sync([] {});
  systemCapture_.reset();
  micCapture_.reset();
  // The first frame may have started the trackers; the block that does so ran before this one.
  auto events = events_;
  auto cursor = cursor_;
  loop_.invoke([&] {
    events->hold();
    events->stopWatching();
    cursor->cancel();
  });
  finishCamera();
  if (writer_) writer_->cancel();
  writer_.reset();
  systemAudio_.reset();
  micAudio_.reset();
  sessionStarted_ = false;
  if (outputDirectory_) removeQuietly(*outputDirectory_ / "screen.mp4");
  outputDirectory_.reset();
  pauses_->reset();
}

std::optional<CameraTrackResult> ScreenRecorder::finishCamera() {
  if (!camera_) return std::nullopt;
  auto result = camera_->finish();
  camera_.reset();
  return result;
}

Payload ScreenRecorder::pause() {
  if (!stream_) throw RecorderError::notRecording();
  double t = clock_();
  if (!pauses_->pause(t)) throw RecorderError::alreadyPaused();
  double seconds = queue_->sync([&] { return recordedSeconds(t); });
  auto cursor = cursor_;
  loop_.post([cursor] { cursor->clearKeyPress(); });
  emitEvent("paused", {{"seconds", seconds}});
  return {{"paused", true}, {"seconds", seconds}};
}

Payload ScreenRecorder::resume() {
  if (!stream_) throw RecorderError::notRecording();
  double t = clock_();
  if (!pauses_->resume(t)) throw RecorderError::notPaused();
  double seconds = queue_->sync([&] { return recordedSeconds(t); });
  auto cursor = cursor_;
  auto events = events_;
  loop_.post([cursor, events] {
    cursor->clearKeyPress();
    events->checkWindowNow();
  });
  emitEvent("resumed", {{"seconds", seconds}});
  return {{"paused", false}, {"seconds", seconds}};
}

Payload ScreenRecorder::moveCursor(double x, double y, CursorTracker::PointerAction action,
                                   std::optional<double> durationMs) {
  if (!stream_ || !activeTarget_) throw RecorderError::notRecording();
  ResolvedTarget target = *activeTarget_;
  auto cursor = cursor_;
  auto events = events_;
  return loop_.invoke([&]() -> Payload {
    double h = Screens::primaryHeight();
    Rect f = target.cursorFrame ? target.cursorFrame() : Rect{};
    events->hold();
    Point p{x, h - y};
    std::optional<double> duration;
    if (durationMs) duration = *durationMs / 1000;
    double d = cursor->glide(p, action, duration, f);
    return {{"x", rounded((x - minX(f)) * target.scale)},
            {"y", rounded((maxY(f) - (h - y)) * target.scale)},
            {"inFrame", contains(f, p)},
            {"durationMs", rounded(d * 1000)}};
  });
}

Payload ScreenRecorder::stop() {
  if (!stream_ || !writer_ || !outputDirectory_) throw RecorderError::notRecording();
  const std::filesystem::path folder = *outputDirectory_;

  stream_->stop();
  {
    std::lock_guard lock(endedLock_);
    if (endedReason_)
      log("stop found the capture already ended after " + std::to_string(frames_.load()) +
          " frames: " + *endedReason_);
  }
  if (systemCapture_) systemCapture_->stop();
  stream_.reset();
  if (micCapture_) micCapture_->stop();
  // Every buffer delivered until now is handled before any writer finishes.
  queue_->sync([] {});
  systemCapture_.reset();
  micCapture_.reset();
  // So is the start of the trackers that the first frame asked for.
  loop_.invoke([] {});

  events_->stop(folder);

  Payload audio = Payload::array();
  for (auto* track : {&systemAudio_, &micAudio_}) {
    if (!*track) continue;
    if (auto result = (*track)->finish()) audio.push_back(result->payload());
    track->reset();
  }

  Payload camera = nullptr;
  if (auto result = finishCamera()) camera = result->payload();

  try {
    finishScreenWriter();
  } catch (...) {
    // The pointer tracker must not go on sampling a recording that is over.
    auto cursor = cursor_;
    loop_.invoke([cursor] { cursor->cancel(); });
    throw;
  }

  auto cursor = cursor_;
  size_t cursorSamples = loop_.invoke([&] { return cursor->stop(folder); });

  double seconds = sessionStarted_ ? static_cast<double>(lastPts_ - firstPts_) / 1e9 : 0.0;
  writer_.reset();
  outputDirectory_.reset();
  sessionStarted_ = false;
  pauses_->reset();

  Payload result = {{"frames", frames_.load()},       {"seconds", seconds},
                    {"cursorSamples", cursorSamples}, {"clicksAvailable", cursor_->clicksAvailable()},
                    {"audio", std::move(audio)},      {"camera", std::move(camera)}};
  emitEvent("stopped", result);
  return result;
}

void ScreenRecorder::captureStopped(const std::string& reason) {
  {
    std::lock_guard lock(endedLock_);
    endedReason_ = reason;
  }
  log("capture stopped on its own after " + std::to_string(frames_.load()) + " frames: " + reason);
  emitEvent("error", {{"message", reason}});
}

}  // namespace muvra
