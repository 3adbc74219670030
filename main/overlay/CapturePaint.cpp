/*
 * Measures and paints the overlay's controls through the caller's painter. Measuring and drawing
 * are separate steps that rely on the same paddings: a caller sizes its layout with buttonSize or
 * keycapSize, then hands a rectangle to the drawing functions, which do not check that the content
 * fits it. drawText underlies both the keycap and the button title, and the x it answers is where
 * the next piece is placed.
 */
#include "overlay/CapturePaint.hpp"

#include <array>
#include <cmath>

#include "overlay/ViewGeometry.hpp"

namespace muvra::CapturePaint {

using platform::Rect;
using platform::Size;
using platform::draw::GradientStop;
using platform::draw::Path;
using platform::draw::StrokeStyle;

namespace {

constexpr Colour ring = Colour::rgb255(254, 57, 30, 0.14);
constexpr std::array<GradientStop, 3> gradient{{
    {0, Colour::rgb255(155, 59, 208)},
    {0.46, Colour::rgb255(212, 42, 14)},
    {1, Colour::rgb255(192, 68, 24)},
}};
constexpr Colour hairline = Colour::white(0.14);
constexpr Colour keycapFill = Colour::white(0.18);
constexpr Colour keycapText = cream.withAlpha(0.85);

}  // namespace

Font systemFont(double size, platform::draw::FontWeight weight, bool tabular) {
  return Font{platform::draw::FontFace::system, size, weight, tabular};
}

double nearest(double value) { return rnd(value); }

void drawPanel(Painter& painter, const Rect& r) {
  double q = r.height / 2;
  painter.save();
  // The shadow is set between save and restore, so the border stroked afterwards casts none.
  painter.setShadow(Colour::black(0.55), 18, {0, -10});
  painter.fill(Path::roundedRect(r, q), panel);
  painter.restore();
  // Half a point inside r, with the radius reduced by the same half, the 1 point line stays within
  // the panel and follows its curve.
  painter.stroke(Path::roundedRect(insetBy(r, 0.5, 0.5), q - 0.5), Colour::white(0.1), StrokeStyle{1});
}

Size textSize(std::string_view text, const Font& font) { return platform::draw::measureText(text, font); }

Size keycapSize(std::string_view text) {
  Size size = textSize(text, keyFont);
  return Size{std::ceil(size.width) + 12, std::ceil(size.height) + 4};
}

// The width must add up to what drawButton lays out: 16 before the title, 15 more for the dot and
// its gap (hence 31), 8 before the keycap and 12 after it. A title 50 wide with a dot and a keycap
// 24 wide takes 50 + 31 + 8 + 24 + 12 = 125.
Size buttonSize(std::string_view title, const Font& font, bool dot) {
  Size key = keycapSize(returnSymbol);
  return Size{textSize(title, font).width + (dot ? 31 : 16) + 8 + key.width + 12, key.height};
}

double drawText(Painter& painter, std::string_view text, const Font& font, Colour colour, double x,
                double midY) {
  Size size = textSize(text, font);
  // Only y is rounded: midY 44 with a text height of 15 gives 36.5, drawn at 37.
  painter.drawText(text, font, colour, {x, nearest(midY - size.height / 2)});
  return x + size.width;
}

double drawKeycap(Painter& painter, std::string_view text, Colour fill, Colour colour, double x,
                  double midY) {
  Size size = keycapSize(text);
  painter.fill(Path::roundedRect(Rect{x, midY - size.height / 2, size.width, size.height}, 5), fill);
  return drawText(painter, text, keyFont, colour, x + 6, midY);
}

void drawButton(Painter& painter, std::string_view title, const Font& font, bool dot, bool enabled,
                const Rect& r, double hover) {
  double q = r.height / 2;
  painter.save();
  // The alpha is set before the layer opens so that it fades the finished button as a whole;
  // applied shape by shape, the overlapping ring, body and text would show through one another.
  if (!enabled) painter.setAlpha(0.4);
  // The ring reaches 4 points beyond the body.
  painter.beginTransparencyLayer(insetBy(r, -5, -5));

  painter.stroke(Path::roundedRect(insetBy(r, -2, -2), q + 2), ring, StrokeStyle{4});
  Path body = Path::roundedRect(r, q);
  painter.fillGradient(body, gradient, 13);
  if (enabled && hover > 0) painter.fill(body, Colour::white(hover));
  painter.stroke(Path::roundedRect(insetBy(r, 0.5, 0.5), q - 0.5), hairline, StrokeStyle{1});

  double x = r.x + 16;
  if (dot) {
    painter.fill(Path::oval(Rect{x, midY(r) - 4, 8, 8}), cream);
    x += 15;
  }
  x = drawText(painter, title, font, cream, x, midY(r)) + 8;
  Size key = keycapSize(returnSymbol);
  painter.fill(Path::roundedRect(Rect{x, midY(r) - key.height / 2, key.width, key.height}, 5), keycapFill);
  drawText(painter, returnSymbol, keyFont, keycapText, x + 6, midY(r));

  painter.endTransparencyLayer();
  painter.restore();
}

}  // namespace muvra::CapturePaint
