/*
 * Lays out, paints and animates the bar of area mode. The text widths are measured in the
 * constructor; the size, the button rectangles and the painting are then derived from them with
 * the same paddings, so a padding changed in one place has to change in the others. Hit testing
 * uses the rectangles that draw paints, and the base class turns the part found into light and
 * callbacks. Showing and hiding go through the view's animations, with shown_ deciding at their
 * end whether the bar is hidden.
 */
#include "overlay/ConfirmBar.hpp"

#include <algorithm>
#include <cmath>

#include "overlay/CapturePaint.hpp"

namespace muvra {

using platform::Point;
using platform::Rect;
using platform::Size;
using platform::draw::Colour;
using platform::draw::FontWeight;
using platform::draw::Path;

namespace {

const platform::draw::Font hintFont = CapturePaint::systemFont(12.5, FontWeight::regular);
const platform::draw::Font labelFont = CapturePaint::systemFont(12.5, FontWeight::medium);
const platform::draw::Font actionFont = CapturePaint::systemFont(13, FontWeight::semibold);

}  // namespace

// buttonWidth_ is measured from action_, which works because action_ is declared before it in the
// class. The cancel width is 14 before the text, 7 between text and keycap and 12 after the
// keycap, as draw places them. The comparison with "Record" decides on the dot and has to be the
// same here and in draw, or the button's content would not match its width.
ConfirmBar::ConfirmBar(std::shared_ptr<OverlayContext> context, std::string action,
                       std::function<void()> onConfirm, std::function<void()> onCancel)
    : ConfirmControl(std::move(context), std::move(onConfirm), std::move(onCancel)),
      action_(std::move(action)),
      buttonWidth_(CapturePaint::buttonSize(action_, actionFont, action_ == "Record").width),
      cancelWidth_(CapturePaint::textSize("Cancel", labelFont).width + 14 + 7 +
                   CapturePaint::keycapSize("esc").width + 12) {
  setAlpha(0);
  setHidden(true);
}

void ConfirmBar::setCanConfirm(bool canConfirm) {
  if (canConfirm_ == canConfirm) return;
  canConfirm_ = canConfirm;
  setNeedsDisplay();
}

Size ConfirmBar::intrinsicContentSize() const {
  double hintWidth = std::max(CapturePaint::textSize(emptyHint, hintFont).width,
                              CapturePaint::textSize(readyHint, hintFont).width);
  // From left to right: 22 before the hint, 14 after the longer one, the cancel button, 6, the
  // action button and 7 at the end. The height is 52 + 2 * 18 = 88.
  return Size{std::ceil(22 + hintWidth + 14 + cancelWidth() + 6 + buttonWidth() + 7 + 2 * margin),
              height + 2 * margin};
}

// Placed from the right edge inwards, so extra width goes between the hint and the buttons. With
// bounds 88 high, the inner bar spans 18 to 70, its middle is 44 and the buttons start at y = 25,
// which leaves 7 points below and above them.
Rect ConfirmBar::rect(Part part) const {
  Rect inner = insetBy(bounds(), margin, margin);
  double y = midY(inner) - buttonHeight / 2;
  double confirmWidth = buttonWidth();
  double confirmX = maxX(inner) - 7 - confirmWidth;
  if (part == Part::confirm) return Rect{confirmX, y, confirmWidth, buttonHeight};
  double cw = cancelWidth();
  return Rect{confirmX - 6 - cw, y, cw, buttonHeight};
}

std::optional<ConfirmBar::Part> ConfirmBar::partAt(Point p) const {
  if (contains(rect(Part::confirm), p)) return Part::confirm;
  if (contains(rect(Part::cancel), p)) return Part::cancel;
  return std::nullopt;
}

void ConfirmBar::setShown(bool shown) {
  if (shown_ == shown) return;
  // Updated before any animation starts: starting one ends the fade it replaces, whose completion
  // reads shown() and would otherwise hide a bar that is just being shown again.
  shown_ = shown;
  Point o{frame().x, frame().y};
  auto completion = hideUnlessShown<ConfirmBar>(weak_from_this());
  if (shown) {
    setHidden(false);
    // The jump down sets model and presented frame alike; animate then puts the model back at o at
    // once, so showing the bar repeatedly does not make it drift.
    setFrameOrigin({o.x, o.y - 6});
    animate(ViewChanges{1.0, Rect{o.x, o.y, frame().width, frame().height}}, 0.22,
            TimingCurve{0.2, 0.8, 0.2, 1.0}, completion);
  } else {
    animate(ViewChanges{0.0, std::nullopt}, 0.12, TimingCurve::easeIn(), completion);
  }
}

void ConfirmBar::draw(platform::draw::Painter& painter) {
  Rect inner = insetBy(bounds(), margin, margin);
  CapturePaint::drawPanel(painter, inner);
  CapturePaint::drawText(painter, canConfirm_ ? readyHint : emptyHint, hintFont, Colour::white(0.55),
                         inner.x + 22, midY(inner));

  Rect cancel = rect(Part::cancel);
  double fill = light(Part::cancel, 0.14, 0.08);
  if (fill > 0) painter.fill(Path::roundedRect(cancel, cancel.height / 2), Colour::white(fill));
  double end =
      CapturePaint::drawText(painter, "Cancel", labelFont, Colour::white(0.85), cancel.x + 14, midY(cancel));
  CapturePaint::drawKeycap(painter, "esc", Colour::white(0.08), Colour::white(0.5), end + 7, midY(cancel));

  // Here the press is dimmer than the hover, 0.04 against 0.08, so the button darkens when
  // pressed.
  double hover = light(Part::confirm, 0.04, 0.08);
  CapturePaint::drawButton(painter, action_, actionFont, action_ == "Record", canConfirm_,
                           rect(Part::confirm), hover);
}

}  // namespace muvra
