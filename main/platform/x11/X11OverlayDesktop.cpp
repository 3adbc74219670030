/*
 * Puts undecorated windows over the X11 desktop, paints them in software and passes pointer and
 * key input on to callbacks. One shared State owns the connection; the desktop and each panel hold
 * it, so it lives until the last of them is gone. After start(), the main loop watches the socket
 * and drain() hands each event to dispatch(), which finds the panel by its window or passes a key
 * press to the key handler. Repaints are posted to the loop and merged, and send the span of rows
 * that changed. Requests that wait for the server are followed by drainSoon(), because they may
 * leave events in Xlib's queue without the socket becoming readable again.
 */
#include "platform/x11/X11OverlayDesktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XShm.h>
#include <X11/keysym.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "base/Output.hpp"
#include "platform/draw/Painter.hpp"
#include "platform/loop/MainLoop.hpp"
#include "platform/x11/Monitors.hpp"
#include "platform/x11/WindowProperty.hpp"
#include "platform/x11/XDisplay.hpp"
#include "platform/x11/XErrorTrap.hpp"

namespace muvra::platform {

std::unique_ptr<OverlayDesktop> openOverlayDesktop() { return std::make_unique<x11::X11OverlayDesktop>(); }

namespace x11 {
namespace {

// Compared with the timestamps the server puts in button events, which are in milliseconds.
constexpr Time doubleClickMs = 500;
constexpr int doubleClickSlop = 4;
// The first try is made in start() and the other 39 come from the timer 0.05 s apart, so the
// keyboard is given up on after about two seconds.
constexpr int grabAttempts = 40;
constexpr double grabRetrySeconds = 0.05;

class PanelState;

// The common part of two rectangles. Those that merely touch count as apart and give an empty
// Rect: 0..100 and 100..200 yield x0 = x1 = 100. A 1920x1080 monitor at the origin and an area of
// 1920x1050 at y 30 give y 30 and height 1050.
Rect intersection(const Rect& a, const Rect& b) {
  double x0 = std::max(a.x, b.x);
  double y0 = std::max(a.y, b.y);
  double x1 = std::min(a.x + a.width, b.x + b.width);
  double y1 = std::min(a.y + a.height, b.y + b.height);
  if (x1 <= x0 || y1 <= y0) return Rect{};
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

// Held by shared_ptr from the desktop and its panels, while callbacks given to the loop hold it
// weakly, so a callback that runs late finds it gone instead of using freed memory.
struct X11OverlayDesktop::State : std::enable_shared_from_this<X11OverlayDesktop::State> {
  XDisplay display;
  Visual* visual = nullptr;
  int depth = 0;
  Colormap colormap = 0;
  bool shm = false;
  MainLoop* loop = nullptr;
  Handlers handlers;
  // Zero means not watching. It also serves as the running flag: drainSoon() and the posted drains
  // do nothing while it is zero.
  MainLoop::Id watch = 0;
  MainLoop::Id grabTimer = 0;
  int grabTries = 0;
  bool grabbed = false;
  bool lostReported = false;
  // Set while a drain waits in the loop, so a burst of requests posts one task rather than many.
  bool drainPosted = false;
  // Weak, so the map does not keep a panel alive; dispatch() locks the entry for as long as it
  // handles an event.
  std::map<Window, std::weak_ptr<PanelState>> panels;
  std::map<unsigned int, Cursor> cursors;
  // The last press of the left button, for click counting.
  Time lastPressTime = 0;
  int lastPressX = 0;
  int lastPressY = 0;
  int clickCount = 0;

  explicit State(const std::string& name) : display(name) {}

  // Makes each font cursor once per connection and shares it between panels. The desktop's
  // destructor frees them, so callers must not.
  Cursor cursor(unsigned int shape) {
    auto found = cursors.find(shape);
    if (found != cursors.end()) return found->second;
    Cursor cursor = XCreateFontCursor(display.get(), shape);
    cursors.emplace(shape, cursor);
    return cursor;
  }

  void drain();
  void drainSoon();
  std::optional<Point> pointer();
  void dispatch(XEvent& event);
  void tryGrab();
  void reportLost();
};

namespace {

unsigned int fontCursor(PanelCursor shape) {
  switch (shape) {
    case PanelCursor::arrow:
      return XC_left_ptr;
    case PanelCursor::crosshair:
      return XC_crosshair;
    case PanelCursor::openHand:
      return XC_hand2;
    case PanelCursor::closedHand:
      return XC_fleur;
    case PanelCursor::resizeLeftRight:
      return XC_sb_h_double_arrow;
    case PanelCursor::resizeUpDown:
      return XC_sb_v_double_arrow;
    case PanelCursor::resizeNorthEastSouthWest:
      return XC_top_right_corner;
    case PanelCursor::resizeNorthWestSouthEast:
      return XC_top_left_corner;
  }
  // Reached only by a value outside the enumerators; it gives the same crosshair a new panel
  // starts with.
  return XC_crosshair;
}

// The pixels a panel is painted into: a shared-memory XImage when the server takes one, else a plain
// one sent over the connection.
class PanelBuffer {
 public:
  // Tries shared memory first and falls back to an ordinary image if any step of that fails, so
  // the caller sees an exception only when the plain image cannot be made either.
  PanelBuffer(X11OverlayDesktop::State& desktop, int width, int height) : display_(desktop.display.get()) {
    if (desktop.shm) {
      image_ = XShmCreateImage(display_, desktop.visual, desktop.depth, ZPixmap, nullptr, &segment_, width,
                               height);
      if (image_ && attach()) return;
      // The image's data is null here, whether shmget failed or attach() undid its work, so no
      // shared address is left in what is destroyed.
      if (image_) XDestroyImage(image_);
      image_ = nullptr;
    }
    image_ = XCreateImage(display_, desktop.visual, desktop.depth, ZPixmap, 0, nullptr, width, height, 32, 0);
    if (!image_) throw std::runtime_error("cannot make the overlay's picture");
    // From calloc because XDestroyImage releases the data with free. The stride is the one Xlib
    // worked out, which may be longer than the width needs.
    image_->data = static_cast<char*>(std::calloc(size_t(image_->bytes_per_line) * height, 1));
    if (!image_->data) {
      XDestroyImage(image_);
      throw std::runtime_error("cannot make the overlay's picture");
    }
  }

  ~PanelBuffer() {
    // The order matters: the server is told to detach and XSync waits until it has, then our own
    // mapping goes. The data pointer is cleared last because XDestroyImage must not free an
    // address that came from shmat.
    if (shared_) {
      XShmDetach(display_, &segment_);
      XSync(display_, False);
      shmdt(segment_.shmaddr);
      image_->data = nullptr;
    }
    XDestroyImage(image_);
  }
  PanelBuffer(const PanelBuffer&) = delete;
  PanelBuffer& operator=(const PanelBuffer&) = delete;

  uint8_t* pixels() const { return reinterpret_cast<uint8_t*>(image_->data); }
  int width() const { return image_->width; }
  int height() const { return image_->height; }
  int stride() const { return image_->bytes_per_line; }

  // Puts the rows [top, bottom) on the window.
  void put(Window window, GC gc, int top, int bottom) {
    if (shared_) {
      // The final False asks for no completion event. The caller has to wait for the server itself
      // before it writes to the pixels again, which paint() does with XSync.
      XShmPutImage(display_, window, gc, image_, 0, top, 0, top, width(), bottom - top, False);
    } else {
      XPutImage(display_, window, gc, image_, 0, top, 0, top, width(), bottom - top);
    }
  }

 private:
  // Makes a segment, maps it here and has the server map it too. On failure the mapping is undone
  // and data is null again, so the constructor can drop the image and make a plain one.
  bool attach() {
    // The size follows the image's stride: 1920x1080 at 4 bytes a pixel is 7680 * 1080 = 8294400
    // bytes. Mode 0600 limits the segment to the same user.
    int id = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (id < 0) return false;
    segment_.shmid = id;
    segment_.shmaddr = image_->data = static_cast<char*>(shmat(id, nullptr, 0));
    segment_.readOnly = False;
    // shmat reports failure with the address -1, not with null.
    bool ok = segment_.shmaddr != reinterpret_cast<char*>(-1);
    if (ok) {
      XErrorTrap trap(display_);
      XShmAttach(display_, &segment_);
      // A refusal, for example from a server on another machine that cannot see the segment, comes
      // back as an asynchronous X error. Waiting here makes it arrive while the trap is still in
      // place.
      XSync(display_, False);
      ok = !trap.failed();
    }
    // Removed once both sides have let go of it.
    shmctl(id, IPC_RMID, nullptr);
    if (!ok) {
      if (segment_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(segment_.shmaddr);
      image_->data = nullptr;
      return false;
    }
    shared_ = true;
    return true;
  }

  Display* display_;
  XImage* image_ = nullptr;
  XShmSegmentInfo segment_{};
  bool shared_ = false;
};

// What a panel shares with the tasks it posts: they find it gone once the panel is destroyed.
class PanelState {
 public:
  // Creates the window but does not map it; orderFront() does that. The client is kept by
  // reference and must outlive the panel.
  PanelState(std::shared_ptr<X11OverlayDesktop::State> desktop, const Rect& root, const std::string& name,
             PanelClient& client)
      : desktop_(std::move(desktop)), root_(root), client_(client) {
    Display* display = desktop_->display.get();
    XSetWindowAttributes attributes{};
    // Keeps the window manager from placing, decorating or restacking the window, so it stays at
    // the exact root position asked for.
    attributes.override_redirect = True;
    attributes.colormap = desktop_->colormap;
    // Needed together with the colormap: when a window's depth differs from its parent's, the
    // server refuses to create it with the default border and colormap.
    attributes.border_pixel = 0;
    attributes.background_pixel = 0;
    // Key events are not selected here; they come to the root window through the keyboard grab.
    // StructureNotifyMask brings the MapNotify that paint() depends on.
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            EnterWindowMask | LeaveWindowMask | StructureNotifyMask;
    // X refuses a window with a zero side, so a frame that rounds to nothing still gets one pixel.
    width_ = std::max(1, static_cast<int>(std::lround(root.width)));
    height_ = std::max(1, static_cast<int>(std::lround(root.height)));
    window_ = XCreateWindow(display, desktop_->display.root(), static_cast<int>(std::lround(root.x)),
                            static_cast<int>(std::lround(root.y)), width_, height_, 0, desktop_->depth,
                            InputOutput, desktop_->visual,
                            CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixel | CWEventMask,
                            &attributes);
    XStoreName(display, window_, name.c_str());
    XClassHint hint{const_cast<char*>("muvra-recorder"), const_cast<char*>("Muvra-recorder")};
    XSetClassHint(display, window_, &hint);
    // A long although a pid is smaller, because Xlib reads 32-bit property data as an array of
    // long.
    long pid = ::getpid();
    XChangeProperty(display, window_, desktop_->display.atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    gc_ = XCreateGC(display, window_, 0, nullptr);
    XDefineCursor(display, window_, desktop_->cursor(XC_crosshair));
  }

  ~PanelState() {
    // With the connection gone there is nobody to send the requests to, and the server frees a
    // client's windows and contexts itself when it disconnects.
    if (desktop_->display.broken()) return;
    Display* display = desktop_->display.get();
    buffer_.reset();
    XFreeGC(display, gc_);
    XDestroyWindow(display, window_);
    XFlush(display);
  }

  Window window() const { return window_; }
  const Rect& root() const { return root_; }
  PanelClient& client() { return client_; }

  void orderFront() {
    if (desktop_->display.broken()) return;
    XMapRaised(desktop_->display.get(), window_);
    XFlush(desktop_->display.get());
  }

  void orderOut() {
    if (desktop_->display.broken()) return;
    // Cleared at once rather than on an event, so a paint already posted does no work for a hidden
    // window.
    mapped_ = false;
    XUnmapWindow(desktop_->display.get(), window_);
    XFlush(desktop_->display.get());
  }

  void setAlpha(double alpha) {
    if (desktop_->display.broken()) return;
    Display* display = desktop_->display.get();
    Atom opacity = desktop_->display.atom("_NET_WM_WINDOW_OPACITY");
    // Full opacity is expressed by having no property at all. Below that the range 0..1 is scaled
    // to 32 bits: 0.5 becomes 2147483647.
    if (alpha >= 1) {
      XDeleteProperty(display, window_, opacity);
    } else {
      unsigned long value = static_cast<unsigned long>(std::clamp(alpha, 0.0, 1.0) * 0xffffffffu);
      XChangeProperty(display, window_, opacity, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&value), 1);
    }
    XFlush(display);
  }

  void setCursor(PanelCursor shape) {
    // cursor_ is empty until the first call, so that call goes through even for the crosshair
    // already set at creation.
    if (desktop_->display.broken() || shape == cursor_) return;
    cursor_ = shape;
    XDefineCursor(desktop_->display.get(), window_, desktop_->cursor(fontCursor(shape)));
    XFlush(desktop_->display.get());
  }

  // Merges requests: while a paint is waiting, further calls return at once. Before start() has
  // given a loop the call is dropped. The caller passes the owning pointer so that the task can
  // hold the panel weakly.
  void setNeedsDisplay(const std::shared_ptr<PanelState>& self) {
    if (paintPosted_ || !desktop_->loop) return;
    paintPosted_ = true;
    desktop_->loop->post([weak = std::weak_ptr<PanelState>(self)] {
      if (auto panel = weak.lock()) {
        // Cleared before painting, so a request made while the client draws posts a new paint
        // instead of being lost.
        panel->paintPosted_ = false;
        panel->paint();
      }
    });
  }

  void mapped() {
    mapped_ = true;
    forgetShown();
  }
  // Has the next paint put the whole picture.
  void forgetShown() { shown_.clear(); }

  // Does nothing until MapNotify has come, which then asks for a paint itself. The buffer is made
  // on the first real paint. The client draws the whole picture each time; the comparison below
  // decides how much of it is sent.
  void paint() {
    if (!mapped_ || desktop_->display.broken()) return;
    if (!buffer_) buffer_ = std::make_unique<PanelBuffer>(*desktop_, width_, height_);
    {
      draw::Painter painter(buffer_->pixels(), buffer_->width(), buffer_->height(), buffer_->stride());
      painter.clear();
      client_.drawPanel(painter);
    }
    // Only the rows that changed go to the server, which then has the compositor redraw only them: a
    // drag changes a band of the screen, not all of it.
    const size_t rowBytes = size_t(buffer_->width()) * 4;
    const size_t stride = size_t(buffer_->stride());
    // An empty shown_ means that nothing is known of the window. Filling it with ones rather than
    // zeros makes fully transparent rows count as changed and be sent too.
    if (shown_.size() != rowBytes * buffer_->height()) shown_.assign(rowBytes * buffer_->height(), 1);
    auto changed = [&](int y) {
      return std::memcmp(buffer_->pixels() + y * stride, shown_.data() + y * rowBytes, rowBytes) != 0;
    };
    // Narrows the picture to one band. In a panel 100 rows high where rows 20 and 30 changed, top
    // stops at 20 and bottom at 31, so 11 rows are sent, the unchanged ones between included.
    int top = 0;
    while (top < buffer_->height() && !changed(top)) ++top;
    if (top == buffer_->height()) return;
    int bottom = buffer_->height();
    while (bottom > top && !changed(bottom - 1)) --bottom;
    buffer_->put(window_, gc_, top, bottom);
    for (int y = top; y < bottom; ++y)
      std::memcpy(shown_.data() + y * rowBytes, buffer_->pixels() + y * stride, rowBytes);
    // The next paint writes into the same memory: wait until the server has read it.
    XSync(desktop_->display.get(), False);
    desktop_->drainSoon();
  }

  Point mouseLocation() {
    auto root = desktop_->pointer();
    // Stands for no known position. Otherwise the panel's origin is subtracted: root (1930, 40) on
    // a panel at (1920, 0) is (10, 40).
    if (!root) return Point{-1, -1};
    return Point{root->x - root_.x, root->y - root_.y};
  }

  // Mouse events before the first button press on this panel reach it as moves.
  bool leftDown = false;

 private:
  std::shared_ptr<X11OverlayDesktop::State> desktop_;
  Rect root_;
  PanelClient& client_;
  Window window_ = 0;
  GC gc_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  bool mapped_ = false;
  bool paintPosted_ = false;
  std::optional<PanelCursor> cursor_;
  std::unique_ptr<PanelBuffer> buffer_;
  std::vector<uint8_t> shown_;  // the pixels the window shows, to find what changed
};

class X11Panel final : public OverlayPanel {
 public:
  X11Panel(std::shared_ptr<X11OverlayDesktop::State> desktop, std::shared_ptr<PanelState> state)
      : desktop_(std::move(desktop)), state_(std::move(state)) {}
  // Runs before state_ is released, while the window id can still be read. From then on, queued
  // events for the window find no entry in dispatch() and are dropped.
  ~X11Panel() override { desktop_->panels.erase(state_->window()); }

  void orderFront() override { state_->orderFront(); }
  void orderOut() override { state_->orderOut(); }
  void setAlpha(double alpha) override { state_->setAlpha(alpha); }
  void setNeedsDisplay() override { state_->setNeedsDisplay(state_); }
  // Paints at once and leaves a posted paint in place; if the picture is the same by then, that
  // one finds no changed row and sends nothing.
  void displayNow() override { state_->paint(); }
  void setCursor(PanelCursor shape) override { state_->setCursor(shape); }
  Point mouseLocation() override { return state_->mouseLocation(); }

 private:
  std::shared_ptr<X11OverlayDesktop::State> desktop_;
  std::shared_ptr<PanelState> state_;
};

// Coordinates are relative to the panel's window. Left presses pass their click count; the other
// events use the default of 1.
PanelEvent pointerEvent(PanelEvent::Type type, int x, int y, int clicks = 1) {
  return PanelEvent{type, Point{double(x), double(y)}, clicks};
}

}  // namespace

// Acts once per State. The watch is removed because a closed socket stays readable and would wake
// the loop over and over; the handler is called last, when watch and timer are already gone.
void X11OverlayDesktop::State::reportLost() {
  if (lostReported) return;
  lostReported = true;
  if (loop && watch) loop->unwatch(watch);
  watch = 0;
  if (loop && grabTimer) loop->cancelTimer(grabTimer);
  grabTimer = 0;
  if (handlers.lost) handlers.lost("Lost the connection to the X display " + display.name());
}

// The pointer in root coordinates; nothing once the server is gone.
std::optional<Point> X11OverlayDesktop::State::pointer() {
  if (display.broken()) return std::nullopt;
  Window rootReturn = 0;
  Window child = 0;
  int rootX = 0;
  int rootY = 0;
  int winX = 0;
  int winY = 0;
  unsigned int mask = 0;
  bool found =
      XQueryPointer(display.get(), display.root(), &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask);
  // Done whether or not the pointer was found, since the round trip may have read events either
  // way.
  drainSoon();
  if (!found) return std::nullopt;
  return Point{double(rootX), double(rootY)};
}

void X11OverlayDesktop::State::drain() {
  // Cleared first, so a request made by a handler during this drain can post another one.
  drainPosted = false;
  XEvent event;
  while (display.nextEvent(event)) dispatch(event);
  if (display.broken()) reportLost();
}

// Events that our own requests read into Xlib's queue leave the socket quiet: look at the queue after
// every request of ours that waits for the server.
void X11OverlayDesktop::State::drainSoon() {
  if (drainPosted || !loop || !watch) return;
  // A broken connection passes this test even with an empty queue, so that the drain it posts
  // reports the loss.
  if (!display.broken() && XEventsQueued(display.get(), QueuedAlready) == 0) return;
  drainPosted = true;
  loop->post([weak = weak_from_this()] {
    if (auto state = weak.lock(); state && state->watch) state->drain();
  });
}

void X11OverlayDesktop::State::dispatch(XEvent& event) {
  // Handled before the panel lookup because grabbed keys are reported on the root window, which is
  // no panel.
  if (event.type == KeyPress) {
    KeySym plain = XLookupKeysym(&event.xkey, 0);
    KeySym shifted = XLookupKeysym(&event.xkey, 1);
    OverlayKey key;
    if (event.xkey.state & ShiftMask) key.modifierFlags |= OverlayKey::shiftFlag;
    if (plain == XK_Return) {
      key.keyCode = OverlayKey::returnKey;
    } else if (plain == XK_KP_Enter) {
      key.keyCode = OverlayKey::keypadEnter;
    } else if (plain == XK_Escape) {
      // Layouts commonly give the back tab on the shifted level of the Tab key, so both levels are
      // checked.
      key.keyCode = OverlayKey::escape;
    } else if (plain == XK_Tab || plain == XK_ISO_Left_Tab || shifted == XK_ISO_Left_Tab) {
      key.keyCode = OverlayKey::tab;
      // A key that only gives the back tab is Shift+Tab whatever the modifiers say.
      if (plain == XK_ISO_Left_Tab) key.modifierFlags |= OverlayKey::shiftFlag;
    }
    // Keys not recognised above are passed on too, with the default keyCode.
    if (handlers.key) handlers.key(key);
    return;
  }

  Window window = event.xany.window;
  auto found = panels.find(window);
  if (found == panels.end()) return;
  auto panel = found->second.lock();
  if (!panel) return;
  PanelClient& client = panel->client();

  switch (event.type) {
    case Expose:
      // Without a compositor the server may have lost what the window showed.
      panel->forgetShown();
      // count tells how many Expose events still follow in the series, so a window uncovered in
      // several pieces is repainted once, at the last.
      if (event.xexpose.count == 0) panel->setNeedsDisplay(panel);
      break;
    case MapNotify:
      panel->mapped();
      panel->setNeedsDisplay(panel);
      break;
    case ButtonPress: {
      const XButtonEvent& b = event.xbutton;
      if (b.button == Button1) {
        // The last press is kept per desktop in root coordinates, not per panel. Presses at 1000
        // ms at (10, 10) and 1400 ms at (13, 8) count 1 and 2, as 400 <= 500 and the offsets 3 and
        // 2 are within 4. A third at 1950 ms starts again at 1, being 550 ms after the second.
        bool again = clickCount > 0 && b.time - lastPressTime <= doubleClickMs &&
                     std::abs(b.x_root - lastPressX) <= doubleClickSlop &&
                     std::abs(b.y_root - lastPressY) <= doubleClickSlop;
        clickCount = again ? clickCount + 1 : 1;
        lastPressTime = b.time;
        lastPressX = b.x_root;
        lastPressY = b.y_root;
        panel->leftDown = true;
        client.panelEvent(pointerEvent(PanelEvent::Type::mouseDown, b.x, b.y, clickCount));
      } else if (b.button == Button3) {
        client.panelEvent(pointerEvent(PanelEvent::Type::rightMouseDown, b.x, b.y));
      }
      break;
    }
    case ButtonRelease:
      // A release whose press did not land on this panel is dropped, so the client gets no mouseUp
      // without a mouseDown.
      if (event.xbutton.button == Button1 && panel->leftDown) {
        panel->leftDown = false;
        client.panelEvent(pointerEvent(PanelEvent::Type::mouseUp, event.xbutton.x, event.xbutton.y));
      }
      break;
    case MotionNotify: {
      // Only the latest of the motions queued right behind this one matters; a motion after a release
      // or a press is another matter.
      XEvent next;
      // Looks only at events already read. The count has to be checked first because XPeekEvent
      // blocks on an empty queue.
      while (XEventsQueued(display.get(), QueuedAlready) > 0) {
        XPeekEvent(display.get(), &next);
        if (next.type != MotionNotify || next.xany.window != window) break;
        XNextEvent(display.get(), &event);
      }
      const XMotionEvent& m = event.xmotion;
      // Both are needed: the press must have begun on this panel and the button must still be
      // down. A drag that began elsewhere arrives as plain moves.
      bool dragging = panel->leftDown && (m.state & Button1Mask);
      client.panelEvent(
          pointerEvent(dragging ? PanelEvent::Type::mouseDragged : PanelEvent::Type::mouseMoved, m.x, m.y));
      break;
    }
    case EnterNotify:
    case LeaveNotify: {
      const XCrossingEvent& c = event.xcrossing;
      // Leaves out crossings into or out of a child window and those caused by a grab starting, as
      // the pointer did not really enter or leave.
      if (c.detail == NotifyInferior || (c.mode != NotifyNormal && c.mode != NotifyUngrab)) break;
      client.panelEvent(pointerEvent(
          event.type == EnterNotify ? PanelEvent::Type::mouseEntered : PanelEvent::Type::mouseExited, c.x,
          c.y));
      break;
    }
    default:
      break;
  }
}

// One attempt, which fails while another client holds the keyboard, for instance with a menu open.
// It ends the retry timer on success or after the last try. The timer id is set only by start(),
// so loop is valid wherever it is used here.
void X11OverlayDesktop::State::tryGrab() {
  if (grabbed || display.broken()) return;
  int status = XGrabKeyboard(display.get(), display.root(), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  ++grabTries;
  if (status == GrabSuccess) {
    grabbed = true;
    if (grabTimer) loop->cancelTimer(grabTimer);
    grabTimer = 0;
    return;
  }
  if (grabTries >= grabAttempts) {
    log("cannot take the keyboard for the selection; keys typed elsewhere do not reach it");
    if (grabTimer) loop->cancelTimer(grabTimer);
    grabTimer = 0;
  }
}

namespace {
std::vector<OverlayScreenInfo> screensNow(XDisplay& display);
}  // namespace

X11OverlayDesktop::X11OverlayDesktop(const std::string& displayName)
    : state_(std::make_shared<State>(displayName)) {
  Display* display = state_->display.get();
  int screen = DefaultScreen(display);
  XVisualInfo info;
  // A 32-bit visual has an alpha channel, which a compositor needs to show the desktop through the
  // panels.
  if (XMatchVisualInfo(display, screen, 32, TrueColor, &info)) {
    state_->visual = info.visual;
    state_->depth = 32;
  } else {
    log("no 32-bit visual on " + state_->display.name() + ": the selection overlay is opaque");
    state_->visual = DefaultVisual(display, screen);
    state_->depth = DefaultDepth(display, screen);
  }
  // A window needs a colormap of its own visual, and the default one does not fit when the 32-bit
  // visual was chosen.
  state_->colormap = XCreateColormap(display, state_->display.root(), state_->visual, AllocNone);
  int major = 0;
  int minor = 0;
  Bool pixmaps = False;
  // This says only that the extension exists. Whether a segment can really be shared is found out
  // by each buffer in attach().
  state_->shm = XShmQueryVersion(display, &major, &minor, &pixmaps);
}

X11OverlayDesktop::~X11OverlayDesktop() {
  // Comes first, so that no callback stays registered and the keyboard is released before the
  // resources go.
  stop();
  if (state_->display.broken()) return;
  Display* display = state_->display.get();
  for (auto& [shape, cursor] : state_->cursors) XFreeCursor(display, cursor);
  state_->cursors.clear();
  XFreeColormap(display, state_->colormap);
  XSync(display, False);
}

// The loop is kept by pointer and is not forgotten in stop(), since panels still post their
// repaints to it; it must outlive them.
void X11OverlayDesktop::start(MainLoop& loop, Handlers handlers) {
  state_->loop = &loop;
  state_->handlers = std::move(handlers);
  state_->watch =
      loop.watchReadable(ConnectionNumber(state_->display.get()), [weak = std::weak_ptr<State>(state_)] {
        if (auto state = weak.lock(); state && state->watch) state->drain();
      });
  state_->tryGrab();
  // The first attempt above is made directly, so in the usual case no timer is needed at all.
  if (!state_->grabbed && state_->grabTries < grabAttempts) {
    state_->grabTimer = loop.addTimer(std::chrono::duration<double>(grabRetrySeconds), true,
                                      [weak = std::weak_ptr<State>(state_)] {
                                        if (auto state = weak.lock()) {
                                          state->tryGrab();
                                          state->drainSoon();
                                        }
                                      });
  }
  XFlush(state_->display.get());
  // The reply to the grab may have pulled events into the queue before the watch could notice
  // them.
  state_->drainSoon();
}

// May be called more than once, and before start(): ids and the grab flag are cleared, so a second
// call finds nothing to undo.
void X11OverlayDesktop::stop() {
  State& s = *state_;
  if (s.loop) {
    if (s.watch) s.loop->unwatch(s.watch);
    if (s.grabTimer) s.loop->cancelTimer(s.grabTimer);
  }
  s.watch = 0;
  s.grabTimer = 0;
  if (s.grabbed && !s.display.broken()) {
    XUngrabKeyboard(s.display.get(), CurrentTime);
    // Waits until the server has released the keyboard, so other programs get keys again by the
    // time this returns.
    XSync(s.display.get(), False);
  }
  s.grabbed = false;
}

std::vector<OverlayScreenInfo> X11OverlayDesktop::screens() {
  if (state_->display.broken()) return {};
  auto list = screensNow(state_->display);
  state_->drainSoon();
  return list;
}

namespace {

std::vector<OverlayScreenInfo> screensNow(XDisplay& display) {
  XErrorTrap trap(display.get());
  Monitors monitors(display);
  // The work area of the current desktop, in root coordinates, when the window manager publishes one.
  std::optional<Rect> workArea;
  // The property holds four numbers for each virtual desktop: x, y, width and height. Desktop 2
  // uses items 8 to 11 and so needs 12; with a shorter list the first desktop's area is taken.
  if (auto areas = cardinalList(display, display.root(), "_NET_WORKAREA"); areas && areas->size() >= 4) {
    size_t desktop = cardinal(display, display.root(), "_NET_CURRENT_DESKTOP").value_or(0);
    if ((desktop + 1) * 4 > areas->size()) desktop = 0;
    const auto& a = *areas;
    workArea = Rect{double(long(a[desktop * 4])), double(long(a[desktop * 4 + 1])),
                    double(a[desktop * 4 + 2]), double(a[desktop * 4 + 3])};
  }
  std::vector<OverlayScreenInfo> list;
  for (const Monitor& monitor : monitors.list()) {
    Rect visible = monitor.root;
    if (workArea) {
      // The work area can span several monitors, so each keeps just its own share. A monitor that
      // lies wholly outside it counts as entirely visible.
      Rect common = intersection(monitor.root, *workArea);
      if (common.width > 0 && common.height > 0) visible = common;
    }
    list.push_back(OverlayScreenInfo{monitor.id, monitor.frame, monitors.toQuartz(visible), 1.0});
  }
  return list;
}

}  // namespace

Point X11OverlayDesktop::mouseLocation() {
  // An unknown pointer gives the default Point, which the caller cannot tell from a real position
  // there.
  auto root = state_->pointer();
  if (!root) return Point{};
  Monitors monitors(state_->display);
  return monitors.toQuartz(*root);
}

// Takes the frame in the space that screens() reports and converts it to root coordinates. The
// returned object owns the panel; the map entry only lets dispatch() find it. Throws if the
// connection is already lost.
std::unique_ptr<OverlayPanel> X11OverlayDesktop::openPanel(const Rect& frame, const std::string& name,
                                                           PanelClient& client) {
  if (state_->display.broken()) throw std::runtime_error("Lost the connection to the X display");
  Monitors monitors(state_->display);
  auto panel = std::make_shared<PanelState>(state_, monitors.toRoot(frame), name, client);
  state_->panels[panel->window()] = panel;
  state_->drainSoon();
  return std::make_unique<X11Panel>(state_, std::move(panel));
}

std::optional<Image> X11OverlayDesktop::windowIcon(uint32_t windowId) {
  if (state_->display.broken()) return std::nullopt;
  // The window belongs to another program and may vanish at any moment; the resulting X error is
  // caught and turned into no icon.
  XErrorTrap trap(state_->display.get());
  auto data = cardinalList(state_->display, windowId, "_NET_WM_ICON");
  bool failed = trap.failed();
  state_->drainSoon();
  if (!data || failed) return std::nullopt;
  const auto& items = *data;
  // Width, height and the pixels of each size in turn; take the largest whole one.
  size_t best = 0;
  unsigned long bestArea = 0;
  // Each entry is 2 + w * h items long. With 16x16 followed by 48x48, the second starts at 258 and
  // wins with 2304 pixels over 256. Of equal sizes the first is kept.
  for (size_t at = 0; at + 2 <= items.size();) {
    unsigned long w = items[at];
    unsigned long h = items[at + 1];
    // The limit of 1024 a side also keeps w * h from overflowing. A malformed entry ends the walk,
    // since the start of the next cannot be known, but a good one found earlier is still used.
    if (w == 0 || h == 0 || w > 1024 || h > 1024 || at + 2 + w * h > items.size()) break;
    if (w * h > bestArea) {
      bestArea = w * h;
      best = at;
    }
    at += 2 + w * h;
  }
  if (bestArea == 0) return std::nullopt;
  int w = static_cast<int>(items[best]);
  int h = static_cast<int>(items[best + 1]);
  Image icon(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // ARGB, straight alpha, in the low 32 bits.
      uint32_t argb = static_cast<uint32_t>(items[best + 2 + size_t(y) * w + x]);
      // Each channel is scaled to 0..1 before premultiplying: 0x80ff0000 gives red 1.0 with alpha
      // 128 / 255, about 0.5.
      icon.setPixel(x, y,
                    premultipliedColour(((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0,
                                        (argb & 0xff) / 255.0, (argb >> 24) / 255.0));
    }
  }
  return icon;
}

}  // namespace x11
}  // namespace muvra::platform
