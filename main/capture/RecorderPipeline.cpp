// The media path of the recorder: the writer of "screen.mp4" and what happens to every captured buffer
// on the sample queue.
#include <algorithm>
#include <cmath>
#include <exception>

#include "capture/ScreenRecorder.hpp"
#include "capture/SourceVideo.hpp"
#include "capture/SourceVideoTrack.hpp"

namespace muvra {

namespace {

constexpr double kNsPerSecond = 1e9;
constexpr int64_t kVideoQueueBytes = int64_t(128) << 20;
constexpr int64_t kMostQueuedFrames = 16;

std::string reasonOf(const std::exception& error) {
  std::string text = error.what();
  return text.empty() ? "unknown" : text;
}

}  // namespace

std::unique_ptr<platform::MediaWriter> ScreenRecorder::openScreenWriter(const std::filesystem::path& folder,
                                                                        int width, int height) {
  platform::MediaWriterSettings settings;
  settings.path = (folder / "screen.mp4").string();
  settings.container = "mp4";
  settings.video = sourceVideoTrack(SourceVideo::settings(width, height, 60));
  // A screen that changes now and then still gets a key frame, and so a fragment, every interval.
  settings.video->keyFramesByTime = true;
  // The capture thread must never wait for the encoder: a frame it cannot take now is lost.
  settings.realTime = true;
  // Whatever ends the process, the file plays up to its last fragment; an unfinished one is left as it
  // is, since what it holds belongs to the recording.
  settings.fragmented = true;
  settings.removeUnfinished = false;
  // Room for a moment's stall of the encoder (a busy machine), bounded in memory: a fraction of a
  // second at 1920 x 1080, fewer frames of a larger picture, never fewer than the writer's default.
  // Frames wait already converted to 4:2:0, a byte and a half a pixel.
  const auto frameBytes = static_cast<int64_t>(width) * height * 3 / 2;
  settings.videoQueueFrames = static_cast<int>(std::clamp<int64_t>(
      kVideoQueueBytes / std::max<int64_t>(frameBytes, 1), settings.videoQueueFrames, kMostQueuedFrames));
  // The writer's own error passes on as it is.
  return openWriter_(settings);
}

std::optional<std::string> ScreenRecorder::finishScreenWriter(int64_t endNs) {
  if (!writer_) return std::nullopt;
  std::optional<std::string> failure;
  try {
    if (sessionStarted_) {
      writer_->finish(std::max(endNs, lastPts_));
    } else {
      writer_->finish();
    }
    failure = writer_->failure();
    if (failure && failure->empty()) failure = "unknown";
  } catch (const std::exception& error) {
    failure = reasonOf(error);
  }
  if (failure && screenFailure_) screenFailure_->report(*failure);
  return failure;
}

void ScreenRecorder::handleScreenFrame(platform::CapturedFrame captured) {
  // A frame that the encoder cannot take now is lost, uncounted; a file that can no longer be written
  // is told at once, and the recording goes on with what the other files take.
  if (!writer_ || (screenFailure_ && screenFailure_->check(*writer_)) || !writer_->readyForMoreVideo())
    return;
  const bool repeat = captured.status != platform::CapturedFrame::Status::complete;
  if (repeat ? !lastPicture_ : !captured.frame.pixels) return;

  const int64_t hostPts = captured.timing.ptsNs;
  auto moved = pauses_->retime(std::move(captured), hostPts);
  if (!moved) return;
  auto& [frame, pts] = *moved;
  if (repeat) {
    // The same picture again, at this time: the frames of the recording are what the capture took.
    platform::VideoFrame again = *lastPicture_;
    again.ptsNs = frame.timing.ptsNs;
    try {
      if (writer_->appendVideo(std::move(again))) lastPts_ = pts;
    } catch (const std::exception&) {
    }
    return;
  }
  frame.frame.ptsNs = frame.timing.ptsNs;
  // Converted here, the picture is ready before the writer's thread takes it, which then only feeds
  // the encoder, and the capture gets its pixels back at once.
  writer_->prepareVideo(frame.frame);
  if (frame.frame.prepared) {
    frame.frame.pixels = nullptr;
    frame.frame.owner.reset();
  }
  lastPicture_ = frame.frame;

  if (!sessionStarted_) {
    sessionStarted_ = true;
    firstPts_ = pts;
    writer_->startSession(frame.frame.ptsNs);
    if (activeTarget_) {
      // The trackers belong to the main loop; this queue never waits for it.
      auto pauses = pauses_;
      auto clock = clock_;
      auto cursor = cursor_;
      auto events = events_;
      ResolvedTarget target = *activeTarget_;
      auto excluded = excludedWindowIDs_;
      auto window = capturedWindowID_;
      loop_.post([pauses, clock, cursor, events, target, excluded, window] {
        double startedAt = pauses->elapsed(clock());
        events->start(startedAt, target.cursorFrame, excluded, window);
        std::weak_ptr<EventTracker> weakEvents = events;
        cursor->start(startedAt, target.cursorFrame, target.scale, excluded,
                      [weakEvents](platform::Point location, double hostTime) {
                        if (auto tracker = weakEvents.lock()) tracker->click(location, hostTime);
                      });
      });
    }
  }

  try {
    writer_->appendVideo(std::move(frame.frame));
  } catch (const std::exception&) {
    // A frame the encoder refuses counts like one it took: the stream's timing is what matters.
  }
  ++frames_;
  lastPts_ = pts;
  reportProgress();
}

void ScreenRecorder::reportProgress() {
  double seconds = static_cast<double>(lastPts_ - firstPts_) / kNsPerSecond;
  auto whole = static_cast<int64_t>(std::trunc(seconds));
  if (whole <= lastProgressSecond_) return;
  lastProgressSecond_ = whole;
  Payload progress{{"frames", frames_.load()}, {"seconds", seconds}};
  if (announced_) {
    emitEvent("progress", std::move(progress));
  } else {
    heldProgress_.push_back(std::move(progress));
  }
}

void ScreenRecorder::announce() {
  announced_ = true;
  for (auto& progress : heldProgress_) emitEvent("progress", std::move(progress));
  heldProgress_.clear();
}

void ScreenRecorder::handleSystemAudio(platform::AudioChunk chunk) {
  // Sound before the first video frame is never written.
  if (!sessionStarted_) return;
  const int64_t hostPts = chunk.timing.ptsNs;
  auto moved = pauses_->retime(std::move(chunk), hostPts);
  if (!moved) return;
  if (systemAudio_) systemAudio_->append(std::move(moved->first), moved->second, firstPts_);
}

void ScreenRecorder::handleMicrophone(platform::AudioChunk chunk) {
  if (!sessionStarted_) return;
  // The microphone's chunks are stamped on the host clock already: nothing to convert.
  const int64_t hostPts = chunk.timing.ptsNs;
  auto moved = pauses_->retime(std::move(chunk), hostPts);
  if (!moved) return;
  if (micAudio_) micAudio_->append(std::move(moved->first), moved->second, firstPts_);
}

int64_t ScreenRecorder::recordingTimeNs() const {
  return static_cast<int64_t>(std::llround(pauses_->elapsed(clock_()) * kNsPerSecond));
}

double ScreenRecorder::recordedSeconds(double at) const {
  if (!sessionStarted_) return 0;
  double seconds = pauses_->elapsed(at) - static_cast<double>(firstPts_) / kNsPerSecond;
  if (std::isnan(seconds) || seconds < 0) return 0;
  return seconds;
}

std::optional<int64_t> ScreenRecorder::videoStartTime() const {
  if (!sessionStarted_) return std::nullopt;
  return firstPts_;
}

}  // namespace muvra
