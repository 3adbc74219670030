/*
 * Sizes, places, fades and paints the two floating controls of window mode, the confirm row and
 * the hint. Their views are larger than what they draw: sizes include a transparent margin, which
 * placement, hit testing and painting take off again. `shown_` holds the wanted state and changes
 * before a fade starts, while hidden and alpha follow it. Showing and hiding call
 * `shared_from_this`, so both objects must already be owned by a shared pointer.
 */
#include "overlay/WindowConfirm.hpp"

#include <algorithm>
#include <cmath>

#include "overlay/CapturePaint.hpp"

namespace muvra {

using platform::Point;
using platform::Rect;
using platform::Size;
using platform::draw::Colour;
using platform::draw::FontWeight;
using platform::draw::LineCap;
using platform::draw::Path;
using platform::draw::StrokeStyle;

namespace {

const platform::draw::Font confirmFont = CapturePaint::systemFont(14, FontWeight::semibold);
const platform::draw::Font hintFont = CapturePaint::systemFont(12.5, FontWeight::regular);

}  // namespace

// `pillWidth_` is measured from `label_` and `dot_`, so those two must stay declared before it in
// the class.
WindowConfirm::WindowConfirm(std::shared_ptr<OverlayContext> context, const std::string& action,
                             std::function<void()> onConfirm, std::function<void()> onCancel)
    : ConfirmControl(std::move(context), std::move(onConfirm), std::move(onCancel)),
      label_(action + " this window"),
      dot_(action == "Record"),
      pillWidth_(CapturePaint::buttonSize(label_, confirmFont, dot_).width) {
  setAlpha(0);
  setHidden(true);
}

// The pill is drawn 6 points wider than measured. A measured width of 180 gives 180 + 6 + 8 + 50 +
// 36 = 280 by 86. `part` and `draw` repeat this sum and must change with it.
Size WindowConfirm::intrinsicContentSize() const {
  return Size{std::ceil(pillWidth() + 6 + spacing + buttonHeight + 2 * windowConfirmMargin),
              buttonHeight + 2 * windowConfirmMargin};
}

Rect WindowConfirm::placement(Size size, const Rect& window, const Rect& visible) {
  const double m = windowConfirmMargin;
  Rect vis = insetBy(visible, windowConfirmScreenInset, windowConfirmScreenInset);
  double dw = size.width - 2 * m;
  double dh = size.height - 2 * m;
  double y = window.y - windowConfirmGap - dh;
  // With the inset visible bottom at 12, a window at y 100 puts the row at 34, below it. A window
  // at y 40 would give -26, so the row moves inside, to 56.
  if (vis.y > y) y = std::max(window.y + windowConfirmGap, vis.y);
  double x = midX(window) - dw / 2;
  // The upper limit is applied last, so when the row is wider than the visible frame it keeps to
  // the right edge and runs over on the left.
  x = std::min(maxX(vis) - dw, std::max(x, vis.x));
  y = std::min(maxY(vis) - dh, std::max(y, vis.y));
  return insetBy(integral(Rect{x, y, dw, dh}), -m, -m);
}

void WindowConfirm::show(const Rect& frame) {
  // Only the frame is animated here; a fade-in still under way is not started again.
  if (shown_) {
    animate(ViewChanges{std::nullopt, frame}, 0.24, TimingCurve{0.3, 0.7, 0.2, 1.0});
    return;
  }
  // Set without animation, so the control appears at its new place instead of gliding from an old
  // one. This also holds when it is shown again during a fade-out.
  setFrame(frame);
  shown_ = true;
  setHidden(false);
  animate(ViewChanges{1.0, std::nullopt}, 0.2, TimingCurve::easeOut(),
          hideUnlessShown<WindowConfirm>(shared_from_this()));
}

void WindowConfirm::hide() {
  if (!shown_) return;
  shown_ = false;
  animate(ViewChanges{0.0, std::nullopt}, 0.12, TimingCurve::easeIn(),
          hideUnlessShown<WindowConfirm>(shared_from_this()));
}

std::optional<WindowConfirm::Part> WindowConfirm::part(Point p) const {
  const double m = windowConfirmMargin;
  double pill = pillWidth();
  if (contains(Rect{m, m, pill + 6, buttonHeight}, p)) return Part::confirm;
  // For a measured width of 180, confirm spans x 18 to 204 and cancel 212 to 262; the gap between
  // them belongs to neither. Cancel reacts in its whole square, corners included.
  if (contains(Rect{m + pill + 6 + spacing, m, buttonHeight, buttonHeight}, p)) return Part::cancel;
  return std::nullopt;
}

void WindowConfirm::draw(platform::draw::Painter& painter) {
  const double m = windowConfirmMargin;
  double pill = pillWidth();
  double hover = light(Part::confirm, 0.04, 0.08);
  CapturePaint::drawButton(painter, label_, confirmFont, dot_, true, Rect{m, m, pill + 6, buttonHeight},
                           hover);

  Rect c{m + pill + 6 + spacing, m, buttonHeight, buttonHeight};
  CapturePaint::drawPanel(painter, c);
  if (double fill = light(Part::cancel, 0.14, 0.08); fill > 0) {
    painter.fill(Path::oval(insetBy(c, 1, 1)), Colour::white(fill));
  }
  // Two separate lines in one path, stroked once, so the translucent white doesn't double where
  // they cross.
  Path cross;
  cross.moveTo({midX(c) - 5.5, midY(c) - 5.5});
  cross.lineTo({midX(c) + 5.5, midY(c) + 5.5});
  cross.moveTo({midX(c) - 5.5, midY(c) + 5.5});
  cross.lineTo({midX(c) + 5.5, midY(c) - 5.5});
  painter.stroke(cross, Colour::white(0.85), StrokeStyle{1.8, LineCap::round});
}

WindowHint::WindowHint(std::shared_ptr<OverlayContext> context) : OverlayView(std::move(context)) {
  setAlpha(0);
  setHidden(true);
}

Size WindowHint::intrinsicContentSize() const {
  double textWidth = CapturePaint::textSize(text, hintFont).width;
  double tabWidth = CapturePaint::keycapSize("tab").width;
  // 18 points before the text, 8 before the keycap and 12 after it, the same offsets `draw` uses.
  return Size{std::ceil(textWidth + 18 + 8 + tabWidth + 12 + 2 * windowHintMargin),
              height + 2 * windowHintMargin};
}

void WindowHint::setShown(bool shown) {
  // A repeated call with the same state must not restart the fade.
  if (shown_ == shown) return;
  shown_ = shown;
  if (shown) {
    setHidden(false);
    animate(ViewChanges{1.0, std::nullopt}, 0.2, TimingCurve::easeOut(),
            hideUnlessShown<WindowHint>(shared_from_this()));
  } else {
    animate(ViewChanges{0.0, std::nullopt}, 0.12, TimingCurve::easeIn(),
            hideUnlessShown<WindowHint>(shared_from_this()));
  }
}

void WindowHint::draw(platform::draw::Painter& painter) {
  Rect inner = insetBy(bounds(), windowHintMargin, windowHintMargin);
  CapturePaint::drawPanel(painter, inner);
  double end = CapturePaint::drawText(painter, text, hintFont, Colour::white(0.7), inner.x + 18, midY(inner));
  CapturePaint::drawKeycap(painter, "tab", Colour::white(0.08), Colour::white(0.6), end + 8, midY(inner));
}

}  // namespace muvra
