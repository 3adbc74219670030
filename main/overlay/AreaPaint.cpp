/*
 * Lays out and paints the frame, grid, handles and size label of a selected area. Layout is kept
 * apart from painting: the handle positions and the label's frame come from functions that draw
 * nothing, and the drawing functions call the same ones, so a caller asking for the label's frame
 * gets the rectangle that is painted for equal arguments. The y axis points up, so the top of a
 * rectangle is its maxY.
 */
#include "overlay/AreaPaint.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "overlay/CapturePaint.hpp"
#include "overlay/ViewGeometry.hpp"

namespace muvra::AreaPaint {

using platform::Point;
using platform::Size;
using platform::draw::LineCap;
using platform::draw::LineJoin;
using platform::draw::Path;
using platform::draw::StrokeStyle;
using platform::draw::TextRun;

namespace {

constexpr double pillHeight = 24;

bool inside(const Rect& inner, const Rect& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && maxX(inner) <= maxX(outer) && maxY(inner) <= maxY(outer);
}

struct Label {
  std::string width;
  std::string height;

  std::string text() const { return width + " \u00D7 " + height; }
  Size size() const { return platform::draw::measureText(text(), labelFont()); }
};

// Each side is scaled and rounded on its own: 300.4 at scale 2 shows as 601. The integer cast
// keeps to_string from adding decimals.
Label label(const Rect& s, double scale) {
  return Label{std::to_string(static_cast<long long>(rnd(s.width * scale))),
               std::to_string(static_cast<long long>(rnd(s.height * scale)))};
}

// Tries below the selection, above it, then inside at its bottom, and takes the first spot that
// lies within the inset bounds and clear of `avoiding`.
Rect pillFor(const Rect& s, const Size& text, const Rect& b, const std::optional<Rect>& avoiding) {
  // Rounding up and adding 20 leaves at least 10 on each side of the text.
  double width = std::ceil(text.width) + 20;
  Rect area = insetBy(b, 8, 8);
  // Centred on the selection but held inside the area: with bounds from x = 0, a 91 wide pill for
  // a selection centred at 30 moves from -15.5 to 8.
  double x = std::min(std::max(midX(s) - width / 2, area.x), maxX(area) - width);
  const double spots[] = {s.y - labelGap - pillHeight, maxY(s) + labelGap, s.y + labelGap,
                          maxY(s) - labelGap - pillHeight};
  // The last spot, inside at the top, is taken unchecked when the others fail, so the label is
  // always placed, even over `avoiding`.
  double y = spots[3];
  for (int i = 0; i < 3; ++i) {
    Rect pill{x, spots[i], width, pillHeight};
    if (inside(pill, area) && !(avoiding && intersects(pill, *avoiding))) {
      y = spots[i];
      break;
    }
  }
  return integral(Rect{x, y, width, pillHeight});
}

}  // namespace

// Both measuring and drawing use this font; if they differed, the text would sit off centre in its
// pill.
platform::draw::Font labelFont() {
  return CapturePaint::systemFont(11.5, platform::draw::FontWeight::medium, true);
}

Marks marks(const Rect& s, const Rect& b) {
  const double half = handleWidth / 2;
  Marks m;
  // Half a side at most, so the arms of two corners don't cross on a small selection.
  m.arm = std::min({s.width / 2, s.height / 2, handleLength});
  // The stroke's centre line lies half its width outside the selection, so its inner edge touches
  // the selection's edge. Where the selection reaches the bounds, the line moves inwards so that
  // the full stroke stays visible.
  m.left = std::max(s.x - half, b.x + half);
  m.right = std::min(maxX(b) - half, maxX(s) + half);
  m.bottom = std::max(s.y - half, b.y + half);
  m.top = std::min(maxY(b) - half, maxY(s) + half);
  // A tick is 1.2 handle lengths long and the two corner arms take up to one each, so at 5 lengths
  // about 0.9 stays free on either side of the tick.
  m.topAndBottomTicks = s.width >= 5 * handleLength;
  m.sideTicks = s.height >= 5 * handleLength;
  return m;
}

std::string sizeLabelText(const Rect& selection, double scale) { return label(selection, scale).text(); }

Rect sizeLabelFrame(const Rect& selection, double scale, const Rect& bounds,
                    const std::optional<Rect>& avoiding) {
  return pillFor(selection, label(selection, scale).size(), bounds, avoiding);
}

void drawFrame(Painter& painter, const Rect& s, double gridAlpha, const Rect& b) {
  if (gridAlpha > 0) {
    Path grid;
    for (int i = 1; i <= 2; ++i) {
      // The half puts a line of width 1 exactly over one unit: a third at 233.33 becomes 233.5 and
      // covers 233 to 234.
      double x = rnd(s.x + s.width * i / 3) + 0.5;
      double y = rnd(s.y + s.height * i / 3) + 0.5;
      grid.moveTo({x, s.y});
      grid.lineTo({x, maxY(s)});
      grid.moveTo({s.x, y});
      grid.lineTo({maxX(s), y});
    }
    // The wider dark line goes first and shows on both sides of the thin white one, which keeps
    // the grid visible on light and dark content.
    painter.stroke(grid, Colour::black(0.18 * gridAlpha), StrokeStyle{1});
    painter.stroke(grid, Colour::white(0.32 * gridAlpha), StrokeStyle{0.5});
  }
  // Negative insets grow the rectangle: the white line covers 0 to 1 outside the selection and the
  // dark one 1 to 2, so neither hides selected content.
  painter.stroke(Path::rect(insetBy(s, -1.5, -1.5)), Colour::black(0.3), StrokeStyle{1});
  painter.stroke(Path::rect(insetBy(s, -0.5, -0.5)), Colour::white(0.9), StrokeStyle{1});

  Marks m = marks(s, b);
  Path handles;
  auto bracket = [&](Point a, Point corner, Point c) {
    handles.moveTo(a);
    handles.lineTo(corner);
    handles.lineTo(c);
  };
  bracket({m.left, m.top - m.arm}, {m.left, m.top}, {m.left + m.arm, m.top});
  bracket({m.right, m.top - m.arm}, {m.right, m.top}, {m.right - m.arm, m.top});
  bracket({m.left, m.bottom + m.arm}, {m.left, m.bottom}, {m.left + m.arm, m.bottom});
  bracket({m.right, m.bottom + m.arm}, {m.right, m.bottom}, {m.right - m.arm, m.bottom});
  const double t = 0.6 * handleLength;
  if (m.topAndBottomTicks) {
    handles.moveTo({midX(s) - t, m.top});
    handles.lineTo({midX(s) + t, m.top});
    handles.moveTo({midX(s) - t, m.bottom});
    handles.lineTo({midX(s) + t, m.bottom});
  }
  if (m.sideTicks) {
    handles.moveTo({m.left, midY(s) - t});
    handles.lineTo({m.left, midY(s) + t});
    handles.moveTo({m.right, midY(s) - t});
    handles.lineTo({m.right, midY(s) + t});
  }
  // Saving and restoring keeps the shadow to the handles, which are stroked as one path and last,
  // above the grid and frame.
  painter.save();
  painter.setShadow(Colour::black(0.35), 3, {0, 0});
  painter.stroke(handles, Colour::white(), StrokeStyle{handleWidth, LineCap::round, LineJoin::round});
  painter.restore();
}

void drawSizeLabel(Painter& painter, const Rect& s, double scale, const Rect& b,
                   const std::optional<Rect>& avoiding) {
  Label text = label(s, scale);
  Size size = text.size();
  Rect pill = pillFor(s, size, b, avoiding);
  double q = pill.height / 2;
  painter.save();
  painter.setShadow(Colour::black(0.4), 8, {0, -2});
  painter.fill(Path::roundedRect(pill, q), CapturePaint::panel);
  painter.restore();
  // Inset by half the line width, with the radius reduced to match, so the outline stays within
  // the pill and follows its curve.
  painter.stroke(Path::roundedRect(insetBy(pill, 0.5, 0.5), q - 0.5), Colour::white(0.1), StrokeStyle{1});
  // Together the runs must spell the same string as Label::text(), whose measured size centres
  // them; the split only lets the sign be fainter than the numbers.
  const TextRun runs[] = {{text.width, Colour::white(0.95)},
                          {" \u00D7 ", Colour::white(0.45)},
                          {text.height, Colour::white(0.95)}};
  painter.drawText(runs, labelFont(), {midX(pill) - size.width / 2, rnd(midY(pill) - size.height / 2)});
}

platform::PanelCursor diagonalResizeCursor(bool northEastSouthWest) {
  // The desktop's cursors have both diagonals, so the crosshair fallback is never needed here.
  return northEastSouthWest ? platform::PanelCursor::resizeNorthEastSouthWest
                            : platform::PanelCursor::resizeNorthWestSouthEast;
}

}  // namespace muvra::AreaPaint
