#pragma once

// Xlib defines Status (and None) as macros, which CapturedFrame::Status would meet: this header
// includes no X header, so that the stream's own file sees none.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ScreenCaptureStream.hpp"

namespace muvra::platform::x11 {

// The X side of one capture, on a connection of its own, driven by its owner's clock: it reads what
// changed and grabs pictures at the output size. Use on one thread at a time.
//
// A display or an area is read from the root window through MIT-SHM; a window is its window manager
// frame (the decorated window a person sees), redirected with XComposite so that its picture stays
// whole when other windows cover it or it leaves the screen. XDamage tells whether anything changed
// between two grabs. The pointer is never in the picture: X draws it apart from the windows.
//
// Windows that a display or area capture leaves out: while one of them lies over the captured
// rectangle (and a moment after), the picture is composed from the other windows (see ComposedScreen)
// and their own damage drives the frames, so that what only a left-out window draws gives none; the
// rest of the time the root is read as without exclusions.
class ScreenGrabber {
 public:
  // Connects to the display ("" means $DISPLAY), finds the content and prepares the capture. Throws
  // std::runtime_error with a readable reason: "Cannot open display :5", "Display 7 not found",
  // "Window 7 not found. It may have been closed", a missing extension.
  ScreenGrabber(const std::string& displayName, const CaptureFilter& filter,
                const StreamConfiguration& configuration);
  ~ScreenGrabber();
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  // Readies the memory that a live capture reads its first pictures into, before it starts: a single
  // grab has no need of it.
  void prepare();

  // Takes the events that came in. The reason when the content is gone for good (the window closed,
  // the connection lost); nothing while the capture can go on.
  std::optional<std::string> update();

  // Whether the content may have changed since the last call: always at the first call and after the
  // window got a new picture (mapped again, resized); otherwise when XDamage reported a change within
  // the captured rectangle. Forgets the changes it reports, so grab right after it.
  bool changed();

  // A complete picture at the output size, stamped `ptsNs`; nothing when there is none to read now
  // (a window that is not on screen and has not been yet). What was drawn until the read is in it, and
  // changed() reports only what comes after.
  std::optional<VideoFrame> grab(int64_t ptsNs);

  int width() const;
  int height() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace muvra::platform::x11
