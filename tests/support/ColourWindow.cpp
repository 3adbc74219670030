/*
 * Puts solid-colour windows and a root wallpaper on an X display and reads window and monitor
 * geometry back in root pixels. A window and a wallpaper each hold a private state with its own X
 * connection, so every request and query about them runs in order on that connection. Window
 * changes are sent and flushed with XSync; creating, hiding, showing and closing then also poll
 * the server, because a window manager acts in its own time. The poll asks whether the window is
 * viewable, which window encloses it, or whether the manager still lists it.
 */
#include "support/ColourWindow.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/x11/Monitors.hpp"
#include "platform/x11/WindowProperty.hpp"
#include "platform/x11/XDisplay.hpp"
#include "platform/x11/XErrorTrap.hpp"
#include "support/TestClient.hpp"

namespace muvra::test {

using platform::x11::XDisplay;
using platform::x11::XErrorTrap;

struct ColourWindow::State {
  explicit State(const std::string& displayName) : display(displayName) {}

  // Climbs from the window to the ancestor directly below the root. With a client inside a frame,
  // the first query gives the frame as parent and the second gives the root, so the frame is
  // returned; an unframed window is its own top level. Gives 0 when a query fails.
  Window topLevel() {
    Window current = window;
    for (;;) {
      Window root = 0;
      Window parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(display.get(), current, &root, &parent, &children, &count)) return 0;
      if (children) XFree(children);
      if (parent == root) return current;
      current = parent;
    }
  }

  // Whether the window manager lists the XID as a client. A closed connection's XIDs go to the next
  // one, and a window manager that lags behind may still act on its old window of the same XID.
  bool managed(Window which) {
    // Without a client list on the root nothing counts as managed, so waits for a window to leave
    // the list end at once.
    auto clients = platform::x11::windowList(display, display.root(), "_NET_CLIENT_LIST");
    return clients && std::find(clients->begin(), clients->end(), which) != clients->end();
  }

  // IsViewable also requires every ancestor to be mapped: a mapped client inside an unmapped frame
  // does not pass.
  bool viewable(Window which) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display.get(), which, &attributes) && attributes.map_state == IsViewable;
  }

  XDisplay display;
  Window window = 0;
  Kind kind = Kind::bare;
};

ColourWindow::ColourWindow(Kind kind, RootBox box, uint32_t rgb, const std::string& displayName)
    : state_(std::make_unique<State>(displayName)) {
  Display* display = state_->display.get();
  state_->kind = kind;
  XSetWindowAttributes attributes{};
  // Override-redirect makes the server map and place the window itself instead of passing those
  // requests to the window manager.
  attributes.override_redirect = kind == Kind::bare;
  attributes.background_pixel = rgb;
  state_->window = XCreateWindow(display, state_->display.root(), box.x, box.y, unsigned(box.width),
                                 unsigned(box.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel, &attributes);
  // The new window is not mapped yet, so a listing of its XID can only stem from an earlier
  // window. Mapping has to wait until that entry is gone.
  if (!waitUntil([&] { return !state_->managed(state_->window); }))
    throw std::runtime_error("The window manager still holds a window of the same XID");
  // Undoes whatever the window manager did to the old window's XID meanwhile.
  XMoveResizeWindow(display, state_->window, box.x, box.y, unsigned(box.width), unsigned(box.height));
  XSizeHints hints{};
  // Marks position and size as the user's choice, which window managers tend to honour over their
  // own placement.
  hints.flags = USPosition | USSize;
  hints.x = box.x;
  hints.y = box.y;
  hints.width = box.width;
  hints.height = box.height;
  XSetWMNormalHints(display, state_->window, &hints);
  XStoreName(display, state_->window, "Colour");
  XMapRaised(display, state_->window);
  XSync(display, False);
  // A bare window only has to be viewable. A managed one must also have been reparented, which
  // shows as a top level other than itself.
  bool shown = waitUntil([&] {
    if (!state_->viewable(state_->window)) return false;
    return kind == Kind::bare || state_->topLevel() != state_->window;
  });
  if (!shown) throw std::runtime_error("The colour window did not come up");
}

ColourWindow::~ColourWindow() { close(); }

unsigned long ColourWindow::xid() const { return state_->window; }

void ColourWindow::fill(uint32_t rgb) {
  Display* display = state_->display.get();
  // Changing the background leaves the pixels on screen as they are; the clear is what paints the
  // new colour.
  XSetWindowBackground(display, state_->window, rgb);
  XClearWindow(display, state_->window);
  XSync(display, False);
}

void ColourWindow::move(int x, int y) {
  XMoveWindow(state_->display.get(), state_->window, x, y);
  // The sync covers the server's handling of the request only. For a managed window the request
  // goes to the window manager, so the new position may come later.
  XSync(state_->display.get(), False);
}

void ColourWindow::resize(int width, int height) {
  XResizeWindow(state_->display.get(), state_->window, unsigned(width), unsigned(height));
  XSync(state_->display.get(), False);
}

void ColourWindow::hide() {
  XUnmapWindow(state_->display.get(), state_->window);
  XSync(state_->display.get(), False);
  // The top level is looked up afresh on each poll, so the wait covers the frame as well and still
  // works if the window is taken out of it.
  if (!waitUntil([&] { return !state_->viewable(state_->topLevel()); }))
    throw std::runtime_error("The colour window did not go");
}

void ColourWindow::show() {
  XMapRaised(state_->display.get(), state_->window);
  XSync(state_->display.get(), False);
  if (!waitUntil([&] { return state_->viewable(state_->window); }))
    throw std::runtime_error("The colour window did not come back");
}

void ColourWindow::close() {
  // A zero window means already closed, so the destructor may follow an explicit close().
  if (!state_->window) return;
  XErrorTrap trap(state_->display.get());
  XDestroyWindow(state_->display.get(), state_->window);
  XSync(state_->display.get(), False);
  // The next connection may get the same XIDs: the window manager must be done with this one first.
  waitUntil([&] { return !state_->managed(state_->window); });
  state_->window = 0;
}

RootBox ColourWindow::frame() {
  XErrorTrap trap(state_->display.get());
  Window top = state_->topLevel();
  XWindowAttributes attributes;
  if (!top || !XGetWindowAttributes(state_->display.get(), top, &attributes)) return {};
  // X sizes leave the border out: a 800 pixel wide window with a border of 2 covers 804. The
  // position already is the border's outer corner.
  int border = attributes.border_width;
  return {attributes.x, attributes.y, attributes.width + 2 * border, attributes.height + 2 * border};
}

RootBox ColourWindow::client() {
  XErrorTrap trap(state_->display.get());
  Display* display = state_->display.get();
  XWindowAttributes attributes;
  int x = 0;
  int y = 0;
  Window child = 0;
  // The attributes give a position relative to the parent, so the window's origin is translated to
  // the root instead. At (5, 25) in a borderless frame at (100, 100) it gives (105, 125).
  if (!XGetWindowAttributes(display, state_->window, &attributes) ||
      !XTranslateCoordinates(display, state_->window, state_->display.root(), 0, 0, &x, &y, &child))
    return {};
  return {x, y, attributes.width, attributes.height};
}

struct Wallpaper::State {
  explicit State(const std::string& displayName) : display(displayName) {}
  XDisplay display;
  Pixmap pixmap = 0;
};

Wallpaper::Wallpaper(uint32_t rgb, const std::string& displayName)
    : state_(std::make_unique<State>(displayName)) {
  Display* display = state_->display.get();
  const Window root = state_->display.root();
  const int screen = DefaultScreen(display);
  // The pixmap lives as long as this connection.
  state_->pixmap = XCreatePixmap(display, root, 64, 64, unsigned(DefaultDepth(display, screen)));
  GC gc = XCreateGC(display, state_->pixmap, 0, nullptr);
  XSetForeground(display, gc, rgb);
  XFillRectangle(display, state_->pixmap, gc, 0, 0, 64, 64);
  XFreeGC(display, gc);
  // Xlib reads format 32 property data as an array of long, even where long has 64 bits, hence the
  // copy of the XID.
  const long id = long(state_->pixmap);
  XChangeProperty(display, root, state_->display.atom("_XROOTPMAP_ID"), XA_PIXMAP, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&id), 1);
  XSync(display, False);
}

Wallpaper::~Wallpaper() {
  Display* display = state_->display.get();
  // The property goes before the pixmap, so the root never names a pixmap that is already freed.
  XDeleteProperty(display, state_->display.root(), state_->display.atom("_XROOTPMAP_ID"));
  XFreePixmap(display, state_->pixmap);
  XSync(display, False);
}

std::vector<DesktopMonitor> desktopMonitors(const std::string& displayName) {
  XDisplay display(displayName);
  platform::x11::Monitors monitors(display);
  std::vector<DesktopMonitor> result;
  for (const auto& monitor : monitors.list()) {
    result.push_back(
        {monitor.id, RootBox{int(std::lround(monitor.root.x)), int(std::lround(monitor.root.y)),
                             int(std::lround(monitor.root.width)), int(std::lround(monitor.root.height))}});
  }
  return result;
}

}  // namespace muvra::test
