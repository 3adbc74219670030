#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <memory>

#include "platform/x11/FrameScaler.hpp"
#include "platform/x11/XDisplay.hpp"

namespace muvra::platform::x11 {

// A picture of fixed size read from a drawable, into shared memory (MIT-SHM) when the server offers it
// on this connection, else through plain GetImage (a remote display). 32-bit pixels with blue in the
// lowest byte are the only layout taken: X11 and the encoder agree on it. Use on the thread of the
// connection.
class ShmImage {
 public:
  // Throws std::runtime_error when the pixels would come in another layout (a 16-bit display).
  ShmImage(XDisplay& display, Visual* visual, int depth, int width, int height);
  ~ShmImage();
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  // Reads the image's size from the drawable at (x, y); false when the server refuses (the drawable
  // is gone, the rectangle leaves it).
  bool grab(Drawable drawable, int x, int y);

  // The pixels of the last successful grab.
  PixelView pixels() const;

  int width() const { return width_; }
  int height() const { return height_; }
  int depth() const { return depth_; }
  bool shared() const { return shared_; }

 private:
  struct DestroyImage {
    void operator()(XImage* image) const;
  };

  bool attachShared(Visual* visual);
  static void checkLayout(const XImage& image);

  XDisplay& display_;
  int depth_;
  int width_;
  int height_;
  bool shared_ = false;
  XShmSegmentInfo segment_{};
  std::unique_ptr<XImage, DestroyImage> image_;
};

}  // namespace muvra::platform::x11
