/*
 * Keeps a record of the root's children and draws those not left out, bottom to top, into an
 * off-screen pixmap that is then copied to the caller's image. The constructor selects events and
 * takes a first inventory; after that take() updates the records and only sets flags. changed()
 * consumes the flags about content, while read() consumes the one about stacking and does the tree
 * query and drawing it calls for. Window ids may die at any moment, so much of the work on them
 * runs under an XErrorTrap, and a record whose window cannot be described is dropped.
 */
#include "platform/x11/ComposedScreen.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <memory>

#include "platform/x11/WindowProperty.hpp"
#include "platform/x11/WindowTree.hpp"
#include "platform/x11/XErrorTrap.hpp"

namespace muvra::platform::x11 {

namespace {

struct FreeX {
  void operator()(Window* items) const { XFree(items); }
};

// XDestroyImage frees the pixel data along with the structure, so a plain XFree would not do here.
struct DestroyImage {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

}  // namespace

// Versions compare by major first: 0.1 fails, 0.2 passes, and 1.0 passes through major > 0
// although its minor is below 2.
bool hasComposite(Display* display) {
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 2;
  return XCompositeQueryExtension(display, &eventBase, &errorBase) &&
         XCompositeQueryVersion(display, &major, &minor) && (major > 0 || minor >= 2);
}

// The size is the inside of the drawable without its border, unlike the sizes kept in TopLevel,
// which include it.
std::optional<DrawableShape> drawableShape(Display* display, Drawable drawable) {
  Window root = 0;
  int left = 0;
  int top = 0;
  unsigned int width = 0;
  unsigned int height = 0;
  unsigned int border = 0;
  unsigned int depth = 0;
  if (!XGetGeometry(display, drawable, &root, &left, &top, &width, &height, &border, &depth))
    return std::nullopt;
  return DrawableShape{int(width), int(height), int(depth)};
}

bool ComposedScreen::available(XDisplay& display) {
  Display* x = display.get();
  int eventBase = 0;
  int errorBase = 0;
  return hasComposite(x) && XRenderQueryExtension(x, &eventBase, &errorBase) &&
         XDamageQueryExtension(x, &eventBase, &errorBase);
}

// The ids come from the caller and may name no window, so the trap covers the whole set-up and is
// cleared between steps; otherwise one dead id would make the following steps look failed too.
ComposedScreen::ComposedScreen(XDisplay& display, Area area, const std::vector<uint32_t>& excluded)
    : display_(display), area_(area) {
  Display* x = display.get();
  const Window root = display.root();
  int errorBase = 0;
  // The server assigns extension event numbers at run time; take() needs this base to recognise
  // damage events.
  XDamageQueryExtension(x, &damageEventBase_, &errorBase);
  // The order is the priority: loadBackground() takes the first of the two that names a usable
  // pixmap.
  rootPixmapAtoms_[0] = display.atom("_XROOTPMAP_ID");
  rootPixmapAtoms_[1] = display.atom("ESETROOT_PMAP_ID");
  setRootAtom_ = display.atom("_XSETROOT_ID");

  XErrorTrap trap(x);
  // Events first, then the tree: nothing that changes in between goes unseen.
  XSelectInput(x, root, SubstructureNotifyMask | PropertyChangeMask);
  for (uint32_t id : excluded) {
    if (id == 0) continue;
    trap.clear();
    // Its reparenting tells where the window manager puts it.
    XSelectInput(x, id, StructureNotifyMask);
    Window frame = topLevelOf(x, id);
    if (trap.failed()) continue;
    // clients_ and frames_ grow together, since reframe() uses one index for both.
    clients_.push_back(id);
    frames_.push_back(frame);
  }
  Window rootReturn = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  trap.clear();
  if (XQueryTree(x, root, &rootReturn, &parent, &children, &count) && children) {
    std::unique_ptr<Window, FreeX> owned(children);
    for (unsigned int i = 0; i < count; ++i) {
      // The record is made in place and erased again if the window died after the tree was listed.
      TopLevel& top = tops_[children[i]];
      if (!describe(children[i], top)) tops_.erase(children[i]);
    }
  }
  trap.clear();
  const int screen = DefaultScreen(x);
  target_ =
      XCreatePixmap(x, root, unsigned(area.width), unsigned(area.height), unsigned(DefaultDepth(x, screen)));
  XRenderPictFormat* format = XRenderFindVisualFormat(x, DefaultVisual(x, screen));
  // Without a picture format targetPicture_ stays 0, and read() then reports failure at once.
  if (format) targetPicture_ = XRenderCreatePicture(x, target_, format, 0, nullptr);
  loadBackground();
  // A window's new picture starts as a copy of the screen, the left-out window over it included, until
  // its client repaints what the window had under it: best done before the first picture.
  if (covered()) redirect();
}

// Safe to call repeatedly: the flag lets only the first call reach the server, and tells the
// destructor whether there is a redirection to undo.
void ComposedScreen::redirect() {
  if (redirected_) return;
  XCompositeRedirectSubwindows(display_.get(), display_.root(), CompositeRedirectAutomatic);
  redirected_ = true;
}

ComposedScreen::~ComposedScreen() {
  Display* x = display_.get();
  XErrorTrap trap(x);
  for (auto& [window, top] : tops_) {
    if (top.picture) XRenderFreePicture(x, top.picture);
    if (top.damage) XDamageDestroy(x, top.damage);
  }
  if (background_) XRenderFreePicture(x, background_);
  if (targetPicture_) XRenderFreePicture(x, targetPicture_);
  if (target_) XFreePixmap(x, target_);
  if (redirected_) XCompositeUnredirectSubwindows(x, display_.root(), CompositeRedirectAutomatic);
}

// Fills the record from the server and makes the picture and damage objects. False means only that
// the attributes could not be read; a window that exists but cannot be drawn still gives true,
// with drawable left false.
bool ComposedScreen::describe(Window window, TopLevel& top) {
  Display* x = display_.get();
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x, window, &attributes)) return false;
  top.x = attributes.x;
  top.y = attributes.y;
  top.border = attributes.border_width;
  // X gives the inner size, while the record holds the outer one: 800 wide with a border of 2
  // becomes 804. The position is already that of the border's outer corner.
  top.width = attributes.width + 2 * top.border;
  top.height = attributes.height + 2 * top.border;
  top.viewable = attributes.map_state == IsViewable;
  top.depth = attributes.depth;
  // Set before the early returns below, so that read() does not ask again about a window that can
  // never be drawn.
  top.described = true;
  if (attributes.c_class == InputOnly) return true;
  XRenderPictFormat* format = XRenderFindVisualFormat(x, attributes.visual);
  if (!format) return true;
  top.drawable = true;
  // An alpha channel has two effects in read(): the window is blended over what lies below, and it
  // never counts as hiding it.
  top.alpha = format->type == PictTypeDirect && format->direct.alphaMask != 0;
  // What the window's children draw is part of its picture.
  XRenderPictureAttributes pictureAttributes{};
  pictureAttributes.subwindow_mode = IncludeInferiors;
  top.picture = XRenderCreatePicture(x, window, format, CPSubwindowMode, &pictureAttributes);
  // This level sends one event when the damage goes from empty to non-empty, then stays silent
  // until changed() empties it.
  top.damage = XDamageCreate(x, window, XDamageReportNonEmpty);
  return true;
}

// Updates the geometry alone. For a window not seen before this creates a record with described
// still false, which read() completes when it first meets the window in the stacking order.
void ComposedScreen::follow(Window window, int x, int y, int width, int height, int border) {
  TopLevel& top = tops_[window];
  top.x = x;
  top.y = y;
  top.border = border;
  top.width = width + 2 * border;
  top.height = height + 2 * border;
}

void ComposedScreen::forget(Window window, bool release) {
  auto found = tops_.find(window);
  if (found == tops_.end()) return;
  // A window that left the root keeps our picture and damage until we free them; a destroyed one took
  // them with it.
  if (release) {
    Display* x = display_.get();
    XErrorTrap trap(x);
    if (found->second.picture) XRenderFreePicture(x, found->second.picture);
    if (found->second.damage) XDamageDestroy(x, found->second.damage);
  }
  tops_.erase(found);
}

// The index is shared by clients_ and frames_. A client whose frame cannot be found gets 0, which
// no real window has, so it leaves nothing out until a later reparenting finds its frame.
void ComposedScreen::reframe(std::size_t index) {
  XErrorTrap trap(display_.get());
  Window frame = topLevelOf(display_.get(), clients_[index]);
  frames_[index] = trap.failed() ? 0 : frame;
  restructured_ = true;
}

bool ComposedScreen::excludedTop(Window window) const {
  return std::find(frames_.begin(), frames_.end(), window) != frames_.end();
}

// Both rectangles are half-open, so sharing an edge is no overlap: with an area covering x 0 to
// 99, a window at x = 100 fails the test 100 < 0 + 100.
bool ComposedScreen::overlaps(const TopLevel& top) const {
  return top.x < area_.x + area_.width && area_.x < top.x + top.width && top.y < area_.y + area_.height &&
         area_.y < top.y + top.height;
}

bool ComposedScreen::touches(const TopLevel& top) const { return top.viewable && overlaps(top); }

// Brings the records up to date with one event. Apart from damage events it returns false even
// when it used the event, so the owner can still handle it.
bool ComposedScreen::take(const XEvent& event) {
  const Window root = display_.root();
  if (event.type == damageEventBase_ + XDamageNotify) {
    const auto& notice = reinterpret_cast<const XDamageNotifyEvent&>(event);
    auto found = tops_.find(notice.drawable);
    // The damage id must match as well as the window, so that a late event of an earlier damage
    // object is not credited to the present record.
    if (found == tops_.end() || found->second.damage != notice.damage) return false;
    found->second.damaged = true;
    return true;
  }
  switch (event.type) {
    case CreateNotify: {
      const auto& created = event.xcreatewindow;
      if (created.parent != root) break;
      follow(created.window, created.x, created.y, created.width, created.height, created.border_width);
      reorder_ = true;
      break;
    }
    case DestroyNotify: {
      const auto& destroyed = event.xdestroywindow;
      if (destroyed.event != root) break;
      auto found = tops_.find(destroyed.window);
      // Judged before forget() erases the record, as the geometry is needed to tell whether the
      // window showed in the area.
      if (found != tops_.end() && touches(found->second)) restructured_ = true;
      forget(destroyed.window, false);
      reorder_ = true;
      // The server may give the id to another window later, which must not then be left out in its
      // place.
      std::replace(frames_.begin(), frames_.end(), destroyed.window, Window(0));
      break;
    }
    case ConfigureNotify: {
      const auto& configured = event.xconfigure;
      // A left-out client also sends notices of its own, with itself as the event window and
      // coordinates relative to its parent. Only the root's copy describes a top-level window.
      if (configured.event != root) break;
      auto found = tops_.find(configured.window);
      // Taken before follow() overwrites the position: a window moving out of the area changes the
      // picture as much as one moving in.
      const bool before = found != tops_.end() && touches(found->second);
      // A move over the same lower sibling leaves the stacking alone and saves a tree query. The
      // initial value of above matches no sibling, so a window's first notice does ask for one.
      if (found == tops_.end() || found->second.above != configured.above) reorder_ = true;
      follow(configured.window, configured.x, configured.y, configured.width, configured.height,
             configured.border_width);
      tops_[configured.window].above = configured.above;
      // A restack changes what shows even where nothing moved.
      if (before || touches(tops_[configured.window])) restructured_ = true;
      break;
    }
    case MapNotify:
    case UnmapNotify: {
      const bool mapped = event.type == MapNotify;
      const Window window = mapped ? event.xmap.window : event.xunmap.window;
      if ((mapped ? event.xmap.event : event.xunmap.event) != root) break;
      auto found = tops_.find(window);
      if (found == tops_.end()) {
        restructured_ = true;
        break;
      }
      found->second.viewable = mapped;
      if (overlaps(found->second)) restructured_ = true;
      break;
    }
    case ReparentNotify: {
      const auto& moved = event.xreparent;
      if (moved.event == root) {
        reorder_ = true;
        if (moved.parent == root) {
          // The event tells no size, and the window may be one left out.
          XErrorTrap trap(display_.get());
          TopLevel& top = tops_[moved.window];
          // Starts from an empty record, so that no picture or damage id of an earlier stay under
          // the root is carried over.
          top = TopLevel{};
          if (!describe(moved.window, top)) tops_.erase(moved.window);
          restructured_ = true;
        } else {
          auto found = tops_.find(moved.window);
          if (found != tops_.end() && touches(found->second)) restructured_ = true;
          forget(moved.window, true);
        }
      }
      // The left-out window's own notice, whichever parent it had: it has a new frame.
      if (moved.event == moved.window) {
        auto client = std::find(clients_.begin(), clients_.end(), moved.window);
        if (client != clients_.end()) reframe(std::size_t(client - clients_.begin()));
      }
      break;
    }
    case CirculateNotify:
      if (event.xcirculate.event == root) restructured_ = reorder_ = true;
      break;
    case PropertyNotify:
      if (event.xproperty.window != root) break;
      if (event.xproperty.atom == setRootAtom_) {
        // Makes the next read() that needs the plain colour sample the screen again.
        sampled_ = false;
        restructured_ = true;
      } else if (std::find(std::begin(rootPixmapAtoms_), std::end(rootPixmapAtoms_), event.xproperty.atom) !=
                 std::end(rootPixmapAtoms_)) {
        loadBackground();
        restructured_ = true;
      }
      break;
    default:
      break;
  }
  return false;
}

bool ComposedScreen::covered() const {
  for (Window frame : frames_) {
    if (!frame) continue;
    auto found = tops_.find(frame);
    if (found != tops_.end() && touches(found->second)) return true;
  }
  return false;
}

bool ComposedScreen::changed() {
  Display* x = display_.get();
  bool result = restructured_;
  restructured_ = false;
  // Goes through all the records even once the answer is known: a damage region left unemptied
  // would send no further events.
  for (auto& [window, top] : tops_) {
    if (!top.damaged) continue;
    top.damaged = false;
    XDamageSubtract(x, top.damage, None, None);
    // What a left-out window draws shows nowhere.
    if (touches(top) && !excludedTop(window)) result = true;
  }
  return result;
}

// Refreshes the stacking order if needed, picks the windows that show, then takes the cheapest
// way: copy a single covering window, or draw from the lowest visible layer up and copy the
// result.
bool ComposedScreen::read(ShmImage& image) {
  if (!targetPicture_) return false;
  Display* x = display_.get();
  const Window root = display_.root();
  // Errors of the drawing come back with the picture's reply: one round trip for both.
  XErrorTrap trap(x);
  redirect();
  if (reorder_) {
    Window rootReturn = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // Failing here leaves reorder_ set, so the next call tries the query again.
    if (!XQueryTree(x, root, &rootReturn, &parent, &children, &count)) return false;
    std::unique_ptr<Window, FreeX> owned(children);
    order_.assign(children, children + count);
    reorder_ = false;
  }

  // Bottom to top, as the tree lists them.
  std::vector<const TopLevel*> shown;
  std::vector<Window> shownIds;
  for (Window window : order_) {
    // Adding records may rehash the map, but pointers to its elements stay valid, so those
    // gathered in shown hold while the loop goes on; only the record being skipped is erased.
    TopLevel& top = tops_[window];
    if (!top.described && !describe(window, top)) {
      tops_.erase(window);
      continue;
    }
    if (!top.drawable || !touches(top) || excludedTop(window)) continue;
    shown.push_back(&top);
    shownIds.push_back(window);
  }
  // What an opaque window over the whole area hides needs no drawing.
  std::size_t first = 0;
  bool hidden = false;
  // Searches from the top down for the highest opaque cover. With five windows and a cover at
  // index 3, only 3 and 4 are drawn, without any background.
  for (std::size_t i = shown.size(); i-- > 0 && !hidden;) {
    const TopLevel& top = *shown[i];
    if (!top.alpha && top.x <= area_.x && top.y <= area_.y && top.x + top.width >= area_.x + area_.width &&
        top.y + top.height >= area_.y + area_.height) {
      first = i;
      hidden = true;
    }
  }
  // One window over it all (a full-screen application under a left-out bar) is read from its own
  // picture as it is: no drawing at all.
  if (hidden && first + 1 == shown.size() && shown[first]->depth == DefaultDepth(x, DefaultScreen(x))) {
    const TopLevel& top = *shown[first];
    // Window coordinates start inside the border: for an area at x = 100 and a window at x = 90
    // with a border of 2, the copy starts at 100 - 90 - 2 = 8. If the copy fails, the ordinary
    // drawing below takes over.
    if (image.grab(shownIds[first], area_.x - top.x - top.border, area_.y - top.y - top.border)) return true;
  }
  const auto width = unsigned(area_.width);
  const auto height = unsigned(area_.height);
  if (!hidden) {
    if (background_) {
      // The wallpaper tiles from the root's origin.
      XRenderComposite(x, PictOpSrc, background_, None, targetPicture_, area_.x, area_.y, 0, 0, 0, 0, width,
                       height);
    } else {
      if (!sampled_) sampleDesktop();
      XRenderFillRectangle(x, PictOpSrc, targetPicture_, &desktop_, 0, 0, width, height);
    }
  }
  for (std::size_t i = first; i < shown.size(); ++i) {
    const TopLevel& top = *shown[i];
    // The source starts at minus the border, the outer corner in the window's coordinates, to
    // match the outer position and size of the record.
    XRenderComposite(x, top.alpha ? PictOpOver : PictOpSrc, top.picture, None, targetPicture_, -top.border,
                     -top.border, 0, 0, top.x - area_.x, top.y - area_.y, unsigned(top.width),
                     unsigned(top.height));
  }
  // A window that vanished meanwhile is simply missing from the picture.
  return image.grab(target_, 0, 0);
}

// Finds a pixel that no window covers and keeps its colour. When there is none, or the read fails,
// desktop_ keeps its value (black at first) and sampled_ stays false, so the next composition that
// needs the colour tries again.
void ComposedScreen::sampleDesktop() {
  Display* x = display_.get();
  const int screen = DefaultScreen(x);
  const Area whole{0, 0, DisplayWidth(x, screen), DisplayHeight(x, screen)};
  std::vector<const TopLevel*> covering;
  for (const auto& [window, top] : tops_) {
    if (top.drawable && top.viewable) covering.push_back(&top);
  }
  auto bare = [&](int px, int py, const Area& within) {
    if (px < within.x || py < within.y || px >= within.x + within.width || py >= within.y + within.height)
      return false;
    return std::none_of(covering.begin(), covering.end(), [&](const TopLevel* top) {
      return px >= top->x && py >= top->y && px < top->x + top->width && py < top->y + top->height;
    });
  };
  // The area's corners, then the points just outside each window's corners; in the area first.
  std::vector<std::pair<int, int>> candidates{{area_.x, area_.y},
                                              {area_.x + area_.width - 1, area_.y},
                                              {area_.x, area_.y + area_.height - 1},
                                              {area_.x + area_.width - 1, area_.y + area_.height - 1}};
  for (const TopLevel* top : covering) {
    // These are the first columns and rows outside: a window at x = 100 and 50 wide covers 100 to
    // 149, which gives 99 and 150.
    for (int px : {top->x - 1, top->x + top->width})
      for (int py : {top->y - 1, top->y + top->height}) candidates.emplace_back(px, py);
  }
  // The same candidates are tried twice, since a point rejected for lying outside the area may
  // still be on the screen.
  for (const Area& within : {area_, whole}) {
    for (auto [px, py] : candidates) {
      if (!bare(px, py, within)) continue;
      XErrorTrap trap(x);
      std::unique_ptr<XImage, DestroyImage> image(
          XGetImage(x, display_.root(), px, py, 1, 1, AllPlanes, ZPixmap));
      if (!image || trap.failed()) return;
      const unsigned long pixel = XGetPixel(image.get(), 0, 0);
      // The root's layout is checked to be 8-bit red, green and blue before any capture.
      desktop_.red = uint16_t(((pixel >> 16) & 0xff) * 0x101);
      // Render colours have 16 bits a channel; multiplying by 0x101 repeats the byte, so 0x12
      // becomes 0x1212 and 0xff becomes the full 0xffff.
      desktop_.green = uint16_t(((pixel >> 8) & 0xff) * 0x101);
      desktop_.blue = uint16_t((pixel & 0xff) * 0x101);
      sampled_ = true;
      return;
    }
  }
}

// Drops the old wallpaper first, so that every way out without a usable pixmap leaves background_
// at 0 and read() falls back to the plain colour.
void ComposedScreen::loadBackground() {
  Display* x = display_.get();
  XErrorTrap trap(x);
  if (background_) XRenderFreePicture(x, background_);
  background_ = 0;
  const int screen = DefaultScreen(x);
  XRenderPictFormat* format = XRenderFindVisualFormat(x, DefaultVisual(x, screen));
  if (!format) return;
  for (Atom atom : rootPixmapAtoms_) {
    WindowProperty<unsigned long> value(x, display_.root(), atom, XA_PIXMAP);
    if (!value.valid() || value.items().empty()) continue;
    const Pixmap pixmap = value.items()[0];
    // Forgets errors from reading the property or from the previous atom, so that the test below
    // speaks of this pixmap alone.
    trap.clear();
    // A pixmap of its setter that is gone, or of another depth, is no wallpaper.
    auto shape = drawableShape(x, pixmap);
    if (!shape || trap.failed() || shape->depth != DefaultDepth(x, screen)) continue;
    XRenderPictureAttributes attributes{};
    // Lets a pixmap smaller than the screen repeat, and read() pick any offset in it.
    attributes.repeat = RepeatNormal;
    background_ = XRenderCreatePicture(x, pixmap, format, CPRepeat, &attributes);
    // The id is handed out even when the server refuses the picture; resetting it keeps read() and
    // the destructor from using it.
    if (trap.failed()) background_ = 0;
    return;
  }
}

}  // namespace muvra::platform::x11
