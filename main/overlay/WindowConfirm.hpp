#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "overlay/ConfirmControl.hpp"

namespace muvra {

// The transparent margin around the drawn confirm control inside its view.
inline constexpr double windowConfirmMargin = 18;
// Between the picked window and the drawn button row.
inline constexpr double windowConfirmGap = 16;
// How far the controls keep from the edges of the screen's visible frame.
inline constexpr double windowConfirmScreenInset = 12;
// The transparent margin around the drawn hint inside its view.
inline constexpr double windowHintMargin = 18;

// Window mode's confirm control, under the picked window: a gradient pill with the action and " this
// window" that confirms the pick, and a round cancel button with a cross. Made transparent and hidden.
class WindowConfirm final : public ConfirmControl {
 public:
  static constexpr double buttonHeight = 50;
  static constexpr double spacing = 8;

  WindowConfirm(std::shared_ptr<OverlayContext> context, const std::string& action,
                std::function<void()> onConfirm, std::function<void()> onCancel);

  const std::string& label() const { return label_; }
  bool dot() const { return dot_; }
  bool shown() const { return shown_; }

  platform::Size intrinsicContentSize() const;
  // The control's frame for a window: centred under it, or inside it above its bottom edge when there is
  // no room below, kept inside the visible frame. Both rectangles in the view's coordinates.
  static platform::Rect placement(platform::Size size, const platform::Rect& window,
                                  const platform::Rect& visible);
  // Fades in at `frame`, or glides there (0.24 s) when already shown.
  void show(const platform::Rect& frame);
  void hide();
  std::optional<Part> part(platform::Point p) const;

  void draw(platform::draw::Painter& painter) override;

 protected:
  std::optional<Part> partAt(platform::Point p) const override { return part(p); }

 private:
  double pillWidth() const { return pillWidth_; }

  std::string label_;
  bool dot_;
  bool shown_ = false;
  // Measured once: hit testing at every pointer motion and every paint need it.
  double pillWidth_;
};

// The passive pill of window mode while nothing is picked: "Click a window or press" and a "tab"
// keycap. Every click passes through it. Made transparent and hidden.
class WindowHint final : public OverlayView {
 public:
  static constexpr const char* text = "Click a window or press";
  static constexpr double height = 40;

  explicit WindowHint(std::shared_ptr<OverlayContext> context);

  bool shown() const { return shown_; }
  platform::Size intrinsicContentSize() const;
  void setShown(bool shown);

  void draw(platform::draw::Painter& painter) override;
  OverlayView* hitTest(platform::Point) override { return nullptr; }

 private:
  bool shown_ = false;
};

}  // namespace muvra
