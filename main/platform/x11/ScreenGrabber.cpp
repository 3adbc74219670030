#include "platform/x11/ScreenGrabber.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/Output.hpp"
#include "platform/HostClock.hpp"
#include "platform/image/FramePool.hpp"
#include "platform/x11/ComposedScreen.hpp"
#include "platform/x11/FrameScaler.hpp"
#include "platform/x11/Monitors.hpp"
#include "platform/x11/ShmImage.hpp"
#include "platform/x11/WindowTree.hpp"
#include "platform/x11/XDisplay.hpp"
#include "platform/x11/XErrorTrap.hpp"

namespace muvra::platform::x11 {

namespace {

// Pictures made ready before a capture starts: what waits for an encoder while it gets going (it
// takes a few times a frame's interval for each of its first frames), eight at 1920 x 1080, two of a
// 4K screen.
constexpr std::size_t kPreparedBytes = std::size_t(8) * 1920 * 1080 * 4;

// How long the picture stays composed after a left-out window left the area: a compositing manager
// redraws the root a moment later, and until then the root still shows the window.
constexpr int64_t kComposedAfterNs = 500'000'000;

std::runtime_error windowNotFound(uint32_t id) {
  return std::runtime_error("Window " + std::to_string(id) + " not found. It may have been closed");
}

// Makes [start, start + length) `wanted` long when that differs by one pixel, inside [0, limit): the
// output's sides are even (an area's rounded up, an odd display's down), and one pixel more or less of
// the screen beats resampling.
void fitSpan(int& start, int& length, int wanted, int limit) {
  if (std::abs(wanted - length) != 1 || wanted > limit) return;
  length = wanted;
  start = std::clamp(start, 0, limit - length);
}

class FixesRegion {
 public:
  explicit FixesRegion(Display* display)
      : display_(display), region_(XFixesCreateRegion(display, nullptr, 0)) {}
  ~FixesRegion() { XFixesDestroyRegion(display_, region_); }
  FixesRegion(const FixesRegion&) = delete;
  FixesRegion& operator=(const FixesRegion&) = delete;
  XserverRegion get() const { return region_; }

 private:
  Display* display_;
  XserverRegion region_;
};

}  // namespace

struct ScreenGrabber::State {
  struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };

  State(const std::string& displayName, const CaptureFilter& filter,
        const StreamConfiguration& configuration);
  ~State();

  void setUpDisplay(const CaptureFilter& filter, const StreamConfiguration& configuration);
  void setUpWindow(uint32_t windowId);
  void prepare();
  void watchDamage(Drawable drawable);
  bool nameWindowPixmap();
  void takeEvents();
  std::optional<std::string> update();
  bool composedWanted();
  bool changed();
  bool damageWithinSource();
  void subtractDamage(XserverRegion into);
  std::optional<VideoFrame> grab(int64_t ptsNs);

  XDisplay display;  // first in, last out: every resource below lives on it
  CaptureFilter::Kind kind;
  int outWidth;
  int outHeight;
  Fit fit = Fit::stretch;

  PixelRect source;  // display and area: the rectangle of the root that is read
  // Display and area with windows left out: the picture is composed while one of them lies over the
  // source, and read from the root as it is otherwise.
  std::unique_ptr<ComposedScreen> composer;
  bool composing = false;
  int64_t composedUntil = 0;

  Window client = 0;
  Window frame = 0;
  bool redirected = false;
  Pixmap pixmap = 0;  // the frame's picture, named anew whenever the window gets a new one
  bool renamePixmap = false;
  bool gone = false;

  Damage damage = 0;
  int damageEventBase = 0;
  bool damaged = false;
  unsigned long subtractedAt = 0;  // the request number of the last XDamageSubtract
  bool fresh = true;               // the next picture is new, whatever XDamage says

  std::unique_ptr<ShmImage> image;
  FramePool pool;
};

ScreenGrabber::State::State(const std::string& displayName, const CaptureFilter& filter,
                            const StreamConfiguration& configuration)
    : display(displayName),
      kind(filter.kind),
      outWidth(configuration.width),
      outHeight(configuration.height) {
  if (kind == CaptureFilter::Kind::window) {
    setUpWindow(filter.windowId);
  } else {
    setUpDisplay(filter, configuration);
  }
  pool.resize(std::size_t(outWidth) * std::size_t(outHeight) * 4);
}

ScreenGrabber::State::~State() {
  image.reset();
  composer.reset();
  Display* x = display.get();
  XErrorTrap trap(x);
  if (damage) XDamageDestroy(x, damage);
  if (pixmap) XFreePixmap(x, pixmap);
  if (redirected) XCompositeUnredirectWindow(x, frame, CompositeRedirectAutomatic);
}

void ScreenGrabber::State::setUpDisplay(const CaptureFilter& filter,
                                        const StreamConfiguration& configuration) {
  Monitors monitors(display);
  const Monitor* monitor = monitors.find(filter.displayId);
  if (!monitor) throw std::runtime_error("Display " + std::to_string(filter.displayId) + " not found");

  int monitorWidth = int(std::lround(monitor->root.width));
  int monitorHeight = int(std::lround(monitor->root.height));
  PixelRect area{0, 0, monitorWidth, monitorHeight};
  if (configuration.sourceRect) {
    const Rect& rect = *configuration.sourceRect;
    int left = std::clamp(int(std::lround(rect.x)), 0, monitorWidth);
    int top = std::clamp(int(std::lround(rect.y)), 0, monitorHeight);
    int right = std::clamp(int(std::lround(rect.x + rect.width)), 0, monitorWidth);
    int bottom = std::clamp(int(std::lround(rect.y + rect.height)), 0, monitorHeight);
    if (right <= left || bottom <= top)
      throw std::runtime_error("The area lies outside display " + std::to_string(filter.displayId));
    area = PixelRect{left, top, right - left, bottom - top};
  }
  fitSpan(area.x, area.width, outWidth, monitorWidth);
  fitSpan(area.y, area.height, outHeight, monitorHeight);
  // A monitor that reaches past the root (the screen shrank) would make every grab fail.
  Display* x = display.get();
  int screen = DefaultScreen(x);
  source = PixelRect{int(std::lround(monitor->root.x)) + area.x, int(std::lround(monitor->root.y)) + area.y,
                     area.width, area.height};
  source.width = std::min(source.width, DisplayWidth(x, screen) - source.x);
  source.height = std::min(source.height, DisplayHeight(x, screen) - source.y);
  if (source.x < 0 || source.y < 0 || source.width <= 0 || source.height <= 0)
    throw std::runtime_error("Display " + std::to_string(filter.displayId) + " lies outside the X screen");

  fit = Fit::stretch;
  image = std::make_unique<ShmImage>(display, DefaultVisual(x, screen), DefaultDepth(x, screen), source.width,
                                     source.height);
  watchDamage(display.root());
  if (!filter.excludedWindowIds.empty()) {
    if (damage && ComposedScreen::available(display)) {
      composer = std::make_unique<ComposedScreen>(
          display, ComposedScreen::Area{source.x, source.y, source.width, source.height},
          filter.excludedWindowIds);
    } else {
      log("The X server lacks the Composite, Render or Damage extension; " +
          std::to_string(filter.excludedWindowIds.size()) + " excluded window(s) stay in the picture");
    }
  }
}

void ScreenGrabber::State::setUpWindow(uint32_t windowId) {
  Display* x = display.get();
  if (!hasComposite(x))
    throw std::runtime_error("Cannot capture a window: the X server lacks the Composite extension");

  XErrorTrap trap(x);
  XWindowAttributes attributes;
  client = windowId;
  if (windowId == 0 || !XGetWindowAttributes(x, client, &attributes) || trap.failed())
    throw windowNotFound(windowId);
  frame = topLevelOf(x, client);
  if (!frame || trap.failed()) throw windowNotFound(windowId);

  // Our connection's own event mask on these windows; other clients keep theirs.
  XSelectInput(x, frame, StructureNotifyMask);
  if (client != frame) XSelectInput(x, client, StructureNotifyMask);
  XCompositeRedirectWindow(x, frame, CompositeRedirectAutomatic);
  if (trap.failed()) throw windowNotFound(windowId);
  redirected = true;

  fit = Fit::aspect;
  watchDamage(frame);
  // A window that is not on screen yet gets its picture when it maps.
  nameWindowPixmap();
  if (trap.failed()) throw windowNotFound(windowId);
}

void ScreenGrabber::State::prepare() {
  if (!image) return;  // a window not on screen yet
  // Pictures of the output's size go to the encoder as they are, several at a time while it starts;
  // others are scaled out of one segment.
  const bool handedOver = image->width() == outWidth && image->height() == outHeight;
  const std::size_t bytes = handedOver ? kPreparedBytes : 0;
  if (kind == CaptureFilter::Kind::window) {
    if (pixmap) image->prepare(pixmap, 0, 0, bytes);
  } else {
    image->prepare(display.root(), source.x, source.y, bytes);
  }
}

void ScreenGrabber::State::watchDamage(Drawable drawable) {
  Display* x = display.get();
  int errorBase = 0;
  int fixesEvent = 0;
  int fixesError = 0;
  int major = 1;
  int minor = 1;
  // Both extensions take requests only after the version handshake.
  if (!XDamageQueryExtension(x, &damageEventBase, &errorBase) || !XDamageQueryVersion(x, &major, &minor) ||
      !XFixesQueryExtension(x, &fixesEvent, &fixesError)) {
    log("The X server lacks the Damage extension; every captured frame counts as changed");
    return;
  }
  int fixesMajor = 2;
  int fixesMinor = 0;
  XFixesQueryVersion(x, &fixesMajor, &fixesMinor);
  XErrorTrap trap(x);
  Damage created = XDamageCreate(x, drawable, XDamageReportNonEmpty);
  if (!trap.failed()) damage = created;
}

bool ScreenGrabber::State::nameWindowPixmap() {
  Display* x = display.get();
  XErrorTrap trap(x);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x, frame, &attributes) || trap.failed()) return false;
  if (attributes.map_state != IsViewable) return false;
  Pixmap named = XCompositeNameWindowPixmap(x, frame);
  auto shape = drawableShape(x, named);
  if (!shape || trap.failed()) {
    XFreePixmap(x, named);
    return false;
  }
  if (pixmap) XFreePixmap(x, pixmap);
  pixmap = named;
  if (!image || image->width() != shape->width || image->height() != shape->height ||
      image->depth() != shape->depth) {
    image.reset();
    image = std::make_unique<ShmImage>(display, attributes.visual, shape->depth, shape->width, shape->height);
  }
  fresh = true;
  return true;
}

void ScreenGrabber::State::takeEvents() {
  XEvent event;
  while (display.nextEvent(event)) {
    if (composer && composer->take(event)) continue;
    if (damage && event.type == damageEventBase + XDamageNotify) {
      // A report sent before the last subtraction was on its way meanwhile: what it tells of is gone
      // from the damage, and in the picture read right after that.
      if (event.xany.serial >= subtractedAt) damaged = true;
      continue;
    }
    switch (event.type) {
      case DestroyNotify:
        if (event.xdestroywindow.window == frame || event.xdestroywindow.window == client) gone = true;
        break;
      case ConfigureNotify:
        // A new size gives the window a new picture; a move keeps it.
        if (event.xconfigure.window == frame && image &&
            (event.xconfigure.width + 2 * event.xconfigure.border_width != image->width() ||
             event.xconfigure.height + 2 * event.xconfigure.border_width != image->height()))
          renamePixmap = true;
        break;
      case MapNotify:
        if (event.xmap.window == frame) renamePixmap = true;
        break;
      default:
        break;
    }
  }
}

std::optional<std::string> ScreenGrabber::State::update() {
  takeEvents();
  if (display.broken()) return "Lost the connection to the X display " + display.name();
  if (gone) return std::string("The captured window was closed");
  if (renamePixmap || (kind == CaptureFilter::Kind::window && !pixmap)) {
    renamePixmap = false;
    try {
      nameWindowPixmap();
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
  }
  return std::nullopt;
}

bool ScreenGrabber::State::composedWanted() {
  const int64_t now = hostTimeNs();
  if (composer->covered()) composedUntil = now + kComposedAfterNs;
  return now < composedUntil;
}

bool ScreenGrabber::State::changed() {
  if (composer) {
    const bool wanted = composedWanted();
    // The two pictures differ where the left-out windows lie.
    if (wanted != composing) fresh = true;
    composing = wanted;
  }
  if (fresh) {
    fresh = false;
    damaged = false;
    if (damage) subtractDamage(None);
    if (composer) composer->changed();
    return true;
  }
  if (composing) {
    // The root's damage holds what the left-out windows drew too; the windows' own damage does not.
    if (damaged) subtractDamage(None);
    damaged = false;
    return composer->changed();
  }
  if (!damage) return true;
  if (!damaged) return false;
  damaged = false;
  if (kind == CaptureFilter::Kind::window) {
    subtractDamage(None);
    return true;
  }
  return damageWithinSource();
}

// The root's damage covers every monitor; only changes that touch the captured rectangle count.
bool ScreenGrabber::State::damageWithinSource() {
  Display* x = display.get();
  FixesRegion region(x);
  subtractDamage(region.get());
  int count = 0;
  XRectangle bounds;
  XRectangle* rectangles = XFixesFetchRegionAndBounds(x, region.get(), &count, &bounds);
  if (!rectangles) return true;
  bool within = false;
  for (int i = 0; i < count && !within; ++i) {
    const XRectangle& r = rectangles[i];
    within = r.x < source.x + source.width && source.x < r.x + int(r.width) &&
             r.y < source.y + source.height && source.y < r.y + int(r.height);
  }
  XFree(rectangles);
  return within;
}

void ScreenGrabber::State::subtractDamage(XserverRegion into) {
  subtractedAt = NextRequest(display.get());
  XDamageSubtract(display.get(), damage, None, into);
}

std::optional<VideoFrame> ScreenGrabber::State::grab(int64_t ptsNs) {
  // The damage is forgotten again just before the read, in the same batch of requests, which the
  // server takes in one go: what another client draws after changed() looked (during its round trip,
  // or while the server answered it) is then in this picture, rather than making the next tick read
  // the same picture again, too late for the change after it.
  if (damage && !composing && (kind != CaptureFilter::Kind::window || pixmap)) subtractDamage(None);
  bool read = false;
  if (kind == CaptureFilter::Kind::window) {
    read = pixmap && image->grab(pixmap, 0, 0);
  } else if (composing) {
    read = composer->read(*image);
  } else {
    read = image->grab(display.root(), source.x, source.y);
    if (read && composer) {
      // A left-out window that came over the source before the root was read announced it before
      // the picture's reply: then the picture may show it.
      takeEvents();
      if (composedWanted()) {
        composing = true;
        read = composer->read(*image);
      }
    }
  }
  if (!read) return std::nullopt;
  VideoFrame picture;
  picture.order = PixelOrder::bgra;
  picture.width = outWidth;
  picture.height = outHeight;
  picture.ptsNs = ptsNs;
  const PixelView pixels = image->pixels();
  if (auto held = image->held(); held && pixels.width == outWidth && pixels.height == outHeight) {
    // The picture goes out as the server wrote it; the next one is read into another segment.
    picture.stride = pixels.stride;
    picture.pixels = pixels.pixels;
    picture.owner = std::move(held);
    return picture;
  }
  std::shared_ptr<std::uint8_t> buffer = pool.take();
  FrameScaler::draw(pixels, buffer.get(), outWidth, outHeight, fit);
  picture.stride = std::ptrdiff_t(outWidth) * 4;
  picture.pixels = buffer.get();
  picture.owner = std::move(buffer);
  return picture;
}

ScreenGrabber::ScreenGrabber(const std::string& displayName, const CaptureFilter& filter,
                             const StreamConfiguration& configuration)
    : state_(std::make_unique<State>(displayName, filter, configuration)) {}

ScreenGrabber::~ScreenGrabber() = default;

void ScreenGrabber::prepare() { state_->prepare(); }

std::optional<std::string> ScreenGrabber::update() { return state_->update(); }

bool ScreenGrabber::changed() { return state_->changed(); }

std::optional<VideoFrame> ScreenGrabber::grab(int64_t ptsNs) { return state_->grab(ptsNs); }

int ScreenGrabber::width() const { return state_->outWidth; }

int ScreenGrabber::height() const { return state_->outHeight; }

}  // namespace muvra::platform::x11
