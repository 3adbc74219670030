// What a selection view paints: the veil with its hole, the window highlights and label tab, the area's
// frame and size label, and the display outline.
#include <algorithm>
#include <cmath>
#include <string>

#include "overlay/AreaPaint.hpp"
#include "overlay/CapturePaint.hpp"
#include "overlay/SelectionView.hpp"

namespace muvra {

using platform::Rect;
using platform::draw::Colour;
using platform::draw::FontWeight;
using platform::draw::Painter;
using platform::draw::Path;
using platform::draw::StrokeStyle;

namespace {

// The system blue, which is also the default accent colour.
constexpr Colour blue = Colour::rgb255(0, 122, 255);
constexpr Colour accent = blue;
constexpr double tabHeight = 28;

const platform::draw::Font titleFont = CapturePaint::systemFont(12.5, FontWeight::semibold);

// The even-odd rule counts the hole twice, once for the bounds and once for itself, so it stays
// unpainted. Without it, two rectangles drawn the same way round would both fill and the veil
// would cover the selection. With no hole the whole bounds are filled.
Path veil(const Rect& bounds, const std::optional<Rect>& hole) {
  Path path = Path::rect(bounds);
  if (hole) path.append(Path::rect(*hole));
  path.setEvenOdd(true);
  return path;
}

}  // namespace

void SelectionView::draw(Painter& painter) {
  if (mode_ == "window") {
    drawWindowMode(painter);
  } else if (mode_ == "area") {
    drawAreaMode(painter);
  } else {
    drawDisplayMode(painter);
  }
}

void SelectionView::drawWindowMode(Painter& painter) {
  // The shown frame of a pick wins over the hovered window, so the hole in the veil stays on the
  // pick while the pointer moves elsewhere.
  std::optional<Rect> r = shownFrame_ ? shownFrame_ : hover_;
  painter.fill(veil(bounds(), r), Colour::black(0.42));
  if (!r) return;
  if (!shownFrame_) {
    painter.fill(Path::rect(*r), blue.withAlpha(0.1));
    painter.stroke(Path::rect(*r), blue.withAlpha(0.7), StrokeStyle{2});
    return;
  }
  painter.save();
  // At `appear_` 0 these values equal the hover look above (fill 0.1, stroke 0.7, width 2), so a
  // pick grows out of the hover without a jump; at 1 they reach 0.15, 1.0 and 3. The save and
  // restore keep the glow off what is drawn later.
  painter.setShadow(blue.withAlpha(0.5 * appear_), 18, {0, 0});
  painter.fill(Path::rect(*r), blue.withAlpha(0.1 + 0.05 * appear_));
  painter.stroke(Path::rect(*r), blue.withAlpha(0.7 + 0.3 * appear_), StrokeStyle{2 + appear_});
  painter.restore();
  // A second window under the pointer gets a fainter outline, painted over the veil instead of cut
  // out of it. The picked window itself is skipped, or it would be tinted twice.
  if (hover_ && hoveredWindow_ != pickedID_) {
    painter.fill(Path::rect(*hover_), blue.withAlpha(0.06));
    painter.stroke(Path::rect(*hover_), blue.withAlpha(0.55), StrokeStyle{1.5});
  }
  if (controlsHere_ && picked_) drawLabelTab(painter, *r, *picked_);
}

void SelectionView::drawLabelTab(Painter& painter, const Rect& r, const WindowList::Entry& entry) {
  const std::string size = AreaPaint::sizeLabelText(r, screen_.scale);
  const platform::draw::Font sizeFont = AreaPaint::labelFont();
  // The width of everything but the title: 31 points before it and 8 after it (39), 8 between size
  // and keycap, and 8 at the right end. These must match the offsets used for drawing below.
  const double fixed =
      CapturePaint::textSize(size, sizeFont).width + 39 + 8 + CapturePaint::keycapSize("tab").width + 8;
  const Rect vis = visibleFrame();
  const Rect visX = insetBy(vis, windowConfirmScreenInset, 0);
  const platform::Size labelSize = CapturePaint::textSize(entry.label, titleFont);
  // The title gets what the window leaves, at most 360 points, but at least 60 unless its text is
  // shorter. With `fixed` 150 and a 180-point window, 30 is raised to 60, so the tab becomes wider
  // than the window.
  const double tw = std::ceil(
      std::min(std::max(std::min({r.width - fixed, 360.0, visX.width - fixed}), 60.0), labelSize.width));
  const double w = fixed + tw;
  // With the visible top at 1000 and the window's top at 980, the tab would end at 1008, so it
  // goes inside, at y 952.
  const bool outside = maxY(r) + tabHeight <= maxY(vis);
  const double y = outside ? maxY(r) : std::min(maxY(vis), maxY(r)) - tabHeight;
  const double x = std::min(maxX(visX) - w, std::max(visX.x, r.x));
  const Rect tab = integral(Rect{x, y, w, tabHeight});

  painter.save();
  // The layer makes the tab fade as one picture; otherwise the blue would show through the icon
  // and text at partial alpha.
  painter.setAlpha(appear_);
  painter.beginTransparencyLayer(tab);

  Path shape;
  const double x0 = tab.x;
  const double x1 = maxX(tab);
  const double y0 = tab.y;
  const double y1 = maxY(tab);
  if (outside) {
    // Rounded top corners, square bottom: the tab stands on the window's top edge.
    shape.moveTo({x0, y0});
    shape.lineTo({x1, y0});
    shape.arcThrough({x1, y1}, {x0, y1}, 8);
    shape.arcThrough({x0, y1}, {x0, y0}, 8);
  } else {
    // Inside the window the shape is mirrored: square at the top, rounded at the bottom.
    shape.moveTo({x0, y1});
    shape.lineTo({x1, y1});
    shape.arcThrough({x1, y0}, {x0, y0}, 8);
    shape.arcThrough({x0, y0}, {x0, y1}, 8);
    shape.lineTo({x0, y1});
  }
  shape.close();
  painter.fill(shape, blue);

  auto icon = icons_.find(entry.pid);
  // Pictures are kept by process but asked for by window, so windows of one process share the
  // first picture found, and a refusal for one window doesn't stop another from being asked.
  if (icon == icons_.end() && context().desktop && !iconless_.contains(entry.id)) {
    if (auto picture = context().desktop->windowIcon(entry.id)) {
      icon = icons_.emplace(entry.pid, std::move(*picture)).first;
    } else {
      // Asked once: every frame of a fade would ask the display server again.
      iconless_.insert(entry.id);
    }
  }
  if (icon != icons_.end()) painter.drawImage(icon->second, Rect{tab.x + 8, midY(tab) - 8, 16, 16});

  const double titleX = tab.x + 31;
  const double th = std::ceil(labelSize.height);
  painter.drawTextTruncated(entry.label, titleFont, Colour::white(),
                            Rect{titleX, rnd(midY(tab) - th / 2), tw, th});
  double end =
      CapturePaint::drawText(painter, size, sizeFont, Colour::white(0.78), titleX + tw + 8, midY(tab));
  CapturePaint::drawKeycap(painter, "tab", Colour::white(0.22), Colour::white(), end + 8, midY(tab));

  painter.endTransparencyLayer();
  painter.restore();
}

void SelectionView::drawAreaMode(Painter& painter) {
  painter.fill(veil(bounds(), area_), AreaPaint::dim);
  if (!area_ || area_->width < 1 || area_->height < 1) return;
  AreaPaint::drawFrame(painter, *area_, gridAlpha_, bounds());
  std::optional<Rect> avoiding;
  if (confirmBar_ && !confirmBar_->isHidden()) {
    avoiding = insetBy(confirmBar_->frame(), ConfirmBar::margin, ConfirmBar::margin);
  }
  AreaPaint::drawSizeLabel(painter, *area_, screen_.scale, bounds(), avoiding);
}

void SelectionView::drawDisplayMode(Painter& painter) {
  painter.fillRect(bounds(), Colour::black(hover_ ? 0.18 : 0.42));
  // A stroke is centred on its path, so an inset of 2 keeps the full 4-point line within the
  // bounds.
  if (hover_) painter.stroke(Path::rect(insetBy(bounds(), 2, 2)), accent, StrokeStyle{4});
}

}  // namespace muvra
