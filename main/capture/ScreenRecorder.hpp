#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Output.hpp"
#include "capture/AudioTrackWriter.hpp"
#include "capture/CameraTrackWriter.hpp"
#include "capture/CaptureTarget.hpp"
#include "capture/CursorTracker.hpp"
#include "capture/EventTracker.hpp"
#include "capture/PauseClock.hpp"
#include "capture/RecorderError.hpp"
#include "capture/SideFiles.hpp"
#include "capture/UnfinishedFile.hpp"
#include "platform/AudioCapture.hpp"
#include "platform/MediaWriter.hpp"
#include "platform/ScreenCaptureStream.hpp"
#include "platform/loop/MainLoop.hpp"
#include "platform/loop/SerialQueue.hpp"

namespace muvra {

// Turns the recording commands into a folder of media files: "screen.mp4" from the screen stream,
// "system.m4a" and "mic.m4a" from the sound captures, "camera.mp4" from a camera, "cursor.json" from
// the pointer tracker and "events.json" from the event tracker.
//
// One recorder lives as long as the process; its commands come one at a time from the dispatcher's
// thread. Every captured buffer (screen, system sound, microphone, camera) is handled on the serial
// queue "muvra.recorder.samples"; the trackers live on the main loop. A recording is in progress exactly
// while the recorder holds a capture stream.
class ScreenRecorder {
 public:
  // What the recorder runs on; each empty field takes the process's own.
  struct Platform {
    platform::MainLoop* loop = nullptr;          // MainLoop::main()
    platform::ScreenCaptureFactory openCapture;  // platform::openScreenCapture
    platform::MediaWriterFactory openWriter;     // platform::openMediaWriter
    std::function<double()> clock;               // the host clock, seconds
  };

  struct Started {
    std::string path;  // of "screen.mp4"
    int width = 0;     // of the recorded picture: the target's pixels, an odd side rounded down to even
    int height = 0;
  };

  // Screen frames waiting on the sample queue beyond this are dropped at the capture, so that a busy
  // queue never holds more than a few pictures.
  static constexpr int queueDepth = 6;
  // A screen that stays the same has its last picture repeated this often, so that the video's
  // fragments (and so what survives an abrupt end) keep up with the recording.
  static constexpr int64_t kRepeatAfterNs = 1'000'000'000;
  // How long "stop" waits for the main loop before it writes the trackers' files without it.
  static constexpr std::chrono::seconds kLoopLimit{2};
  // How long "cursor" waits for the main loop (and the display server it calls) before it fails.
  static constexpr std::chrono::duration<double> kDisplayLimit{5.0};

  ScreenRecorder();
  explicit ScreenRecorder(Platform platform);
  ~ScreenRecorder();
  ScreenRecorder(const ScreenRecorder&) = delete;
  ScreenRecorder& operator=(const ScreenRecorder&) = delete;

  // Starts a recording into the folder `output` and writes the "started" event. Throws RecorderError,
  // CaptureTargetError or the platform's error (std::runtime_error) with a readable message.
  Started start(const CaptureTarget& target, const std::string& output, bool systemAudio,
                const std::optional<std::string>& micDeviceId,
                const std::optional<std::string>& cameraDeviceId,
                const std::vector<uint32_t>& excludeWindowIds);
  // {"paused": true, "seconds"}; writes the "paused" event.
  Payload pause();
  // {"paused": false, "seconds"}; writes the "resumed" event.
  Payload resume();
  // Glides the drawn pointer to (x, y), Quartz global points: {"x", "y", "inFrame", "durationMs"}.
  // Throws TimeoutError ("The display server did not answer in 5s") when the main loop is held.
  Payload moveCursor(double x, double y, CursorTracker::PointerAction action,
                     std::optional<double> durationMs);
  // Finishes every file: {"frames", "seconds", "cursorSamples", "clicksAvailable", "audio", "camera"};
  // writes the "stopped" event. When "screen.mp4" (RecorderError writerFailed) or "cursor.json" cannot
  // be completed, the error's text ends with what of the recording plays: "; what plays is kept:
  // screen.mp4 up to 5.1 s, mic.m4a up to 4.9 s". A file that can no longer be written while recording
  // is told at once by one "error" event.
  Payload stop();
  // stop() when a recording is in progress, nothing otherwise: for a process about to end. Waits for a
  // command in progress.
  std::optional<Payload> stopIfRecording();

  bool isRecording() const { return stream_ != nullptr; }

  // The screen video's first frame on the recording's timeline (host nanoseconds, pauses removed), or
  // nothing before it. Sample queue only; the camera writer asks it for every frame.
  std::optional<int64_t> videoStartTime() const;

 private:
  // Sample queue only.
  void handleScreenFrame(platform::CapturedFrame captured);
  void reportProgress();
  void announce();
  void handleSystemAudio(platform::AudioChunk chunk);
  void handleMicrophone(platform::AudioChunk chunk);
  double recordedSeconds(double at) const;

  Payload finishRecording();

  // Any thread: the stream's own, when the system ends the capture.
  void captureStopped(const std::string& reason);

  // The screen writer of step "open" and "finish".
  std::unique_ptr<platform::MediaWriter> openScreenWriter(const std::filesystem::path& folder, int width,
                                                          int height);
  // Ends the video at `endNs` (recording time), the last picture held until then; the reason when the
  // file could not be completed.
  std::optional<std::string> finishScreenWriter(int64_t endNs);
  // Now on the recording's timeline (host nanoseconds, pauses removed).
  int64_t recordingTimeNs() const;

  // Undoes a start that failed after the capture began: stops every capture, drains the sample queue,
  // stops the trackers and drops the writers, removing the partial "screen.mp4".
  void abandonStart();
  // Stops the pointer tracker and writes "cursor.json", without the loop when it does not answer within
  // `loopLimit`; the number of samples written.
  size_t stopCursor(const std::filesystem::path& folder, double endedAt,
                    std::chrono::duration<double> loopLimit);
  // Finishes the camera writer, if any, and drops it.
  std::optional<CameraTrackResult> finishCamera(std::optional<int64_t> endNs = std::nullopt);

  // Held by each command: the commands come one at a time from the reader, but a process that ends
  // finishes the recording from another thread.
  std::mutex commandLock_;

  platform::MainLoop& loop_;
  platform::ScreenCaptureFactory openCapture_;
  platform::MediaWriterFactory openWriter_;
  std::function<double()> clock_;

  // Shared with the trackers and with the blocks posted to the main loop, which may outlive a start.
  std::shared_ptr<PauseClock> pauses_;
  std::shared_ptr<CursorTracker> cursor_;
  std::shared_ptr<EventTracker> events_;

  // Set and cleared by the commands; the stream's callbacks never touch them.
  std::unique_ptr<platform::ScreenCaptureStream> stream_;
  std::unique_ptr<platform::AudioCapture> systemCapture_;
  std::unique_ptr<platform::AudioCapture> micCapture_;
  std::unique_ptr<CameraTrackWriter> camera_;
  std::unique_ptr<SideFiles> sideFiles_;
  std::optional<std::filesystem::path> outputDirectory_;

  // Written by the commands while no capture runs or inside a block on the sample queue, read there.
  std::unique_ptr<platform::MediaWriter> writer_;
  std::unique_ptr<WriteFailureReport> screenFailure_;  // of this recording's "screen.mp4"
  std::unique_ptr<AudioTrackWriter> systemAudio_;
  std::unique_ptr<AudioTrackWriter> micAudio_;
  std::optional<ResolvedTarget> activeTarget_;
  std::set<int64_t> excludedWindowIDs_;
  std::optional<uint32_t> capturedWindowID_;
  bool sessionStarted_ = false;
  std::optional<platform::VideoFrame> lastPicture_;  // the latest picture handed to the writer
  int64_t firstPts_ = 0;
  int64_t lastPts_ = 0;
  int64_t lastProgressSecond_ = -1;
  // "started" went out. No "progress" comes before it, nor for a start that is then undone: those of
  // pictures taken while the start was finishing wait here.
  bool announced_ = false;
  std::vector<Payload> heldProgress_;

  // Read by the stream's thread too.
  std::atomic<int64_t> frames_{0};
  std::atomic<int> pendingFrames_{0};
  std::atomic<int64_t> lastQueuedNs_{0};  // capture time of the latest frame queued; stream thread
  std::mutex endedLock_;
  std::optional<std::string> endedReason_;

  // Last, so that it is the first to go: its destruction runs what is still queued.
  std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace muvra
