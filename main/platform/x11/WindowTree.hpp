#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/x11/Monitors.hpp"
#include "platform/x11/XDisplay.hpp"

namespace muvra::platform::x11 {

// A top-level client window: what a person calls a window.
struct TopLevelWindow {
  Window id = 0;                       // the client window's XID (the window number)
  std::string title;                   // _NET_WM_NAME, else WM_NAME; "" when it has none
  int32_t pid = 0;                     // _NET_WM_PID, 0 when unknown
  std::string instanceName;            // WM_CLASS res_name, "" when unknown
  std::string className;               // WM_CLASS res_class, "" when unknown
  std::optional<std::string> appName;  // the owning application's name, absent when unknown
  bool onScreen = false;               // viewable and not minimised
  Rect root;                           // the decorated frame in root coordinates
  Rect frame;                          // the decorated frame in Quartz global space
  // How high the window manager stacks the window, numbered like the design's window levels: 0 for
  // ordinary windows (normal, dialog or no type), 3 for windows kept above them (_NET_WM_STATE_ABOVE,
  // utilities, toolbars, menus), 20 for docks, 25 for splash screens and notifications, and the
  // desktop's level far below zero for desktop windows.
  int32_t layer = 0;
};

// Where a top-level window lies, without the rest of its description.
struct WindowPlacement {
  bool onScreen = false;  // viewable and not minimised
  Rect root;              // the decorated frame in root coordinates
  Rect frame;             // the decorated frame in Quartz global space
};

// The top-level windows of a display, read afresh at every call. The frame of a window is the client's
// root geometry (border included) grown by the window manager's _NET_FRAME_EXTENTS: the decorated
// window a person sees.
class WindowTree {
 public:
  WindowTree(XDisplay& display, const Monitors& monitors);

  // Client window XIDs, front to back: _NET_CLIENT_LIST_STACKING when a window manager keeps it, else
  // the children of the root window (or the client window inside each).
  std::vector<Window> clients();

  // Every top-level client window, on screen or not, front to back. Windows that vanish during the
  // query are left out.
  std::vector<TopLevelWindow> windows();

  // One window by its client XID; nothing when there is no such window (any more).
  std::optional<TopLevelWindow> describe(Window client);

  // Only where one window lies: fewer round trips than describe(), for callers that ask often.
  std::optional<WindowPlacement> place(Window client);

 private:
  std::vector<Window> childrenOfRoot();
  Window clientWithin(Window frame, int depth);

  XDisplay& display_;
  const Monitors& monitors_;
};

// The window a person calls a window inside a child of the root: the one with WM_STATE, searched level
// by level, front to back; the child itself when there is none (an override-redirect menu or panel).
// Errors go to the caller's XErrorTrap, if any.
Window clientOf(XDisplay& display, Window topLevel);

// The child of the root that holds a window: its window manager frame, or the window itself when no
// window manager framed it. 0 when the window is gone. Errors go to the caller's XErrorTrap, if any.
Window topLevelOf(Display* display, Window window);

// The client window (as clientOf finds it) of the front-most child of the root at a point in root
// coordinates; 0 when there is none there, the point lies beyond the wire's 16-bit coordinates, or the
// window vanished during the search.
Window clientAt(XDisplay& display, Point root);

// The name of a running process (/proc/<pid>/comm); nothing when it is unknown.
std::optional<std::string> processName(int32_t pid);

}  // namespace muvra::platform::x11
