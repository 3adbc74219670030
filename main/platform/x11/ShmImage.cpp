#include "platform/x11/ShmImage.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <stdexcept>
#include <string>

#include "platform/x11/XErrorTrap.hpp"

namespace muvra::platform::x11 {

void ShmImage::DestroyImage::operator()(XImage* image) const {
  // The data of a shared image is the segment, which is not Xlib's to free.
  if (image->obdata) image->data = nullptr;
  XDestroyImage(image);
}

ShmImage::ShmImage(XDisplay& display, Visual* visual, int depth, int width, int height)
    : display_(display), depth_(depth), width_(width), height_(height) {
  // How the server lays out pixels of this depth and visual, before anything is allocated for them.
  std::unique_ptr<XImage, DestroyImage> probe(
      XCreateImage(display.get(), visual, unsigned(depth), ZPixmap, 0, nullptr, 1, 1, 32, 0));
  if (!probe) throw std::runtime_error("Cannot capture an X display of depth " + std::to_string(depth));
  checkLayout(*probe);
  if (XShmQueryExtension(display.get())) shared_ = attachShared(visual);
}

ShmImage::~ShmImage() {
  if (!shared_) return;
  {
    XErrorTrap trap(display_.get());
    XShmDetach(display_.get(), &segment_);
  }
  image_.reset();
  shmdt(segment_.shmaddr);
}

bool ShmImage::attachShared(Visual* visual) {
  Display* display = display_.get();
  std::unique_ptr<XImage, DestroyImage> image(XShmCreateImage(
      display, visual, unsigned(depth_), ZPixmap, nullptr, &segment_, unsigned(width_), unsigned(height_)));
  if (!image) return false;
  segment_.shmid =
      shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * std::size_t(height_), IPC_CREAT | 0600);
  if (segment_.shmid < 0) return false;
  segment_.shmaddr = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
  if (segment_.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    return false;
  }
  segment_.readOnly = False;
  bool attached = false;
  {
    XErrorTrap trap(display);
    attached = XShmAttach(display, &segment_) && !trap.failed();
  }
  // The trap's sync has the server attached (or refusing) by now; marked for removal, the segment goes
  // with its last user even if we never get to detach.
  shmctl(segment_.shmid, IPC_RMID, nullptr);
  if (!attached) {
    shmdt(segment_.shmaddr);
    return false;
  }
  image->data = segment_.shmaddr;
  image_ = std::move(image);
  return true;
}

void ShmImage::checkLayout(const XImage& image) {
  bool bgrx = image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
              image.green_mask == 0xff00 && image.blue_mask == 0xff;
  if (!bgrx)
    throw std::runtime_error("Cannot capture an X display of depth " + std::to_string(image.depth) + " (" +
                             std::to_string(image.bits_per_pixel) + " bits a pixel)");
}

bool ShmImage::grab(Drawable drawable, int x, int y) {
  Display* display = display_.get();
  XErrorTrap trap(display);
  if (shared_) return XShmGetImage(display, drawable, image_.get(), x, y, AllPlanes) && !trap.failed();
  std::unique_ptr<XImage, DestroyImage> image(
      XGetImage(display, drawable, x, y, unsigned(width_), unsigned(height_), AllPlanes, ZPixmap));
  if (!image || trap.failed()) return false;
  image_ = std::move(image);
  return true;
}

PixelView ShmImage::pixels() const {
  if (!image_) return {};
  return {reinterpret_cast<const std::uint8_t*>(image_->data), width_, height_, image_->bytes_per_line};
}

}  // namespace muvra::platform::x11
