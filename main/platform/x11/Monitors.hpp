#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/x11/XDisplay.hpp"

namespace muvra::platform::x11 {

// The display id of a RandR monitor: the XID of its first output when it has one, else the atom of its
// name. Both are non-zero 32-bit numbers that stay put while the server runs. Listings, capture
// targets and the overlay all take display ids from here.
uint32_t displayId(const XRRMonitorInfo& monitor);

struct Monitor {
  uint32_t id = 0;
  std::string name;  // the RandR monitor's name ("A")
  bool primary = false;
  Rect root;        // root-window coordinates (pixels, which are points on X11)
  Rect frame;       // Quartz global space
  int widthMm = 0;  // physical size as the server reports it, 0 when unknown
  int heightMm = 0;
};

// The monitors of a display as RandR 1.5 reports them, the primary one first (it is the first screen
// of the Cocoa space), then in the server's order. Never empty: without monitors (an old server, no
// RandR) the whole screen stands in as one monitor, named "default", without outputs.
//
// Global spaces: Quartz = root coordinates minus the primary monitor's origin (y down); Cocoa flips
// Quartz with the primary monitor's height (y up).
class Monitors {
 public:
  // Throws std::runtime_error when the connection is lost during the query.
  explicit Monitors(XDisplay& display);
  // From a list made elsewhere (tests); the one marked primary leads, else the first. Frames are
  // computed here. Throws std::invalid_argument when the list is empty.
  explicit Monitors(std::vector<Monitor> list);

  const std::vector<Monitor>& list() const { return list_; }
  const Monitor& primary() const { return list_.front(); }
  const Monitor* find(uint32_t id) const;

  // The primary monitor's origin in root coordinates.
  Point origin() const { return Point{primary().root.x, primary().root.y}; }

  Point toQuartz(Point root) const;
  Rect toQuartz(const Rect& root) const;
  Point toRoot(Point quartz) const;
  Rect toRoot(const Rect& quartz) const;

 private:
  void arrange();

  std::vector<Monitor> list_;
};

}  // namespace muvra::platform::x11
