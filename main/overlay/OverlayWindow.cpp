/*
 * Puts a panel over a screen and links it to a tree of views. Screen rectangles are turned from
 * y-down desktop space into y-up global space, and pointer positions are turned the same way
 * inside the panel. Events then go down the tree: a press picks its view by hit test and that view
 * keeps the drag and release, while moves are compared with the views that last held the pointer.
 * Painting walks the same tree from parent to child. Views are held weakly between events, because
 * a handler may end the whole run.
 */
#include "overlay/OverlayWindow.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "overlay/OverlayView.hpp"
#include "overlay/SelectionView.hpp"
#include "overlay/ViewGeometry.hpp"

namespace muvra {

using platform::PanelEvent;
using platform::Point;
using platform::Rect;

namespace {

// Turns a y-down rectangle into y-up space or back, since applying it twice gives the start. With
// h 900, a rectangle at y 100 and 300 high lands at y 500.
Rect flipped(const Rect& r, double h) { return Rect{r.x, h - (r.y + r.height), r.width, r.height}; }

double sharedArea(const Rect& a, const Rect& b) {
  double w = std::min(maxX(a), maxX(b)) - std::max(a.x, b.x);
  double h = std::min(maxY(a), maxY(b)) - std::max(a.y, b.y);
  // Both sides must be positive before multiplying: two rectangles apart on both axes give two
  // negative lengths, whose product would look like a real overlap.
  return w > 0 && h > 0 ? w * h : 0;
}

// A view counts as visible when neither it nor an ancestor is hidden, so the walk goes up to the
// root.
bool visibleInTree(const OverlayView& view) {
  for (const OverlayView* v = &view; v; v = v->superview()) {
    if (v->isHidden()) return false;
  }
  return true;
}

// Lists parents before their children. The recursion also enters hidden views, but visibleInTree()
// keeps everything below them out of the list.
void collectTracking(OverlayView& view, std::vector<std::shared_ptr<OverlayView>>& out) {
  for (const auto& sub : view.subviews()) {
    if (sub->tracksMouse() && visibleInTree(*sub)) out.push_back(sub);
    collectTracking(*sub, out);
  }
}

}  // namespace

std::vector<OverlayScreen> overlayScreens(const std::vector<platform::OverlayScreenInfo>& screens) {
  std::vector<OverlayScreen> list;
  // The first screen's height is the flip line for all screens, so a 1080 high screen at y 0
  // beside a 900 high first one gets y -180. The original frame is kept for placing the panel.
  double h = screens.empty() ? 0 : screens.front().frame.height;
  for (const auto& s : screens) {
    list.push_back(
        OverlayScreen{s.displayId, flipped(s.frame, h), flipped(s.visibleFrame, h), s.scale, s.frame});
  }
  return list;
}

uint32_t displayID(const OverlayScreen& screen) { return screen.displayId; }

Rect defaultArea(platform::Size size) {
  double w = rnd(size.width * 0.5);
  double h = rnd(w * 9 * 0.0625);
  // The height limit matters on very wide screens. For 3440 by 1080, half the width would need a
  // height near 968, above the limit of 648, so the box becomes 1152 by 648. For 1440 by 900 the
  // first result, 720 by 405, stands.
  double c = 0.6 * size.height;
  if (h > c) {
    h = rnd(c);
    w = rnd(16 * h / 9);
  }
  // Centred, with the top-left corner rounded down like every other placement of the overlay (whole
  // points, towards the origin), so an odd margin puts its extra point after the box on both axes.
  return Rect{std::floor((size.width - w) * 0.5), std::floor((size.height - h) * 0.5), w, h};
}

std::optional<uint32_t> displayID(const Rect& rect, const std::vector<OverlayScreen>& screens) {
  Point centre{midX(rect), midY(rect)};
  for (const auto& screen : screens) {
    if (contains(screen.frame, centre)) return displayID(screen);
  }
  if (screens.empty()) return std::nullopt;
  const OverlayScreen* best = &screens.front();
  // Reached when the centre lies on no screen. The comparison below is strict, so the earlier
  // screen wins a tie, and the first one is the answer when the rectangle touches none.
  double bestArea = sharedArea(best->frame, rect);
  for (size_t i = 1; i < screens.size(); ++i) {
    double area = sharedArea(screens[i].frame, rect);
    if (area > bestArea) {
      best = &screens[i];
      bestArea = area;
    }
  }
  return displayID(*best);
}

OverlayWindow::OverlayWindow(std::shared_ptr<OverlayContext> context, const OverlayScreen& screen,
                             std::shared_ptr<SelectionView> view)
    : context_(std::move(context)), screen_(screen), view_(std::move(view)) {
  if (!context_->desktop) throw std::runtime_error("no desktop to show the selection on");
  // The panel must exist before the pointer is asked for below, because that question goes through
  // panel_.
  panel_ = context_->desktop->openPanel(screen_.quartzFrame, "muvra selection", *this);
  view_->moveToWindow(this);
  // A pointer already over the panel has entered it.
  if (contains(view_->bounds(), mouseLocationOutsideOfEventStream())) inside_.push_back(view_);
}

OverlayWindow::~OverlayWindow() {
  // The fade's callback holds a plain pointer to this window, so it has to be cancelled before the
  // window goes. The view is shared and may live longer, so it is detached too.
  context_->animator.cancel(this, 0);
  view_->moveToWindow(nullptr);
}

void OverlayWindow::orderFrontRegardless() { panel_->orderFront(); }

void OverlayWindow::orderOut() { panel_->orderOut(); }

void OverlayWindow::setAlphaValue(double alpha) {
  // Remembered here because fadeAlpha() starts from this value.
  alpha_ = alpha;
  panel_->setAlpha(alpha);
}

void OverlayWindow::fadeAlpha(double alpha, double duration, TimingCurve curve) {
  double from = alpha_;
  context_->animator.run(this, 0, duration, curve, [this, from, alpha](double k) {
    // The last step sets the requested alpha itself, so rounding cannot leave the panel slightly
    // off it.
    setAlphaValue(k >= 1 ? alpha : from + (alpha - from) * k);
  });
}

void OverlayWindow::setNeedsDisplay() { panel_->setNeedsDisplay(); }

void OverlayWindow::displayNow() { panel_->displayNow(); }

void OverlayWindow::setCursor(platform::PanelCursor shape) { panel_->setCursor(shape); }

Point OverlayWindow::mouseLocationOutsideOfEventStream() const {
  Point p = panel_->mouseLocation();
  return Point{p.x, screen_.frame.height - p.y};
}

void OverlayWindow::drawPanel(platform::draw::Painter& painter) { drawTree(*view_, painter); }

// Paints the view, then its subviews in order, so later ones lie on top. Hidden or fully faded
// subviews are skipped with everything below them.
void OverlayWindow::drawTree(OverlayView& view, platform::draw::Painter& painter) {
  view.draw(painter);
  for (const auto& sub : view.subviews()) {
    double alpha = sub->presentedAlpha();
    if (sub->isHidden() || alpha <= 0) continue;
    Rect f = sub->presentedFrame();
    Rect local{0, 0, f.width, f.height};
    painter.save();
    // Moves the origin to the subview's corner, so it draws in its own coordinates. The save and
    // restore pair keeps this from reaching its siblings.
    painter.translate(f.x, f.y);
    if (alpha < 1) {
      // A layer fades the subview and its children as one picture; fading them separately would
      // let overlapping parts show through each other.
      painter.setAlpha(alpha);
      painter.beginTransparencyLayer(local);
    } else {
      painter.clip(local);
    }
    drawTree(*sub, painter);
    if (alpha < 1) painter.endTransparencyLayer();
    painter.restore();
  }
}

// The pointer left the panel: every view that may take it to be inside hears it leave, the content
// view always.
void OverlayWindow::forgetTracking() {
  // The list is taken out before the handlers run, so the loop works on its own copy. The exit
  // carries the origin, not a real pointer position.
  auto inside = std::move(inside_);
  inside_.clear();
  bool root = false;
  for (const auto& weak : inside) {
    auto view = weak.lock();
    if (!view) continue;
    root = root || view == view_;
    view->mouseExited(Point{});
  }
  if (!root) view_->mouseExited(Point{});
}

void OverlayWindow::track(Point p, bool moved) {
  std::vector<std::shared_ptr<OverlayView>> tracking;
  if (view_->tracksMouse() && !view_->isHidden()) tracking.push_back(view_);
  collectTracking(*view_, tracking);

  auto wasInside = [&](const OverlayView* v) {
    // An expired entry locks to null and so matches no live view.
    return std::any_of(inside_.begin(), inside_.end(), [&](const auto& w) { return w.lock().get() == v; });
  };
  std::vector<std::shared_ptr<OverlayView>> now;
  for (const auto& v : tracking) {
    if (contains(v->frameInWindow(), p)) now.push_back(v);
  }
  // Leaving first, then entering, then moving.
  for (const auto& weak : std::vector<std::weak_ptr<OverlayView>>(inside_)) {
    auto v = weak.lock();
    if (v && std::find(now.begin(), now.end(), v) == now.end()) v->mouseExited(v->convertFromWindow(p));
  }
  // Has to be worked out before inside_ is replaced below, since wasInside() reads the old list.
  std::vector<std::shared_ptr<OverlayView>> entered;
  for (const auto& v : now) {
    if (!wasInside(v.get())) entered.push_back(v);
  }
  inside_.assign(now.begin(), now.end());
  for (const auto& v : entered) v->mouseEntered(v->convertFromWindow(p));
  if (moved) {
    for (const auto& v : now) {
      // A view that has just been entered gets no move for the same event.
      if (std::find(entered.begin(), entered.end(), v) == entered.end())
        v->mouseMoved(v->convertFromWindow(p));
    }
  }
}

void OverlayWindow::panelEvent(const PanelEvent& event) {
  // Keeps the views alive while they handle the event, whatever the handlers end.
  auto root = view_;
  Point p{event.location.x, screen_.frame.height - event.location.y};
  switch (event.type) {
    case PanelEvent::Type::mouseMoved:
    case PanelEvent::Type::mouseEntered:
      track(p, true);
      break;
    case PanelEvent::Type::mouseExited:
      forgetTracking();
      break;
    case PanelEvent::Type::mouseDown: {
      OverlayView* hit = root->hitTest(p);
      if (!hit) break;
      // Holds the view through its own handler. mouseDownView_ is weak, so a view that goes away
      // during the press simply stops getting drags.
      auto target = hit->shared_from_this();
      mouseDownView_ = target;
      target->mouseDown(target->convertFromWindow(p), event.clickCount);
      break;
    }
    case PanelEvent::Type::mouseDragged:
      // Drags go to the pressed view even when the pointer has left it, so its coordinates may lie
      // outside its bounds.
      if (auto target = mouseDownView_.lock()) target->mouseDragged(target->convertFromWindow(p));
      break;
    case PanelEvent::Type::mouseUp:
      if (auto target = mouseDownView_.lock()) {
        // Cleared before the handler runs, so the press is already over whatever the handler does.
        mouseDownView_.reset();
        target->mouseUp(target->convertFromWindow(p));
      }
      break;
    case PanelEvent::Type::rightMouseDown: {
      OverlayView* hit = root->hitTest(p);
      if (hit) hit->shared_from_this()->rightMouseDown(hit->convertFromWindow(p));
      break;
    }
  }
}

}  // namespace muvra
