#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "overlay/OverlayContext.hpp"
#include "overlay/ViewGeometry.hpp"
#include "platform/Geometry.hpp"
#include "platform/OverlayDesktop.hpp"
#include "platform/draw/Painter.hpp"

namespace muvra {

class OverlayWindow;

// The changes an animation makes to a view.
struct ViewChanges {
  std::optional<double> alpha;
  std::optional<platform::Rect> frame;
};

// A rectangle of an overlay panel that draws itself and takes pointer events, with subviews on top.
// Coordinates are points with the origin at the bottom-left and y up; a view's frame is in its
// superview's coordinates, its bounds start at (0, 0).
//
// A view has model values (frame, alpha), which hit testing and layout read and which change at once,
// and presented values, which drawing reads and which animations move towards the model. Main loop
// thread only.
class OverlayView : public std::enable_shared_from_this<OverlayView> {
 public:
  explicit OverlayView(std::shared_ptr<OverlayContext> context);
  virtual ~OverlayView();
  OverlayView(const OverlayView&) = delete;
  OverlayView& operator=(const OverlayView&) = delete;

  OverlayContext& context() const { return *context_; }
  const std::shared_ptr<OverlayContext>& sharedContext() const { return context_; }

  const platform::Rect& frame() const { return frame_; }
  platform::Rect bounds() const { return {0, 0, frame_.width, frame_.height}; }
  void setFrame(const platform::Rect& frame);
  void setFrameOrigin(platform::Point origin);
  double alpha() const { return alpha_; }
  void setAlpha(double alpha);
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);

  const platform::Rect& presentedFrame() const { return presentedFrame_; }
  double presentedAlpha() const { return presentedAlpha_; }

  // Sets the model values now and moves the presented ones there over `duration`; `completion` runs
  // once every change has landed or been replaced by a newer animation of the same value.
  void animate(const ViewChanges& changes, double duration, TimingCurve curve,
               std::function<void()> completion = {});

  void addSubview(const std::shared_ptr<OverlayView>& view);
  const std::vector<std::shared_ptr<OverlayView>>& subviews() const { return subviews_; }
  OverlayView* superview() const { return superview_; }
  OverlayWindow* window() const { return window_; }

  // Paints the view's panel soon.
  void setNeedsDisplay();
  // The pointer cursor of the view's panel.
  void setCursor(platform::PanelCursor shape);
  // A point of the window in the view's coordinates (through the model frames).
  platform::Point convertFromWindow(platform::Point point) const;
  // The view's frame in window coordinates.
  platform::Rect frameInWindow() const;

  // What the view paints, in its own coordinates.
  virtual void draw(platform::draw::Painter& painter) { (void)painter; }
  // The view deepest in the tree under `point` (in the superview's coordinates) that takes clicks;
  // hidden views and their subviews take none.
  virtual OverlayView* hitTest(platform::Point point);
  // Whether the view hears the pointer move, enter and leave while it is visible, wherever the
  // clicks go.
  virtual bool tracksMouse() const { return false; }

  // Pointer events, in the view's coordinates.
  virtual void mouseMoved(platform::Point) {}
  virtual void mouseEntered(platform::Point) {}
  virtual void mouseExited(platform::Point) {}
  virtual void mouseDown(platform::Point, int clickCount) { (void)clickCount; }
  virtual void mouseDragged(platform::Point) {}
  virtual void mouseUp(platform::Point) {}
  virtual void rightMouseDown(platform::Point) {}
  // Called once the view (or its superview) has been put into a window.
  virtual void viewDidMoveToWindow() {}

 private:
  friend class OverlayWindow;
  void moveToWindow(OverlayWindow* window);

  enum Property { alphaProperty, frameProperty };

  std::shared_ptr<OverlayContext> context_;
  platform::Rect frame_;
  double alpha_ = 1;
  bool hidden_ = false;
  platform::Rect presentedFrame_;
  double presentedAlpha_ = 1;
  std::vector<std::shared_ptr<OverlayView>> subviews_;
  OverlayView* superview_ = nullptr;
  OverlayWindow* window_ = nullptr;
};

// A completion for a fade of `view`, a View with shown(): hides it at the end unless it should be shown
// by then.
template <class View>
std::function<void()> hideUnlessShown(std::weak_ptr<OverlayView> view) {
  return [weak = std::move(view)] {
    auto self = std::static_pointer_cast<View>(weak.lock());
    if (self && !self->shown()) self->setHidden(true);
  };
}

}  // namespace muvra
