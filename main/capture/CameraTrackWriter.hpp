#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Output.hpp"
#include "capture/PauseClock.hpp"
#include "capture/UnfinishedFile.hpp"
#include "platform/CameraCapture.hpp"
#include "platform/CaptureDevices.hpp"
#include "platform/MediaWriter.hpp"
#include "platform/loop/SerialQueue.hpp"

namespace muvra {

// What the stop result says of a finished camera track ("camera").
struct CameraTrackResult {
  std::string file;        // the file name alone: "camera.mp4"
  int64_t offsetMs = 0;    // where the camera's first frame lies after the screen video's first frame
  int64_t durationMs = 0;  // from the first written frame's start to the end of the last
  int width = 0;           // the written picture
  int height = 0;

  // {"file", "offsetMs", "durationMs", "width", "height"}
  Payload payload() const;
  bool operator==(const CameraTrackResult&) const = default;
};

// Records one camera during a screen recording into "camera.mp4": H.264 at 30 frames a second, the
// camera's picture fitted into 1280 x 720 (never scaled up), frames of another size fitted into it with
// their aspect kept. Frames are handled on the recorder's sample queue, moved onto the recording's
// timeline by the shared pause clock, and written only from the screen video's first frame on: the file
// opens at the first frame at or after it.
//
// Lifecycle: construction opens the camera and starts nothing; warmUp() starts it; finish() stops it
// and closes or removes the file. A new writer is made for every recording that asks for a camera. The
// queue and the pause clock must outlive the writer.
class CameraTrackWriter {
 public:
  // The screen video's first frame time on the recording's timeline (host clock nanoseconds, pauses
  // removed), or nothing before that frame. Called on the sample queue for every camera frame.
  using VideoStartTime = std::function<std::optional<int64_t>()>;

  struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
  };

  // The written size of a camera picture of w x h pixels: scaled by the smallest of 720 / h, 1280 / w
  // and 1, each side then made even (an odd side at scale 1 grows by one pixel).
  static Size fittedSize(int width, int height);

  // Opens the camera `device` (through platform::CameraCapture::open). Throws the camera's own error
  // (std::runtime_error, "Cannot open camera <id>: <reason>") when it cannot be opened, and
  // RecorderError writerFailed ("Writer failed: cannot attach camera") when it opens but cannot be used;
  // the recorder passes both on as they are.
  CameraTrackWriter(const platform::CaptureDeviceInfo& device, std::filesystem::path url,
                    platform::SerialQueue& queue, PauseClock& pauses, VideoStartTime videoStart,
                    platform::MediaWriterFactory openWriter = platform::openMediaWriter);
  // Stops the camera; a file not finished is removed. Must not run on the sample queue.
  ~CameraTrackWriter();
  CameraTrackWriter(const CameraTrackWriter&) = delete;
  CameraTrackWriter& operator=(const CameraTrackWriter&) = delete;

  // Starts the camera and waits for its first frame, at most `timeoutSeconds`. Never fails: a camera
  // that delivers nothing (or refuses to start, which is logged) leaves the recording without a camera
  // file. Call once, not on the sample queue.
  void warmUp(double timeoutSeconds = 2.0);

  // Stops the camera, drains the sample queue and completes the file. With `endHostNs` (the recording's
  // end on its timeline) the last picture lasts until then, and "durationMs" runs to it. Nothing when no
  // frame was written; no file is then left at the address (an older one included). A file that could
  // not be completed keeps what it holds when that plays, described as it is; otherwise it goes. Call
  // once, not on the sample queue.
  std::optional<CameraTrackResult> finish(std::optional<int64_t> endHostNs = std::nullopt);

  // The recording ends at `endHostNs`: frames taken later are not written, though the camera runs on
  // until finish(). Any thread.
  void cutAt(int64_t endHostNs) { cut_ = endHostNs; }

 private:
  void deliver(platform::CameraFrame frame);
  void append(platform::CameraFrame frame);
  bool openWriter(const platform::VideoFrame& first);
  void stopCamera();
  void removeFile() const;

  std::filesystem::path url_;
  platform::SerialQueue& queue_;
  PauseClock& pauses_;
  VideoStartTime videoStart_;
  platform::MediaWriterFactory open_;
  std::unique_ptr<platform::CameraCapture> camera_;

  // A frame handed to the queue and not yet handled: later ones are dropped meanwhile, so a slow queue
  // loses camera frames instead of piling them up.
  std::atomic<bool> pending_{false};
  std::atomic<int64_t> cut_{std::numeric_limits<int64_t>::max()};

  std::mutex warmUpLock_;
  std::condition_variable warmedUp_;
  bool delivered_ = false;  // guarded by warmUpLock_

  // Touched on the sample queue only, and by finish() once the queue is drained.
  std::unique_ptr<platform::MediaWriter> writer_;
  std::optional<int64_t> firstPts_;      // own time of the frame that opened the file
  std::optional<int64_t> firstHostPts_;  // that frame's time on the recording's timeline
  std::optional<int64_t> lastPts_;       // own time of the latest written frame
  std::optional<int64_t> startPts_;      // the screen video's first frame time when the file opened
  Size size_;
  bool finished_ = false;  // finish() was called; its caller's thread only
  WriteFailureReport failure_;
};

}  // namespace muvra
