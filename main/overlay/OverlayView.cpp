/*
 * Keeps the tree of overlay views and moves their values, either at once or through the shared
 * animator. Setters write model and presented values together, while animate writes the model
 * immediately and lets the animator's steps bring the presented value after it. Each visible
 * change ends in setNeedsDisplay, which passes the request to the window and does nothing while
 * the view has none. Window pointers are handed down the tree, and coordinates are converted by
 * adding up the model frames on the way to the root.
 */
#include "overlay/OverlayView.hpp"

#include <memory>

#include "overlay/OverlayWindow.hpp"

namespace muvra {

using platform::Point;
using platform::Rect;

OverlayView::OverlayView(std::shared_ptr<OverlayContext> context) : context_(std::move(context)) {}

OverlayView::~OverlayView() {
  // Tracks are keyed by the view's address, which a later view could be given again, so none may
  // outlast this one.
  context_->animator.cancel(this, alphaProperty);
  context_->animator.cancel(this, frameProperty);
}

void OverlayView::setFrame(const Rect& frame) {
  // Cancelled first, or the running animation would overwrite the new frame on its next step. Its
  // completion runs here and still sees the old frame.
  context_->animator.cancel(this, frameProperty);
  frame_ = frame;
  presentedFrame_ = frame;
  setNeedsDisplay();
}

void OverlayView::setFrameOrigin(Point origin) {
  setFrame(Rect{origin.x, origin.y, frame_.width, frame_.height});
}

void OverlayView::setAlpha(double alpha) {
  context_->animator.cancel(this, alphaProperty);
  alpha_ = alpha;
  presentedAlpha_ = alpha;
  setNeedsDisplay();
}

void OverlayView::setHidden(bool hidden) {
  if (hidden_ == hidden) return;
  hidden_ = hidden;
  setNeedsDisplay();
}

void OverlayView::animate(const ViewChanges& changes, double duration, TimingCurve curve,
                          std::function<void()> completion) {
  if (!changes.alpha && !changes.frame) {
    if (completion) completion();
    return;
  }
  // The completion waits for every change of this call.
  auto pending = std::make_shared<int>((changes.alpha ? 1 : 0) + (changes.frame ? 1 : 0));
  auto finishOne = [pending, completion = std::move(completion)] {
    if (--*pending == 0 && completion) completion();
  };
  std::weak_ptr<OverlayView> weak = weak_from_this();
  if (changes.alpha) {
    // Starting from what is on screen avoids a jump when a running fade is replaced.
    double from = presentedAlpha_;
    double to = *changes.alpha;
    alpha_ = to;
    context_->animator.run(
        this, alphaProperty, duration, curve,
        [weak, from, to](double k) {
          if (auto view = weak.lock()) {
            // From 0.25 to 1, k = 0.5 gives 0.625; at the end the target itself is stored, free of
            // rounding.
            view->presentedAlpha_ = k >= 1 ? to : from + (to - from) * k;
            view->setNeedsDisplay();
          }
        },
        finishOne);
  }
  if (changes.frame) {
    Rect from = presentedFrame_;
    Rect to = *changes.frame;
    frame_ = to;
    context_->animator.run(
        this, frameProperty, duration, curve,
        [weak, from, to](double k) {
          auto view = weak.lock();
          if (!view) return;
          view->presentedFrame_ = k >= 1 ? to : interpolate(from, to, k);
          view->setNeedsDisplay();
        },
        finishOne);
  }
}

void OverlayView::addSubview(const std::shared_ptr<OverlayView>& view) {
  view->superview_ = this;
  subviews_.push_back(view);
  if (window_) view->moveToWindow(window_);
  setNeedsDisplay();
}

void OverlayView::moveToWindow(OverlayWindow* window) {
  window_ = window;
  // Subviews get the window first, so the whole subtree has it when viewDidMoveToWindow runs.
  for (const auto& subview : subviews_) subview->moveToWindow(window);
  if (window) viewDidMoveToWindow();
}

void OverlayView::setNeedsDisplay() {
  if (window_) window_->setNeedsDisplay();
}

void OverlayView::setCursor(platform::PanelCursor shape) {
  if (window_) window_->setCursor(shape);
}

// A frame at (10, 5) in a superview at (100, 50) of the window answers (110, 55).
Rect OverlayView::frameInWindow() const {
  Rect r = frame_;
  for (const OverlayView* up = superview_; up; up = up->superview_) {
    r.x += up->frame_.x;
    r.y += up->frame_.y;
  }
  return r;
}

Point OverlayView::convertFromWindow(Point point) const {
  Rect r = frameInWindow();
  return Point{point.x - r.x, point.y - r.y};
}

OverlayView* OverlayView::hitTest(Point point) {
  // A point outside the frame ends the search, even where a subview reaches beyond it.
  if (hidden_ || !contains(frame_, point)) return nullptr;
  Point local{point.x - frame_.x, point.y - frame_.y};
  // The last added subview lies on top, so it is asked first.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    if (OverlayView* hit = (*it)->hitTest(local)) return hit;
  }
  return this;
}

}  // namespace muvra
