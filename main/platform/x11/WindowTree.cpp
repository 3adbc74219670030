#include "platform/x11/WindowTree.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>

#include "platform/x11/WindowProperty.hpp"
#include "platform/x11/XErrorTrap.hpp"

namespace muvra::platform::x11 {

namespace {

// Deep enough for the frames of the usual window managers (frame, then a wrapper, then the client).
constexpr int clientSearchDepth = 4;

struct FreeChildren {
  void operator()(Window* children) const { XFree(children); }
};

// The first match wins, and types are tested before states: a dock that is also marked
// _NET_WM_STATE_ABOVE stays at 20. A window may list several types; the order of the tests here
// decides, not the order in its list.
int32_t layerOf(XDisplay& display, Window client) {
  constexpr int32_t desktopLevel = -2147483623;
  auto has = [&](const std::vector<Atom>& atoms, const char* name) {
    return std::find(atoms.begin(), atoms.end(), display.atom(name)) != atoms.end();
  };
  auto types = atomList(display, client, "_NET_WM_WINDOW_TYPE").value_or(std::vector<Atom>{});
  if (has(types, "_NET_WM_WINDOW_TYPE_DESKTOP")) return desktopLevel;
  if (has(types, "_NET_WM_WINDOW_TYPE_DOCK")) return 20;
  if (has(types, "_NET_WM_WINDOW_TYPE_SPLASH") || has(types, "_NET_WM_WINDOW_TYPE_NOTIFICATION")) return 25;
  if (has(types, "_NET_WM_WINDOW_TYPE_UTILITY") || has(types, "_NET_WM_WINDOW_TYPE_TOOLBAR") ||
      has(types, "_NET_WM_WINDOW_TYPE_MENU") || has(types, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU") ||
      has(types, "_NET_WM_WINDOW_TYPE_POPUP_MENU") || has(types, "_NET_WM_WINDOW_TYPE_TOOLTIP")) {
    return 3;
  }
  auto states = atomList(display, client, "_NET_WM_STATE").value_or(std::vector<Atom>{});
  if (has(states, "_NET_WM_STATE_ABOVE")) return 3;
  return 0;
}

}  // namespace

// Both arguments are kept by reference and must outlive the tree.
WindowTree::WindowTree(XDisplay& display, const Monitors& monitors)
    : display_(display), monitors_(monitors) {}

std::vector<Window> WindowTree::clients() {
  // A list that exists but is empty is taken at its word; the root's children are searched only
  // when the property cannot be read.
  if (auto stacking = windowList(display_, display_.root(), "_NET_CLIENT_LIST_STACKING")) {
    // The window manager lists them bottom to top.
    std::reverse(stacking->begin(), stacking->end());
    return *stacking;
  }
  std::vector<Window> result;
  for (Window child : childrenOfRoot()) {
    // One trap for each child, so that a window that vanishes costs only its own entry.
    XErrorTrap trap(display_.get());
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_.get(), child, &attributes) || trap.failed()) continue;
    // Override-redirect windows (menus, tooltips) bypass the window manager, and InputOnly windows
    // show nothing.
    if (attributes.override_redirect || attributes.c_class == InputOnly) continue;
    Window client = clientWithin(child, 0);
    // The trap is asked again because the search sent requests of its own. Without any WM_STATE
    // inside, the child itself counts as the client.
    if (!trap.failed()) result.push_back(client ? client : child);
  }
  return result;
}

std::vector<Window> WindowTree::childrenOfRoot() {
  Window rootReturn = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  XErrorTrap trap(display_.get());
  if (!XQueryTree(display_.get(), display_.root(), &rootReturn, &parent, &children, &count)) return {};
  std::unique_ptr<Window, FreeChildren> owned(children);
  // XQueryTree lists them bottom to top.
  std::vector<Window> result(children, children + count);
  std::reverse(result.begin(), result.end());
  return result;
}

// The window that carries WM_STATE: the frame itself, or a descendant when a window manager that
// keeps no client list reparented it. 0 when there is none (no window manager at all).
Window WindowTree::clientWithin(Window frame, int depth) {
  WindowProperty<unsigned long> state(display_.get(), frame, display_.atom("WM_STATE"));
  if (state.valid()) return frame;
  // Checked after the property, so a window at depth 4 can still be the client but its children
  // are not searched. The search goes down one branch before the next, unlike clientOf(), which
  // goes level by level.
  if (depth >= 4) return 0;
  Window rootReturn = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_.get(), frame, &rootReturn, &parent, &children, &count)) return 0;
  std::unique_ptr<Window, FreeChildren> owned(children);
  for (unsigned int i = 0; i < count; ++i) {
    if (Window client = clientWithin(children[i], depth + 1)) return client;
  }
  return 0;
}

std::vector<TopLevelWindow> WindowTree::windows() {
  std::vector<TopLevelWindow> result;
  for (Window client : clients()) {
    if (auto window = describe(client)) result.push_back(std::move(*window));
  }
  return result;
}

std::optional<TopLevelWindow> WindowTree::describe(Window client) {
  // The placement comes first, so a window that is gone is dropped before the many property reads
  // below.
  auto placement = place(client);
  if (!placement) return std::nullopt;

  XErrorTrap trap(display_.get());
  TopLevelWindow window;
  window.id = client;
  window.onScreen = placement->onScreen;
  window.root = placement->root;
  window.frame = placement->frame;
  window.title = windowTitle(display_, client);
  // The property is an unsigned long here; a value that does not fit int32_t leaves pid at 0,
  // unknown.
  if (auto pid = cardinal(display_, client, "_NET_WM_PID"); pid && *pid <= INT32_MAX) {
    window.pid = static_cast<int32_t>(*pid);
  }
  window.layer = layerOf(display_, client);
  if (auto names = wmClass(display_, client)) {
    window.instanceName = names->instance;
    window.className = names->className;
  }
  // Checked after the last X request: what follows reads only /proc and the fields already filled.
  if (trap.failed()) return std::nullopt;

  window.appName = processName(window.pid);
  // Covers an unknown pid as well as a process whose name cannot be read.
  if (!window.appName && !window.className.empty()) window.appName = window.className;
  return window;
}

std::optional<WindowPlacement> WindowTree::place(Window client) {
  Display* display = display_.get();
  XErrorTrap trap(display);

  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, client, &attributes) || trap.failed()) return std::nullopt;
  int rootX = 0;
  int rootY = 0;
  Window child = 0;
  // The attributes give a position relative to the parent, which may be a window manager's frame,
  // so the client's own origin is translated to the root instead.
  if (!XTranslateCoordinates(display, client, display_.root(), 0, 0, &rootX, &rootY, &child))
    return std::nullopt;

  WindowPlacement placement;
  auto states = atomList(display_, client, "_NET_WM_STATE").value_or(std::vector<Atom>{});
  // A window can be marked hidden while still mapped, so the map state alone would not tell that
  // it is minimised.
  bool hidden =
      std::find(states.begin(), states.end(), display_.atom("_NET_WM_STATE_HIDDEN")) != states.end();
  placement.onScreen = attributes.map_state == IsViewable && !hidden;

  // The client's origin lies inside its border; the frame extents surround the border.
  double left = attributes.border_width;
  double right = attributes.border_width;
  double top = attributes.border_width;
  double bottom = attributes.border_width;
  // The extents come in the order left, right, top, bottom. A shorter list is ignored, which
  // leaves the border alone.
  if (auto extents = cardinalList(display_, client, "_NET_FRAME_EXTENTS"); extents && extents->size() >= 4) {
    left += double((*extents)[0]);
    right += double((*extents)[1]);
    top += double((*extents)[2]);
    bottom += double((*extents)[3]);
  }
  // A borderless 800x600 client at (105, 130) with extents 5, 5, 30, 5 gives a frame at (100, 100)
  // of 810x635.
  placement.root =
      Rect{rootX - left, rootY - top, attributes.width + left + right, attributes.height + top + bottom};
  placement.frame = monitors_.toQuartz(placement.root);

  if (trap.failed()) return std::nullopt;
  return placement;
}

Window clientOf(XDisplay& display, Window topLevel) {
  Atom wmState = display.atom("WM_STATE");
  std::vector<Window> level{topLevel};
  // The top level is depth 0, so five levels are looked at before giving up.
  for (int depth = 0; depth <= clientSearchDepth && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window window : level) {
      // The whole level is tested before the next one, so a shallow client wins over a deeper one
      // in a sibling further to the front.
      if (WindowProperty<unsigned long>(display.get(), window, wmState).valid()) return window;
      Window root = 0;
      Window parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      // Only this window's children are lost; the rest of the level is still searched.
      if (!XQueryTree(display.get(), window, &root, &parent, &children, &count)) continue;
      std::unique_ptr<Window, FreeChildren> owned(children);
      // Front-most first.
      for (unsigned int i = count; i > 0; --i) next.push_back(children[i - 1]);
    }
    level = std::move(next);
  }
  return topLevel;
}

Window clientAt(XDisplay& display, Point root) {
  // NaN would slip through the range test below, as its comparisons are false, and casting it to
  // int is undefined.
  if (!std::isfinite(root.x) || !std::isfinite(root.y)) return 0;
  // Floor rather than a plain cast, which would move -0.5 to pixel 0 instead of -1.
  double x = std::floor(root.x);
  double y = std::floor(root.y);
  // Root coordinates are 16-bit on the wire.
  if (std::abs(x) > 32767 || std::abs(y) > 32767) return 0;
  XErrorTrap trap(display.get());
  Window child = 0;
  int childX = 0;
  int childY = 0;
  // Translating from the root to itself leaves the point where it is; the call is made for the
  // child it reports there.
  if (!XTranslateCoordinates(display.get(), display.root(), display.root(), static_cast<int>(x),
                             static_cast<int>(y), &childX, &childY, &child) ||
      child == 0) {
    return 0;
  }
  Window client = clientOf(display, child);
  // clientOf() returns the window it was given when its requests fail, so only this check tells a
  // vanished window from a real find.
  if (trap.failed() || display.broken()) return 0;
  return client;
}

std::optional<std::string> processName(int32_t pid) {
  // 0 stands for an unknown pid in TopLevelWindow.
  if (pid <= 0) return std::nullopt;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  // A process that has ended has no such file, so the read fails here. Linux cuts the name to 15
  // characters.
  if (!std::getline(comm, name) || name.empty()) return std::nullopt;
  return name;
}

Window topLevelOf(Display* display, Window window) {
  for (int depth = 0; depth < 64; ++depth) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    if (parent == root || parent == 0) return window;
    window = parent;
  }
  return window;
}

}  // namespace muvra::platform::x11
