#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/image/Image.hpp"

namespace muvra::platform {

class MainLoop;

namespace draw {
class Painter;
}

// A key pressed while the overlay holds the keyboard, numbered like the design's virtual key codes.
struct OverlayKey {
  static constexpr uint16_t returnKey = 36;
  static constexpr uint16_t tab = 48;  // Shift+Tab too
  static constexpr uint16_t escape = 53;
  static constexpr uint16_t keypadEnter = 76;
  static constexpr uint16_t other = 0xffff;  // every other key
  static constexpr uint64_t shiftFlag = 0x20000;

  uint16_t keyCode = other;
  uint64_t modifierFlags = 0;
};

// A pointer event on a panel. Locations are in points from the panel's top-left corner, y down; while
// the left button is held every motion and the release come to the panel it went down on, also from
// beyond its edges.
struct PanelEvent {
  enum class Type { mouseMoved, mouseEntered, mouseExited, mouseDown, mouseDragged, mouseUp, rightMouseDown };
  Type type = Type::mouseMoved;
  Point location;
  int clickCount = 1;  // mouseDown: 2 for the second press of a double click, and so on
};

enum class PanelCursor {
  arrow,
  crosshair,
  openHand,
  closedHand,
  resizeLeftRight,
  resizeUpDown,
  resizeNorthEastSouthWest,
  resizeNorthWestSouthEast,
};

// One screen as the overlay sees it, in the Quartz global space (points, origin at the top-left of the
// primary screen, y down).
struct OverlayScreenInfo {
  uint32_t displayId = 0;
  Rect frame;
  Rect visibleFrame;  // the frame less what docks and panels of the desktop reserve
  double scale = 1;   // pixels per point
};

// What a panel shows and who hears its pointer events.
class PanelClient {
 public:
  // Paints the whole panel; the painter's user space is the panel's, in points, y up.
  virtual void drawPanel(draw::Painter& painter) = 0;
  virtual void panelEvent(const PanelEvent& event) = 0;

 protected:
  ~PanelClient() = default;
};

// A borderless, transparent window over one screen, above every other window, that takes the pointer.
// Made hidden; destroyed with the object. Main loop thread only.
class OverlayPanel {
 public:
  virtual ~OverlayPanel() = default;

  virtual void orderFront() = 0;
  virtual void orderOut() = 0;
  // The opacity of the whole panel, 0...1.
  virtual void setAlpha(double alpha) = 0;
  // Paints the panel soon (once for any number of requests).
  virtual void setNeedsDisplay() = 0;
  // Paints the panel now, when it is on screen.
  virtual void displayNow() = 0;
  virtual void setCursor(PanelCursor shape) = 0;
  // Where the pointer is, in the panel's coordinates (y down), whether or not it is over the panel.
  virtual Point mouseLocation() = 0;
};

// The desktop's side of one selection run: the screens, the pointer, panels, the keyboard and the
// pictures of applications, on one connection to the display server.
//
// Connecting may take place on any thread; from start() on, everything happens on the main loop's
// thread: events are read there, and the handlers and the panels' clients are called there. Destroying
// the desktop releases the keyboard and everything it made.
class OverlayDesktop {
 public:
  struct Handlers {
    std::function<void(const OverlayKey&)> key;
    // The display server went away; nothing works any more. Called once.
    std::function<void(const std::string& reason)> lost;
  };

  virtual ~OverlayDesktop() = default;

  // Starts reading events on `loop` and takes the keyboard, so that every key comes to `key` whatever
  // has the focus.
  virtual void start(MainLoop& loop, Handlers handlers) = 0;
  // Gives the keyboard back and stops reading events; idempotent.
  virtual void stop() = 0;

  // The screens, the primary one first; never empty while the server answers.
  virtual std::vector<OverlayScreenInfo> screens() = 0;
  // The pointer, Quartz global space.
  virtual Point mouseLocation() = 0;
  // A hidden panel over `frame` (Quartz global space), named `name` for the desktop's tools.
  virtual std::unique_ptr<OverlayPanel> openPanel(const Rect& frame, const std::string& name,
                                                  PanelClient& client) = 0;
  // The picture a window shows for its application (premultiplied RGBA), the largest one it offers;
  // nothing when it offers none.
  virtual std::optional<Image> windowIcon(uint32_t windowId) = 0;
};

using OverlayDesktopFactory = std::function<std::unique_ptr<OverlayDesktop>()>;

// The X11 desktop on $DISPLAY. Throws std::runtime_error with a readable reason when no display server
// answers ("Cannot open display :5").
std::unique_ptr<OverlayDesktop> openOverlayDesktop();

}  // namespace muvra::platform
