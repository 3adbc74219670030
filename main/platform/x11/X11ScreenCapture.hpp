#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ScreenCaptureStream.hpp"

namespace muvra::platform::x11 {

// The X11 capture stream: a thread of its own with a connection of its own (see ScreenGrabber),
// ticking on the host clock at the minimum frame interval. Each tick takes the events, then delivers a
// complete frame when the content changed (or at the first tick) and an idle one otherwise. Ticks that
// a slow consumer made it miss are skipped, not caught up. Frames are stamped with the host time of
// their grab.
class X11ScreenCapture final : public ScreenCaptureStream {
 public:
  // `displayName` "" means $DISPLAY. Throws std::invalid_argument for a configuration that makes no
  // sense (no size, an interval that is not positive).
  X11ScreenCapture(CaptureFilter filter, StreamConfiguration configuration, std::string displayName = "");
  ~X11ScreenCapture() override;

  void start(FrameHandler onFrame, StopHandler onStopped) override;
  bool stop() override;

  // How long stop() waits for the stream's thread, which a display server that does not answer holds
  // in a call.
  static constexpr std::chrono::seconds stopLimit{3};

 private:
  // What the stream's thread shares with the stream: the thread keeps it alive, so that a thread left
  // behind by stop() touches nothing that is gone.
  struct Shared {
    CaptureFilter filter;
    StreamConfiguration configuration;
    std::string displayName;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool ended = false;  // the thread has returned from its work
    // Held while a handler runs; once `closed`, no handler runs any more.
    std::mutex delivery;
    bool closed = false;
  };

  static void run(const std::shared_ptr<Shared>& shared, std::promise<void> ready,
                  const FrameHandler& onFrame, const StopHandler& onStopped);
  static bool stopping(Shared& shared);

  std::shared_ptr<Shared> shared_;
  bool started_ = false;  // guarded by shared_->mutex

  std::mutex joinMutex_;
  std::thread thread_;
};

// One complete picture of the content at the configured size, as the first frame of a stream shows
// it; for screenshots. Throws std::runtime_error with a readable reason when there is none to take.
VideoFrame captureOnce(const CaptureFilter& filter, const StreamConfiguration& configuration,
                       const std::string& displayName = "");

}  // namespace muvra::platform::x11
