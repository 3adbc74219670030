#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/MediaSample.hpp"
#include "platform/MediaWriter.hpp"

namespace muvra::platform {

// What a capture stream shows (the content filter): a display, or one window alone.
struct CaptureFilter {
  enum class Kind { display, window };
  Kind kind = Kind::display;
  uint32_t displayId = 0;                   // display: the monitor (as listed by the screen service)
  uint32_t windowId = 0;                    // window: the client window; its decorated frame is captured
  std::vector<uint32_t> excludedWindowIds;  // display: windows to leave out of the picture
};

struct StreamConfiguration {
  int width = 0;  // output picture in pixels; the content is scaled to it
  int height = 0;
  std::optional<Rect> sourceRect;  // the part of the content to capture, points, origin top-left
  double minimumFrameInterval = 1.0 / 60;
  bool showsCursor = false;  // the pointer is recorded apart (cursor.json), not in the picture
};

// One captured picture, stamped on the host clock. `complete` frames carry new content; `idle` frames
// (nothing changed since the last one) carry no pixels and are never encoded.
//
// Xlib defines Status as a macro; the X11 files that include this header after Xlib still get the
// declaration right (but must not spell CapturedFrame::Status themselves).
#pragma push_macro("Status")
#undef Status
struct CapturedFrame {
  enum class Status { complete, idle };
  Status status = Status::complete;
  SampleTiming timing;
  VideoFrame frame;  // pixels of a complete frame; frame.ptsNs equals timing.ptsNs
};
#pragma pop_macro("Status")

// A running capture of a display, an area of it, or a window.
//
// Contract: start() begins delivering frames to `onFrame` on the stream's own thread, at most one call
// at a time, at most one per minimum frame interval (a tick just missed is taken late, ticks more than
// an interval behind are skipped, never caught up; a change seen between ticks may move the next tick
// to it, so frames follow the content); the first frame is complete, and complete frames have the
// configured size (a window of another size is fitted into it, keeping its aspect, on black). A stream
// starts once. start() throws std::runtime_error with a readable reason when the content cannot be
// captured at all (no display, the window is gone). A capture that the system ends later (the window
// closed, the display server lost) calls `onStopped` once with the reason, from the stream's thread,
// and delivers nothing more. stop() is idempotent, may be called from any thread but the stream's own,
// and returns once no callback runs or will run any more: true when the capture ended, false when it
// did not end within a few seconds (its display server does not answer) and was left behind, holding
// nothing of its caller's.
class ScreenCaptureStream {
 public:
  using FrameHandler = std::function<void(CapturedFrame)>;
  using StopHandler = std::function<void(const std::string& reason)>;

  virtual ~ScreenCaptureStream() = default;
  virtual void start(FrameHandler onFrame, StopHandler onStopped) = 0;
  virtual bool stop() = 0;
};

using ScreenCaptureFactory =
    std::function<std::unique_ptr<ScreenCaptureStream>(const CaptureFilter&, const StreamConfiguration&)>;

// The X11 stream: XShm for displays and areas, XComposite for single windows and for displays and
// areas with windows left out, XDamage for idle frames.
// Throws std::invalid_argument for a configuration without a size or with an interval that is not
// positive.
std::unique_ptr<ScreenCaptureStream> openScreenCapture(const CaptureFilter& filter,
                                                       const StreamConfiguration& configuration);

// One complete picture of the content at the configured size, as the first frame of a stream shows it
// (for screenshots). Throws std::runtime_error with a readable reason when it cannot be taken, and
// std::invalid_argument as openScreenCapture does.
VideoFrame captureScreenOnce(const CaptureFilter& filter, const StreamConfiguration& configuration);

}  // namespace muvra::platform
