#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "overlay/ConfirmControl.hpp"

namespace muvra {

// The dark bar of area mode: a hint, a Cancel button with an "esc" keycap and the action button with
// a return keycap. It reports clicks on its buttons to its owner and knows nothing of the selection;
// where it goes is the selection view's business. Made transparent and hidden.
class ConfirmBar final : public ConfirmControl {
 public:
  // The transparent margin around the drawn bar on every side, room for its shadow.
  static constexpr double margin = 18;
  static constexpr double height = 52;
  static constexpr double buttonHeight = 38;
  static constexpr const char* emptyHint = "Drag to select an area";
  static constexpr const char* readyHint = "Move or resize the frame";

  ConfirmBar(std::shared_ptr<OverlayContext> context, std::string action, std::function<void()> onConfirm,
             std::function<void()> onCancel);

  bool canConfirm() const { return canConfirm_; }
  // Redraws only when the value changes.
  void setCanConfirm(bool canConfirm);
  const std::string& action() const { return action_; }
  bool shown() const { return shown_; }

  // The size the bar needs, margins included; the same whichever hint it shows.
  platform::Size intrinsicContentSize() const;
  // Slides the bar up 6 points and fades it in (0.22 s), or fades it out (0.12 s) and hides it.
  void setShown(bool shown);
  // A button's rectangle in the bar's coordinates.
  platform::Rect rect(Part part) const;

  void draw(platform::draw::Painter& painter) override;

 protected:
  std::optional<Part> partAt(platform::Point p) const override;
  bool confirmEnabled() const override { return canConfirm_; }

 private:
  double buttonWidth() const { return buttonWidth_; }
  double cancelWidth() const { return cancelWidth_; }

  bool canConfirm_ = false;
  std::string action_;
  bool shown_ = false;
  // Measured once: hit testing at every pointer motion and every paint need them.
  double buttonWidth_;
  double cancelWidth_;
};

}  // namespace muvra
