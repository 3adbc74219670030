#pragma once

#include <cstdint>
#include <optional>

#include "platform/Geometry.hpp"

// The screens of the desktop and the two global spaces that meet on them. Quartz: origin at the
// top-left of the first screen, y down (the window list, display and window frames). Cocoa: origin at
// the bottom-left of the first screen, y up (screens, pointer locations). H, the first screen's height,
// links them. Every call asks the screen service afresh; nothing is kept, and nothing here throws.
namespace muvra::Screens {

// A screen in Cocoa global space with its backing scale (pixels per point).
struct Info {
  platform::Rect frame;
  double scale = 1;
  bool operator==(const Info&) const = default;
};

// The screen showing a display. When none does, the main screen stands in (its zero rectangle and
// scale 1 when there are no screens) and a log line warns that pointer positions may be off.
Info info(uint32_t displayId);

// The same rectangle with a non-negative width and height: a negative extent runs from the other edge.
platform::Rect standardised(platform::Rect rect);

// Between the two global spaces, the same formula both ways: (minX, H - maxY, width, height) of the
// standardised rectangle. H is 0 when there are no screens.
platform::Rect flip(const platform::Rect& rect);
platform::Point flip(platform::Point point);

// The backing scale of the screen that overlaps a Quartz rectangle most; ties and a rectangle on no
// screen go to the earlier screen (the first one).
double scale(const platform::Rect& quartz);

// H: the height of the first screen, 0 when there are none.
double primaryHeight();

// A window's bounds in Quartz space (standardised), or nothing once the window is gone.
std::optional<platform::Rect> windowBounds(uint32_t windowId);

// flip() of windowBounds(): the window in Cocoa space, or nothing once it is gone.
std::optional<platform::Rect> windowFrame(uint32_t windowId);

}  // namespace muvra::Screens
