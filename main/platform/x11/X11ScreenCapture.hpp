#pragma once

#include <condition_variable>
#include <future>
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
  void stop() override;

 private:
  void run(std::promise<void> ready, const FrameHandler& onFrame, const StopHandler& onStopped);
  bool stopping();

  CaptureFilter filter_;
  StreamConfiguration configuration_;
  std::string displayName_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool started_ = false;
  bool stopping_ = false;

  std::mutex joinMutex_;
  std::thread thread_;
};

// One complete picture of the content at the configured size, as the first frame of a stream shows
// it; for screenshots. Throws std::runtime_error with a readable reason when there is none to take.
VideoFrame captureOnce(const CaptureFilter& filter, const StreamConfiguration& configuration,
                       const std::string& displayName = "");

}  // namespace muvra::platform::x11
