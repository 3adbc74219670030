#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrender.h>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/x11/ShmImage.hpp"
#include "platform/x11/XDisplay.hpp"

namespace muvra::platform::x11 {

// Whether the server has Composite 0.2, which gives windows pictures of their own.
bool hasComposite(Display* display);

struct DrawableShape {
  int width = 0;
  int height = 0;
  int depth = 0;
};
// The size and depth of a window or pixmap; nothing when it is gone (the error goes to the caller's
// XErrorTrap).
std::optional<DrawableShape> drawableShape(Display* display, Drawable drawable);

// A rectangle of the root composed anew from the top-level windows' own pictures, with some windows
// left out: the desktop background, then every other mapped top-level window bottom to top,
// override-redirect ones (menus, tooltips) included. The background is the wallpaper that
// _XROOTPMAP_ID (or ESETROOT_PMAP_ID) names; without one, the colour that the screen shows where no
// window is (no request tells the root's own background, nor what a compositing manager paints
// there); black when windows cover the whole screen. The root itself cannot serve: it holds the screen
// as shown, the left-out windows in it.
//
// A window is left out by its client XID: the child of the root that holds it (its window manager
// frame, decorations and all) is left out, and the next frame after the window manager reframes it.
// The windows get pictures of their own through XComposite (automatic redirection, which keeps the
// screen drawn as before) from the start when a left-out window lies over the area, else from the first
// composition on; a compositing manager has done that already.
//
// The stacking, the windows' places and what they show are followed through events that the owner
// passes on (take()), so that composing costs the drawing on the server and the read of the picture, and
// a tree query only after the stacking changed.
// Use on the thread of the connection.
class ComposedScreen {
 public:
  struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };

  // Whether the server has what composing needs: Composite 0.2, Render and Damage.
  static bool available(XDisplay& display);

  // `area` in root pixels; `excluded` the client XIDs to leave out (ones of no window change nothing).
  // Selects the root's structure and property events on the display's connection.
  ComposedScreen(XDisplay& display, Area area, const std::vector<uint32_t>& excluded);
  ~ComposedScreen();
  ComposedScreen(const ComposedScreen&) = delete;
  ComposedScreen& operator=(const ComposedScreen&) = delete;

  // Looks at one event of the connection; true when it was one of the windows' damage, which no one
  // else needs.
  bool take(const XEvent& event);

  // Whether a left-out window lies over the area, as the events taken so far tell.
  bool covered() const;

  // Whether the composed picture may show something new since the last call: a window other than the
  // left-out ones drew within the area, or one of the area's windows was mapped, unmapped, moved,
  // resized or restacked, or the wallpaper changed. Forgets what it reports.
  bool changed();

  // Draws the area on the server and reads it into `image`, which has the area's size and the root's
  // visual; false when it could not be read.
  bool read(ShmImage& image);

 private:
  struct TopLevel {
    int x = 0;
    int y = 0;
    int width = 0;  // border included
    int height = 0;
    int border = 0;
    int depth = 0;
    bool viewable = false;
    bool described = false;  // visual and class known, picture and damage made
    bool drawable = false;   // an InputOutput window whose visual Render knows
    bool alpha = false;
    Picture picture = 0;
    Damage damage = 0;
    bool damaged = false;
    Window above = ~Window(0);  // the sibling below it, as its last ConfigureNotify told
  };

  void follow(Window window, int x, int y, int width, int height, int border);
  void forget(Window window, bool release);
  bool describe(Window window, TopLevel& top);
  void reframe(std::size_t index);
  bool excludedTop(Window window) const;
  bool overlaps(const TopLevel& top) const;
  bool touches(const TopLevel& top) const;
  void loadBackground();
  void redirect();
  void sampleDesktop();

  XDisplay& display_;
  Area area_;
  int damageEventBase_ = 0;
  std::vector<Window> clients_;  // the left-out windows
  std::vector<Window> frames_;   // the children of the root that hold them, 0 while none
  std::unordered_map<Window, TopLevel> tops_;
  std::vector<Window> order_;  // the children of the root, bottom to top
  bool reorder_ = true;        // the stacking may have changed since order_ was read
  bool restructured_ = true;
  bool redirected_ = false;
  Atom rootPixmapAtoms_[2] = {0, 0};
  Atom setRootAtom_ = 0;  // xsetroot's mark of a new background
  bool sampled_ = false;
  XRenderColor desktop_{0, 0, 0, 0xffff};
  Pixmap target_ = 0;
  Picture targetPicture_ = 0;
  Picture background_ = 0;  // the wallpaper; 0 for none
};

}  // namespace muvra::platform::x11
