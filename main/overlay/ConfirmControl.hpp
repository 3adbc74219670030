#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "overlay/OverlayView.hpp"

namespace muvra {

// A control with a confirm and a cancel part, such as the confirm bar and the window confirm button. A
// part fires when the mouse goes down and up on it (and the confirm part only while it is enabled); a
// right click anywhere on the control cancels. The parts light up under the pointer and while pressed.
class ConfirmControl : public OverlayView {
 public:
  enum class Part { cancel, confirm };

  std::optional<Part> hovered() const { return hovered_; }
  std::optional<Part> pressed() const { return pressed_; }

  bool tracksMouse() const override { return true; }
  void mouseMoved(platform::Point p) override;
  void mouseEntered(platform::Point p) override;
  void mouseExited(platform::Point p) override;
  void mouseDown(platform::Point p, int clickCount) override;
  void mouseUp(platform::Point p) override;
  void rightMouseDown(platform::Point p) override;

 protected:
  ConfirmControl(std::shared_ptr<OverlayContext> context, std::function<void()> onConfirm,
                 std::function<void()> onCancel);

  // The part under a point of the control, or nothing.
  virtual std::optional<Part> partAt(platform::Point p) const = 0;
  virtual bool confirmEnabled() const { return true; }
  // The light a part gets: `pressedLight` while pressed, `hoverLight` under the pointer, else 0.
  double light(Part part, double pressedLight, double hoverLight) const;

 private:
  std::function<void()> onConfirm_;
  std::function<void()> onCancel_;
  std::optional<Part> hovered_;
  std::optional<Part> pressed_;
};

}  // namespace muvra
