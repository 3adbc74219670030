#include "platform/x11/ShmImage.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "platform/x11/XErrorTrap.hpp"

namespace muvra::platform::x11 {

namespace {

// Free segments kept beyond the one being read into: enough for the pictures an encoder gives back
// in one go. Those that come back after a longer stall are let go, unless they were made ready
// beforehand (see prepare()).
constexpr std::size_t kSpareSegments = 3;

constexpr std::size_t kPageBytes = 4096;

// However small the pictures: an encoder holds about as many of any size while it starts.
constexpr std::size_t kMostPrepared = 8;

}  // namespace

void ShmImage::DestroyImage::operator()(XImage* image) const {
  // The data of a shared image is a segment, which is not Xlib's to free.
  if (image->obdata) image->data = nullptr;
  XDestroyImage(image);
}

ShmImage::Segment::~Segment() {
  if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
}

ShmImage::ShmImage(XDisplay& display, Visual* visual, int depth, int width, int height)
    : display_(display), depth_(depth), width_(width), height_(height) {
  // How the server lays out pixels of this depth and visual, before anything is allocated for them.
  std::unique_ptr<XImage, DestroyImage> probe(
      XCreateImage(display.get(), visual, unsigned(depth), ZPixmap, 0, nullptr, 1, 1, 32, 0));
  if (!probe) throw std::runtime_error("Cannot capture an X display of depth " + std::to_string(depth));
  checkLayout(*probe);
  if (!XShmQueryExtension(display.get())) return;

  // One image header serves every segment: each grab points it at the segment it reads into.
  XShmSegmentInfo none{};
  image_.reset(XShmCreateImage(display.get(), visual, unsigned(depth), ZPixmap, nullptr, &none,
                               unsigned(width), unsigned(height)));
  if (!image_) return;
  segmentBytes_ = std::size_t(image_->bytes_per_line) * std::size_t(height);
  auto first = attachSegment();
  if (!first) {
    image_.reset();
    return;
  }
  image_->obdata = nullptr;
  shared_ = true;
  spares_->free.push_back(std::move(first));
}

ShmImage::~ShmImage() {
  current_.reset();
  if (!shared_) return;
  // Held segments stay mapped until their holders let go; the server lets go of all of them now.
  XErrorTrap trap(display_.get());
  for (ShmSeg id : attached_) {
    XShmSegmentInfo info{};
    info.shmseg = id;
    XShmDetach(display_.get(), &info);
  }
}

std::unique_ptr<ShmImage::Segment> ShmImage::attachSegment() {
  auto segment = std::make_unique<Segment>();
  XShmSegmentInfo& info = segment->info;
  info.shmid = shmget(IPC_PRIVATE, segmentBytes_, IPC_CREAT | 0600);
  if (info.shmid < 0) return nullptr;
  info.shmaddr = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  if (info.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(info.shmid, IPC_RMID, nullptr);
    return nullptr;
  }
  info.readOnly = False;
  bool attached = false;
  {
    XErrorTrap trap(display_.get());
    attached = XShmAttach(display_.get(), &info) && !trap.failed();
  }
  // The trap's sync has the server attached (or refusing) by now; marked for removal, the segment goes
  // with its last user even if we never get to detach.
  shmctl(info.shmid, IPC_RMID, nullptr);
  if (!attached) return nullptr;
  attached_.push_back(info.shmseg);
  return segment;
}

void ShmImage::detach(Segment& segment) {
  {
    XErrorTrap trap(display_.get());
    XShmDetach(display_.get(), &segment.info);
  }
  std::erase(attached_, segment.info.shmseg);
}

std::unique_ptr<ShmImage::Segment> ShmImage::freeSegment() {
  std::unique_ptr<Segment> segment;
  std::vector<std::unique_ptr<Segment>> surplus;
  {
    std::lock_guard lock(spares_->mutex);
    auto& free = spares_->free;
    if (!free.empty()) {
      segment = std::move(free.back());
      free.pop_back();
    }
    while (free.size() > std::max(kSpareSegments, prepared_)) {
      surplus.push_back(std::move(free.back()));
      free.pop_back();
    }
  }
  for (auto& extra : surplus) detach(*extra);
  return segment ? std::move(segment) : attachSegment();
}

std::shared_ptr<const void> ShmImage::handOut(std::unique_ptr<Segment> segment) {
  std::weak_ptr<Spares> home = spares_;
  return std::shared_ptr<Segment>(segment.release(), [home](Segment* given) {
    std::unique_ptr<Segment> back(given);
    if (auto spares = home.lock()) {
      std::lock_guard lock(spares->mutex);
      spares->free.push_back(std::move(back));
    }
  });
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
  if (!shared_) {
    XErrorTrap trap(display);
    std::unique_ptr<XImage, DestroyImage> image(
        XGetImage(display, drawable, x, y, unsigned(width_), unsigned(height_), AllPlanes, ZPixmap));
    if (!image || trap.failed()) return false;
    image_ = std::move(image);
    return true;
  }
  // The last picture stays as it is until this one is read: a failed grab leaves it in place.
  auto segment = freeSegment();
  if (!segment) return false;
  if (!readInto(*segment, drawable, x, y)) {
    std::lock_guard lock(spares_->mutex);
    spares_->free.push_back(std::move(segment));
    return false;
  }
  currentPixels_ = reinterpret_cast<const std::uint8_t*>(segment->info.shmaddr);
  current_ = handOut(std::move(segment));
  return true;
}

bool ShmImage::readInto(Segment& segment, Drawable drawable, int x, int y) {
  // The one image header is pointed at the segment for this read only.
  image_->data = segment.info.shmaddr;
  image_->obdata = reinterpret_cast<char*>(&segment.info);
  bool read = false;
  {
    XErrorTrap trap(display_.get());
    read = XShmGetImage(display_.get(), drawable, image_.get(), x, y, AllPlanes) && !trap.failed();
  }
  image_->obdata = nullptr;
  image_->data = nullptr;
  return read;
}

void ShmImage::prepare(Drawable drawable, int x, int y, std::size_t bytes) {
  if (!shared_ || segmentBytes_ == 0) return;
  const std::size_t wanted = std::clamp<std::size_t>(bytes / segmentBytes_, 1, kMostPrepared);
  std::vector<std::unique_ptr<Segment>> ready;
  {
    std::lock_guard lock(spares_->mutex);
    ready.swap(spares_->free);
  }
  while (ready.size() < wanted) {
    auto segment = attachSegment();
    if (!segment) break;
    ready.push_back(std::move(segment));
  }
  for (auto& segment : ready) {
    readInto(*segment, drawable, x, y);
    // The reader of a picture (the encoder) maps the pages on this side.
    const volatile char* bytesAt = segment->info.shmaddr;
    for (std::size_t at = 0; at < segmentBytes_; at += kPageBytes) (void)bytesAt[at];
  }
  prepared_ = ready.size();
  std::lock_guard lock(spares_->mutex);
  for (auto& segment : ready) spares_->free.push_back(std::move(segment));
}

PixelView ShmImage::pixels() const {
  if (shared_) {
    if (!current_) return {};
    return {currentPixels_, width_, height_, image_->bytes_per_line};
  }
  if (!image_) return {};
  return {reinterpret_cast<const std::uint8_t*>(image_->data), width_, height_, image_->bytes_per_line};
}

}  // namespace muvra::platform::x11
