#include "capture/ScreenRecorder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <future>
#include <limits>
#include <system_error>
#include <utility>

#include "base/Saturate.hpp"
#include "base/Timeout.hpp"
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

// The folder of `output`, made with its missing parents; a relative path is taken from the current
// folder. An empty path names no folder at all.
std::filesystem::path recordingFolder(const std::string& output) {
  std::error_code error;
  std::filesystem::path folder;
  if (output.empty()) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  } else {
    folder = std::filesystem::absolute(std::filesystem::path(output), error);
  }
  if (!error) std::filesystem::create_directories(folder, error);
  if (!error && !std::filesystem::is_directory(folder))
    error = std::make_error_code(std::errc::not_a_directory);
  if (error) {
    const std::string shown = output.empty() ? "\"\"" : folder.empty() ? output : folder.string();
    throw std::runtime_error("Cannot create the folder " + shown + ": " + error.message());
  }
  return folder;
}

// What a recording whose stop failed (a full disk) still holds, for the stop's error: each media file
// that plays, up to when on the recording's timeline.
std::string keptMedia(const std::filesystem::path& folder, const Payload& audio, const Payload& camera) {
  std::vector<std::string> kept;
  const auto upTo = [&](const std::string& file, int64_t ms) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(ms) / 1000);
    kept.push_back(file + " up to " + seconds + " s");
  };
  if (auto ms = playableMilliseconds((folder / "screen.mp4").string())) upTo("screen.mp4", *ms);
  for (const auto& track : audio)
    upTo(track["file"], track["offsetMs"].get<int64_t>() + track["durationMs"].get<int64_t>());
  if (!camera.is_null())
    upTo(camera["file"], camera["offsetMs"].get<int64_t>() + camera["durationMs"].get<int64_t>());
  if (kept.empty()) return "nothing of the recording plays";
  std::string text = "what plays is kept: ";
  for (size_t i = 0; i < kept.size(); ++i) text += (i ? ", " : "") + kept[i];
  return text;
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
      queue_(std::make_unique<platform::SerialQueue>("muvra.recorder.samples")) {
  // A capture of the system's sound opened only at "start" would miss what the device rendered ahead.
  platform::AudioCapture::prepareSystemAudio();
}

ScreenRecorder::~ScreenRecorder() {
  sideFiles_.reset();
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
  std::lock_guard commands(commandLock_);
  if (stream_) throw RecorderError::alreadyRecording();
  if (!Permissions::probeScreenCapture()) throw RecorderError::permissionDenied();

  ResolvedTarget resolved = ResolvedTarget::resolve(target, excludeWindowIds);
  // Refused in words before any folder or file is made, rather than by the encoder once it opens.
  if (!platform::videoSizeFits(resolved.pixelWidth, resolved.pixelHeight)) {
    throw CaptureTargetError::invalid("a picture of " + std::to_string(resolved.pixelWidth) + " x " +
                                      std::to_string(resolved.pixelHeight) +
                                      " pixels is too large to record");
  }
  // H.264 4:2:0 takes even sides: a display of odd pixels records without its last column or row. The
  // reply, the pointer's samples (from the top-left) and "inFrame" go by the picture recorded.
  if (resolved.pixelWidth % 2 != 0 || resolved.pixelHeight % 2 != 0) {
    resolved.pixelWidth -= resolved.pixelWidth % 2;
    resolved.pixelHeight -= resolved.pixelHeight % 2;
    const double width = resolved.pixelWidth / resolved.scale, height = resolved.pixelHeight / resolved.scale;
    resolved.cursorFrame = [whole = std::move(resolved.cursorFrame), width, height] {
      const Rect f = whole ? whole() : Rect{};
      const double w = std::min(f.width, width), h = std::min(f.height, height);
      return Rect{f.x, f.y + f.height - h, w, h};
    };
  }

  const std::filesystem::path folder = recordingFolder(output);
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

  // A writer that a failed start or stop left behind goes first, its file left as it is: it belongs to
  // that earlier recording, which may be in another folder.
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
  lastQueuedNs_ = std::numeric_limits<int64_t>::min() / 2;
  queue_->sync([&] {
    writer_ = std::move(writer);
    screenFailure_ = std::make_unique<WriteFailureReport>();
    lastPicture_.reset();
    sessionStarted_ = false;
    frames_ = 0;
    lastProgressSecond_ = -1;
    announced_ = false;
    heldProgress_.clear();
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
          // Idle frames carry nothing new; one goes on now and then to repeat the last picture. A queue
          // already holding a few pictures gets no more: the capture thread never waits for the encoder.
          const int64_t at = captured.timing.ptsNs;
          if (captured.status != platform::CapturedFrame::Status::complete &&
              at - lastQueuedNs_ < kRepeatAfterNs)
            return;
          if (pendingFrames_.load() >= queueDepth) return;
          lastQueuedNs_ = at;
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
  sideFiles_ = std::make_unique<SideFiles>(folder, cursor_, events_);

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
  queue_->sync([this] { announce(); });
  return {path, resolved.pixelWidth, resolved.pixelHeight};
}

void ScreenRecorder::abandonStart() {
  sideFiles_.reset();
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

size_t ScreenRecorder::stopCursor(const std::filesystem::path& folder, double endedAt,
                                  std::chrono::duration<double> loopLimit) {
  // Whoever claims the samples first writes them: the loop, or this thread when the loop does not
  // answer in time. A loop that comes back later only stops sampling.
  struct Claim {
    std::mutex mutex;
    bool taken = false;
  };
  auto claim = std::make_shared<Claim>();
  auto take = [claim] {
    std::lock_guard lock(claim->mutex);
    return !std::exchange(claim->taken, true);
  };
  auto written = std::make_shared<std::promise<size_t>>();
  auto future = written->get_future();
  loop_.post([cursor = cursor_, folder, endedAt, take, written] {
    if (!take()) {
      cursor->cancel();
      return;
    }
    try {
      written->set_value(cursor->stop(folder, endedAt));
    } catch (...) {
      written->set_exception(std::current_exception());
    }
  });
  if (future.wait_for(loopLimit) == std::future_status::ready || !take()) return future.get();
  return cursor_->writeSamples(folder, endedAt);
}

std::optional<CameraTrackResult> ScreenRecorder::finishCamera(std::optional<int64_t> endNs) {
  if (!camera_) return std::nullopt;
  auto result = camera_->finish(endNs);
  camera_.reset();
  return result;
}

Payload ScreenRecorder::pause() {
  std::lock_guard commands(commandLock_);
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
  std::lock_guard commands(commandLock_);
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
  std::lock_guard commands(commandLock_);
  if (!stream_ || !activeTarget_) throw RecorderError::notRecording();
  ResolvedTarget target = *activeTarget_;
  auto cursor = cursor_;
  auto events = events_;
  // The loop shares the display server with the trackers: when it does not answer, neither does the
  // loop, and the command says so in time. A glide that had not begun then never does.
  auto given = std::make_shared<std::atomic<bool>>(false);
  auto moved = loop_.invokeWithin(kDisplayLimit, [=]() -> std::optional<Payload> {
    if (given->exchange(true)) return std::nullopt;
    double h = Screens::primaryHeight();
    Rect f = target.cursorFrame ? target.cursorFrame() : Rect{};
    events->hold();
    Point p{x, h - y};
    std::optional<double> duration;
    if (durationMs) duration = *durationMs / 1000;
    double d = cursor->glide(p, action, duration, f);
    return Payload{{"x", rounded((x - minX(f)) * target.scale)},
                   {"y", rounded((maxY(f) - (h - y)) * target.scale)},
                   {"inFrame", contains(f, p)},
                   {"durationMs", rounded(d * 1000)}};
  });
  if (!moved || !*moved) {
    given->store(true);
    throw TimeoutError("The display server", kDisplayLimit.count());
  }
  return std::move(**moved);
}

Payload ScreenRecorder::stop() {
  std::lock_guard commands(commandLock_);
  return finishRecording();
}

std::optional<Payload> ScreenRecorder::stopIfRecording() {
  std::lock_guard commands(commandLock_);
  if (!stream_ || !writer_ || !outputDirectory_) return std::nullopt;
  return finishRecording();
}

Payload ScreenRecorder::finishRecording() {
  if (!stream_ || !writer_ || !outputDirectory_) throw RecorderError::notRecording();
  const std::filesystem::path folder = *outputDirectory_;
  // The final side files come from the trackers' stops.
  sideFiles_.reset();

  // A display server that does not answer holds the capture: it is left behind, and everything else
  // is finished before that is reported.
  const bool captureStopped = stream_->stop();
  {
    std::lock_guard lock(endedLock_);
    if (endedReason_)
      log("stop found the capture already ended after " + std::to_string(frames_.load()) +
          " frames: " + *endedReason_);
  }
  // The recording ends now, when no screen frame can come any more: every track is cut here, and the
  // video holds its last picture until then.
  const int64_t endNs = recordingTimeNs();
  if (camera_) camera_->cutAt(endNs);
  if (systemCapture_) systemCapture_->stop();
  stream_.reset();
  if (micCapture_) micCapture_->stop();
  // Every buffer delivered until now is handled before any writer finishes.
  queue_->sync([] {});
  systemCapture_.reset();
  micCapture_.reset();
  // So is the start of the trackers that the first frame asked for, unless the loop does not answer:
  // the same display server may hold it. Then the trackers' files are written without it.
  auto loopLimit = std::chrono::duration<double>(kLoopLimit);
  if (!loop_.invokeWithin(loopLimit, [] { return true; })) loopLimit = loopLimit.zero();

  events_->stop(folder, loopLimit);

  Payload audio = Payload::array();
  for (auto* track : {&systemAudio_, &micAudio_}) {
    if (!*track) continue;
    if (auto result = (*track)->finish(endNs)) audio.push_back(result->payload());
    track->reset();
  }

  Payload camera = nullptr;
  if (auto result = finishCamera(endNs)) camera = result->payload();

  const int64_t videoEndNs = std::max(endNs, lastPts_);
  if (auto failure = finishScreenWriter(videoEndNs)) {
    // The pointer tracker must not go on sampling a recording that is over.
    loop_.post([cursor = cursor_] { cursor->cancel(); });
    throw RecorderError::writerFailed(*failure + "; " + keptMedia(folder, audio, camera));
  }

  size_t cursorSamples = 0;
  try {
    cursorSamples = stopCursor(folder, static_cast<double>(endNs) / 1e9, loopLimit);
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string(error.what()) + "; " + keptMedia(folder, audio, camera));
  }

  double seconds = sessionStarted_ ? static_cast<double>(videoEndNs - firstPts_) / 1e9 : 0.0;
  writer_.reset();
  lastPicture_.reset();
  outputDirectory_.reset();
  sessionStarted_ = false;
  pauses_->reset();

  Payload result = {{"frames", frames_.load()},       {"seconds", seconds},
                    {"cursorSamples", cursorSamples}, {"clicksAvailable", cursor_->clicksAvailable()},
                    {"audio", std::move(audio)},      {"camera", std::move(camera)}};
  if (!captureStopped) {
    const std::string message = "The screen capture did not stop: the display server does not answer";
    log(message + " (after " + std::to_string(frames_.load()) + " frames)");
    emitEvent("error", {{"message", message}});
  }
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
