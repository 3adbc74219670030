#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/x11/FrameScaler.hpp"
#include "platform/x11/XDisplay.hpp"

namespace muvra::platform::x11 {

// A picture of fixed size read from a drawable, into shared memory (MIT-SHM) when the server offers it
// on this connection, else through plain GetImage (a remote display). 32-bit pixels with blue in the
// lowest byte are the only layout taken: X11 and the encoder agree on it. Use on the thread of the
// connection.
//
// Shared pictures come from a pool of segments, so that a consumer may keep a picture (see held())
// while the next one is read into another segment: a live capture hands its pictures to the encoder
// without copying them.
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

  // Has enough segments for `bytes` of pictures (at least one, at most eight) read into once from the
  // drawable at (x, y), so that the server and this process have their pages mapped before a capture needs
  // them: the first touch of a fresh segment stalls the whole server for tens of milliseconds on some
  // machines (virtual ones), and a capture that starts needs several at once while its encoder gets going.
  // They stay kept.
  void prepare(Drawable drawable, int x, int y, std::size_t bytes);

  // The pixels of the last successful grab.
  PixelView pixels() const;

  // What keeps the pixels of the last grab as they are for as long as it lives, on any thread: the
  // server reads into other segments meanwhile. Null when the image is not shared; then the pixels
  // last only until the next grab.
  std::shared_ptr<const void> held() const { return current_; }

  int width() const { return width_; }
  int height() const { return height_; }
  int depth() const { return depth_; }
  // The segments the server has attached, held or free.
  std::size_t segments() const { return attached_.size(); }
  bool shared() const { return shared_; }

 private:
  struct DestroyImage {
    void operator()(XImage* image) const;
  };
  // A segment's mapping in this process. It goes with its last holder, whether or not the server
  // still has the segment attached: the server's side is detached on the connection's thread.
  struct Segment {
    XShmSegmentInfo info{};
    Segment() = default;
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    ~Segment();
  };
  // The segments free to read into, shared with the holders that hand theirs back.
  struct Spares {
    std::mutex mutex;
    std::vector<std::unique_ptr<Segment>> free;
  };

  std::unique_ptr<Segment> attachSegment();
  std::unique_ptr<Segment> freeSegment();
  bool readInto(Segment& segment, Drawable drawable, int x, int y);
  void detach(Segment& segment);
  std::shared_ptr<const void> handOut(std::unique_ptr<Segment> segment);
  static void checkLayout(const XImage& image);

  XDisplay& display_;
  int depth_;
  int width_;
  int height_;
  bool shared_ = false;
  std::unique_ptr<XImage, DestroyImage> image_;
  std::size_t segmentBytes_ = 0;
  std::size_t prepared_ = 0;      // segments made ready by prepare(), never let go as surplus
  std::vector<ShmSeg> attached_;  // every segment the server has attached, held or free
  std::shared_ptr<Spares> spares_ = std::make_shared<Spares>();
  std::shared_ptr<const void> current_;  // the segment of the last grab
  const std::uint8_t* currentPixels_ = nullptr;
};

}  // namespace muvra::platform::x11
