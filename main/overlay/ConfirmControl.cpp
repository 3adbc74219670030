/*
 * Turns pointer events into a highlighted part and a confirm or cancel callback. The subclass
 * supplies the geometry through partAt; hovered_ and pressed_ hold the result between events, and
 * light reads them when the subclass paints.
 */
#include "overlay/ConfirmControl.hpp"

namespace muvra {

using platform::Point;

ConfirmControl::ConfirmControl(std::shared_ptr<OverlayContext> context, std::function<void()> onConfirm,
                               std::function<void()> onCancel)
    : OverlayView(std::move(context)), onConfirm_(std::move(onConfirm)), onCancel_(std::move(onCancel)) {}

// The press is tested first, because a pressed part is usually under the pointer as well.
double ConfirmControl::light(Part part, double pressedLight, double hoverLight) const {
  if (pressed_ == part) return pressedLight;
  if (hovered_ == part) return hoverLight;
  return 0;
}

void ConfirmControl::mouseMoved(Point p) {
  auto part = partAt(p);
  if (part == hovered_) return;
  hovered_ = part;
  setNeedsDisplay();
}

void ConfirmControl::mouseEntered(Point p) { mouseMoved(p); }

void ConfirmControl::mouseExited(Point) {
  hovered_.reset();
  setNeedsDisplay();
}

void ConfirmControl::mouseDown(Point p, int) {
  pressed_ = partAt(p);
  setNeedsDisplay();
}

void ConfirmControl::mouseUp(Point p) {
  auto part = partAt(p);
  auto pressed = pressed_;
  // Cleared before the checks, so the pressed light also goes out when the release fires nothing.
  pressed_.reset();
  setNeedsDisplay();
  if (!part || part != pressed) return;
  if (*part == Part::confirm && !confirmEnabled()) return;
  // The callback may end the whole selection: nothing of the control is touched after it.
  auto callback = *part == Part::confirm ? onConfirm_ : onCancel_;
  if (callback) callback();
}

void ConfirmControl::rightMouseDown(Point) {
  auto callback = onCancel_;
  if (callback) callback();
}

}  // namespace muvra
