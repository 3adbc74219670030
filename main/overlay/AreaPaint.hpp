#pragma once

#include <optional>
#include <string>

#include "platform/Geometry.hpp"
#include "platform/OverlayDesktop.hpp"
#include "platform/draw/Painter.hpp"

// The area being drawn or adjusted in the selection overlay: the dimming around it, its frame (thirds
// grid, double border, corner brackets and edge ticks), its size label in a dark pill, and the diagonal
// resize cursor. Drawn in the view's coordinates (y up); nothing is kept between calls.
namespace muvra::AreaPaint {

using platform::Rect;
using platform::draw::Colour;
using platform::draw::Painter;

// Outside the area.
inline constexpr Colour dim = Colour::black(0.5);
// Line width of the corner brackets and edge ticks.
inline constexpr double handleWidth = 4.0;
// The longest arm of a corner bracket; edge ticks reach 0.6 of it each side of their centre.
inline constexpr double handleLength = 20.0;
// Between the area and its size label.
inline constexpr double labelGap = 12.0;
// The size label: the system font with digits of one width, 11.5 points, medium.
platform::draw::Font labelFont();

// Where the brackets and ticks of an area go: the lines sit half a line width outside the area, but
// never closer than half a line width to the bounds' edge.
struct Marks {
  double left = 0;
  double right = 0;
  double bottom = 0;
  double top = 0;
  double arm = 0;  // of each bracket
  bool topAndBottomTicks = false;
  bool sideTicks = false;
};
Marks marks(const Rect& selection, const Rect& bounds);

// The size label's text: the area's width and height in pixels, "401 × 201".
std::string sizeLabelText(const Rect& selection, double scale);
// The size label's pill: beside the area where it fits inside the bounds (less 8 points) clear of
// `avoiding`, in the order under, over, inside at the bottom, inside at the top.
Rect sizeLabelFrame(const Rect& selection, double scale, const Rect& bounds,
                    const std::optional<Rect>& avoiding);

void drawFrame(Painter& painter, const Rect& selection, double gridAlpha, const Rect& bounds);
void drawSizeLabel(Painter& painter, const Rect& selection, double scale, const Rect& bounds,
                   const std::optional<Rect>& avoiding);

// The cursor for resizing along a diagonal: north-east to south-west, or north-west to south-east.
platform::PanelCursor diagonalResizeCursor(bool northEastSouthWest);

}  // namespace muvra::AreaPaint
