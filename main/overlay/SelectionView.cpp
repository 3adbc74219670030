/*
 * Handles the pointer on one screen and keeps the state of its selection. In display mode a press
 * answers at once; in window mode hovering finds a candidate, a click reports it through onPick_,
 * and the pick comes back through show(). In area mode a press chooses between drawing, moving and
 * resizing, drags rebuild the area, and the release settles it and brings the confirm bar back.
 * Coordinates are the view's own with y up, while areas enter and leave with y down. Slides and
 * fades share one timer that stops when they are done.
 */
#include "overlay/SelectionView.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "overlay/AreaPaint.hpp"
#include "overlay/CapturePaint.hpp"

namespace muvra {

using platform::PanelCursor;
using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

constexpr double frameSeconds = 1.0 / 60;
// How far from a corner or an edge, in points, a press still grabs it.
constexpr double handleCorner = 14;
constexpr double handleEdge = 7;

// A corner belongs to one horizontal and one vertical set, so resizing by it moves two edges; a
// side belongs to a single set and moves one.
bool inRightSet(SelectionView::Handle h) {
  using H = SelectionView::Handle;
  return h == H::e || h == H::ne || h == H::se;
}
bool inLeftSet(SelectionView::Handle h) {
  using H = SelectionView::Handle;
  return h == H::w || h == H::nw || h == H::sw;
}
bool inTopSet(SelectionView::Handle h) {
  using H = SelectionView::Handle;
  return h == H::n || h == H::ne || h == H::nw;
}
bool inBottomSet(SelectionView::Handle h) {
  using H = SelectionView::Handle;
  return h == H::s || h == H::se || h == H::sw;
}

}  // namespace

SelectionView::SelectionView(std::shared_ptr<OverlayContext> context, const OverlayScreen& screen,
                             std::string mode, std::string action, std::vector<WindowList::Entry> windows,
                             PickHandler onPick, DoneHandler onDone)
    : OverlayView(std::move(context)),
      screen_(screen),
      displayID_(muvra::displayID(screen)),
      mode_(std::move(mode)),
      action_(std::move(action)),
      windows_(std::move(windows)),
      onPick_(std::move(onPick)),
      onDone_(std::move(onDone)) {
  // The view fills its panel, so its origin is the screen's corner and not the global one.
  setFrame(Rect{0, 0, screen.frame.width, screen.frame.height});
}

// Cannot be used in the constructor, where no shared_ptr owns the view yet and shared_from_this()
// would throw.
std::weak_ptr<SelectionView> SelectionView::weakSelf() {
  return std::static_pointer_cast<SelectionView>(shared_from_this());
}

Rect SelectionView::local(const Rect& global) const {
  return Rect{global.x - screen_.frame.x, global.y - screen_.frame.y, global.width, global.height};
}

Rect SelectionView::visibleFrame() const { return local(screen_.visibleFrame); }

// Created on first use and kept. Its callbacks hold the view weakly, because the view owns the bar
// and a strong pointer would keep both alive for good.
ConfirmBar& SelectionView::confirmBar() {
  if (!confirmBar_) {
    auto weak = weakSelf();
    confirmBar_ = std::make_shared<ConfirmBar>(
        sharedContext(), action_,
        [weak] {
          auto self = weak.lock();
          if (!self) return;
          // The area is looked up when the button is pressed, so the answer is the current one,
          // and nothing happens if it is too small.
          if (auto target = self->currentTarget()) self->onDone_(target);
        },
        [weak] {
          if (auto self = weak.lock()) self->onDone_(std::nullopt);
        });
    addSubview(confirmBar_);
  }
  return *confirmBar_;
}

WindowConfirm& SelectionView::windowConfirm() {
  if (!windowConfirm_) {
    auto weak = weakSelf();
    windowConfirm_ = std::make_shared<WindowConfirm>(
        sharedContext(), action_,
        [weak] {
          auto self = weak.lock();
          // The pick may have been cleared since the button was made, so it is checked at the
          // press.
          if (!self || !self->pickedID_) return;
          self->onDone_(CaptureTarget{"window", std::nullopt, *self->pickedID_, std::nullopt});
        },
        [weak] {
          if (auto self = weak.lock()) self->onDone_(std::nullopt);
        });
    addSubview(windowConfirm_);
  }
  return *windowConfirm_;
}

WindowHint& SelectionView::windowHint() {
  if (!windowHint_) {
    windowHint_ = std::make_shared<WindowHint>(sharedContext());
    addSubview(windowHint_);
  }
  return *windowHint_;
}

void SelectionView::setArea(const Rect& r) {
  // Takes a rectangle measured from the top-left and stores it with y up. In a view 900 high, y
  // 100 with height 300 is stored at y 500.
  area_ = Rect{r.x, height() - (r.y + r.height), r.width, r.height};
  if (mode_ == "area") updateConfirmBar();
  setNeedsDisplay();
}

std::optional<CaptureTarget> SelectionView::currentTarget() const {
  // This one test decides whether the area can be answered, for the confirm bar, Enter and a
  // double click alike.
  if (mode_ != "area" || !area_ || area_->width < minimumArea || area_->height < minimumArea)
    return std::nullopt;
  const Rect& a = *area_;
  // Undoes the flip of setArea(): 900 - (500 + 300) gives y 100 again. Rounding here keeps the
  // answer in whole points whatever the drag left behind.
  return CaptureTarget{"area", displayID_, std::nullopt,
                       CaptureTarget::Rect{rnd(a.x), rnd(height() - maxY(a)), rnd(a.width), rnd(a.height)}};
}

std::optional<SelectionView::Handle> SelectionView::handle(Point p, const Rect& r) {
  bool nearL = std::abs(p.x - r.x) <= handleCorner;
  bool nearR = std::abs(p.x - maxX(r)) <= handleCorner;
  // Corners are tested before edges, since their reach overlaps. With y up, maxY is the top, so it
  // gives the north handles. On a very narrow area a point can be near both sides, and the left
  // one wins.
  if ((nearL || nearR) && std::abs(p.y - maxY(r)) <= handleCorner) return nearL ? Handle::nw : Handle::ne;
  if ((nearL || nearR) && std::abs(p.y - r.y) <= handleCorner) return nearL ? Handle::sw : Handle::se;
  // The band runs along the whole side and 7 points past its ends. With a left edge at x 100, a
  // point at x 106 halfway up grabs it, while one at x 110 does not.
  if (r.y - handleEdge <= p.y && p.y <= maxY(r) + handleEdge) {
    if (std::abs(p.x - r.x) <= handleEdge) return Handle::w;
    if (std::abs(p.x - maxX(r)) <= handleEdge) return Handle::e;
  }
  if (r.x - handleEdge <= p.x && p.x <= maxX(r) + handleEdge) {
    if (std::abs(p.y - maxY(r)) <= handleEdge) return Handle::n;
    if (std::abs(p.y - r.y) <= handleEdge) return Handle::s;
  }
  return std::nullopt;
}

Rect SelectionView::defaultFrame(Size size, double margin) const {
  Rect vis = visibleFrame();
  // The size includes a margin around the visible part. Taking it off here puts the visible bottom
  // 48 points above the usable frame.
  return integral(Rect{(width() - size.width) * 0.5, vis.y + 48 - margin, size.width, size.height});
}

Rect SelectionView::confirmBarFrame(Size size) const {
  const double m = ConfirmBar::margin;
  Rect def = defaultFrame(size, m);
  if (!area_) return def;
  const Rect& a = *area_;
  // Works on the visible bar without its margin; the margin is added back on return.
  Rect bar = insetBy(def, m, m);
  // The default place is kept as long as the bar stays 16 points clear of the area.
  if (!intersects(bar, insetBy(a, -16, -16))) return def;
  Rect vis = insetBy(visibleFrame(), 12, 12);
  double y;
  double below = a.y - 16 - bar.height;
  // Tries below the area, then above, then inside its lower edge. With a 40 high bar and the
  // lowest allowed y at 12, an area starting at y 80 puts the bar at 24, while one starting at y
  // 60 would need 4, so above is tried.
  if (below >= vis.y) {
    y = below;
  } else if (double above = maxY(a) + 16; above + bar.height <= maxY(vis)) {
    y = above;
  } else {
    y = std::max(a.y, vis.y) + 16;
  }
  // Centred on the area, then pushed back inside the usable frame when the area is close to a
  // side.
  double x = std::min(maxX(vis) - bar.width, std::max(vis.x, midX(a) - bar.width / 2));
  return insetBy(integral(Rect{x, y, bar.width, bar.height}), -m, -m);
}

void SelectionView::updateConfirmBar() {
  ConfirmBar& bar = confirmBar();
  // The bar is shown even without a usable area, so that it can still cancel; only confirming is
  // turned off.
  bar.setCanConfirm(currentTarget().has_value());
  bar.setFrame(confirmBarFrame(bar.intrinsicContentSize()));
  bar.setShown(true);
}

void SelectionView::updateCursor(Point p) {
  // The bar is tested first because it can lie over the area or its handles. With no area, the
  // cursor is left as it was.
  if (confirmBar_ && !confirmBar_->isHidden() && contains(confirmBar_->frame(), p)) {
    setCursor(PanelCursor::arrow);
    return;
  }
  if (!area_) return;
  if (auto h = handle(p, *area_)) {
    switch (*h) {
      case Handle::e:
      case Handle::w:
        setCursor(PanelCursor::resizeLeftRight);
        break;
      case Handle::n:
      case Handle::s:
        setCursor(PanelCursor::resizeUpDown);
        break;
      case Handle::ne:
      case Handle::sw:
        setCursor(AreaPaint::diagonalResizeCursor(true));
        break;
      case Handle::nw:
      case Handle::se:
        setCursor(AreaPaint::diagonalResizeCursor(false));
        break;
    }
    return;
  }
  setCursor(contains(*area_, p) ? PanelCursor::openHand : PanelCursor::crosshair);
}

void SelectionView::hoverAt(Point p) {
  if (mode_ == "display") {
    // Only the screen under the pointer lights up, also when the panels first appear.
    if (contains(bounds(), p)) {
      hover_ = bounds();
    } else {
      hover_.reset();
    }
    setNeedsDisplay();
    return;
  }
  if (mode_ == "window") {
    // Over the visible confirm control no window counts as hovered, so windows behind it do not
    // light up.
    if (windowConfirm_ && windowConfirm_->shown() && contains(windowConfirm_->frame(), p)) {
      hoveredWindow_.reset();
      hover_.reset();
      setCursor(PanelCursor::arrow);
      setNeedsDisplay();
      return;
    }
    setCursor(PanelCursor::crosshair);
    // Candidate frames are in global space, so the point is moved there for the test and the
    // matching frame is moved back for the highlight.
    Point g{p.x + screen_.frame.x, p.y + screen_.frame.y};
    hoveredWindow_.reset();
    hover_.reset();
    // The first entry that holds the point wins, so the order of the list decides between
    // overlapping windows.
    for (const auto& entry : windows_) {
      if (contains(entry.frame, g)) {
        hoveredWindow_ = entry.id;
        hover_ = local(entry.frame);
        break;
      }
    }
    setNeedsDisplay();
    return;
  }
  // Nothing drawn here follows the pointer: only the cursor changes.
  updateCursor(p);
}

void SelectionView::mouseMoved(Point p) { hoverAt(p); }

void SelectionView::mouseEntered(Point p) {
  // The panel that the pointer is over already has the keyboard: the desktop grabbed it for the run.
  hoverAt(p);
}

void SelectionView::mouseExited(Point) {
  if (mode_ == "area") return;
  hover_.reset();
  setNeedsDisplay();
}

Point SelectionView::clampedGridPoint(Point q) const {
  // Rounds first, then limits to the view, so in a view 1440 wide an x of 1452.3 becomes 1440.
  return Point{std::min(width(), std::max(rnd(q.x), 0.0)), std::min(height(), std::max(rnd(q.y), 0.0))};
}

void SelectionView::mouseDown(Point p, int clickCount) {
  if (mode_ == "display") {
    onDone_(CaptureTarget{"display", displayID_, std::nullopt, std::nullopt});
    return;
  }
  if (mode_ == "window") {
    // The first click of a pair picks the window and the second confirms it. The double click must
    // be on the picked window; otherwise it is just another pick, and one on empty space clears
    // the pick.
    if (clickCount == 2 && hoveredWindow_ && pickedID_ && *hoveredWindow_ == *pickedID_) {
      onDone_(CaptureTarget{"window", std::nullopt, *hoveredWindow_, std::nullopt});
    } else {
      onPick_(hoveredWindow_);
    }
    return;
  }
  // Works inside the area, where the first click moved nothing. Outside it, the first click
  // replaced the area with an empty one that its release dropped, so there is no target and a new
  // drawing starts.
  if (clickCount == 2) {
    if (auto target = currentTarget()) {
      onDone_(target);
      return;
    }
  }
  dragStart_ = p;
  // Out of the way during the drag; mouseUp() places it again for the new area.
  confirmBar().setShown(false);
  if (area_) {
    // Handles come before the inside test, because their reach extends into the area and would
    // otherwise start a move.
    if (auto h = handle(p, *area_)) {
      dragMode_ = DragMode{DragKind::resize, *h};
      areaAtDragStart_ = *area_;
      setGridVisible(true);
      return;
    }
    if (contains(*area_, p)) {
      dragMode_ = DragMode{DragKind::move};
      areaAtDragStart_ = *area_;
      setCursor(PanelCursor::closedHand);
      setGridVisible(true);
      return;
    }
  }
  dragMode_ = DragMode{DragKind::draw};
  Point c = clampedGridPoint(p);
  // Starts empty, so a press without a drag leaves an area that mouseUp() discards.
  area_ = Rect{c.x, c.y, 0, 0};
  setGridVisible(true);
}

void SelectionView::mouseDragged(Point p) {
  if (mode_ != "area" || !dragStart_) return;
  const Point s = *dragStart_;
  const Point m = clampedGridPoint(p);
  const Point d{m.x - s.x, m.y - s.y};
  const double W = width();
  const double H = height();
  switch (dragMode_.kind) {
    case DragKind::none:
      break;
    case DragKind::draw:
      // The smaller coordinate becomes the origin, so drawing works in every direction. From 300,
      // 200 to 100, 260 gives x 100, y 200, width 200 and height 60.
      area_ = Rect{std::min(m.x, s.x), std::min(m.y, s.y), std::abs(m.x - s.x), std::abs(m.y - s.y)};
      break;
    case DragKind::move: {
      // Starts from the area as it was at the press, not from the last drag, so limiting at an
      // edge does not add up and the area follows the pointer back.
      Rect r = areaAtDragStart_;
      r.x += d.x;
      r.y += d.y;
      // The size is kept and the position limited: an area 400 wide in a view 1440 wide stops at x
      // 1040.
      area_ = Rect{std::min(W - r.width, std::max(r.x, 0.0)), std::min(H - r.height, std::max(r.y, 0.0)),
                   r.width, r.height};
      break;
    }
    case DragKind::resize: {
      const Rect& a = areaAtDragStart_;
      double minX = a.x;
      double maxX_ = maxX(a);
      double minY = a.y;
      double maxY_ = maxY(a);
      Handle h = dragMode_.handle;
      if (inRightSet(h)) {
        // The opposite edge stays put and the dragged one stops minimumArea away from it, so the
        // area cannot shrink further or turn over.
        maxX_ = std::max(maxX_ + d.x, minX + minimumArea);
      } else if (inLeftSet(h)) {
        minX = std::min(maxX_ - minimumArea, minX + d.x);
      }
      if (inTopSet(h)) {
        maxY_ = std::max(maxY_ + d.y, minY + minimumArea);
      } else if (inBottomSet(h)) {
        minY = std::min(maxY_ - minimumArea, minY + d.y);
      }
      // Limits the edges, not the position, so pulling past the screen's side does not shift the
      // fixed edge.
      Point o{std::max(minX, 0.0), std::max(minY, 0.0)};
      Point f{std::min(maxX_, W), std::min(maxY_, H)};
      area_ = Rect{o.x, o.y, f.x - o.x, f.y - o.y};
      break;
    }
  }
  setNeedsDisplay();
}

void SelectionView::mouseUp(Point p) {
  if (mode_ != "area") return;
  dragStart_.reset();
  dragMode_ = DragMode{};
  // A stray click or a tiny drawing leaves no area. This comes before updateConfirmBar(), which
  // then turns confirming off.
  if (area_ && (area_->width < minimumArea || area_->height < minimumArea)) area_.reset();
  setGridVisible(false);
  updateConfirmBar();
  updateCursor(p);
  setNeedsDisplay();
}

void SelectionView::rightMouseDown(Point) { onDone_(std::nullopt); }

void SelectionView::show(const std::optional<WindowList::Entry>& e, bool controls) {
  // Kept even when the window is not on this screen, unlike picked_, which is set just where its
  // frame overlaps the view.
  pickedID_ = e ? std::optional<uint32_t>(e->id) : std::nullopt;
  windowHint().setShown(!e);
  std::optional<Rect> frameHere;
  if (e && intersects(local(e->frame), bounds())) frameHere = local(e->frame);
  picked_ = frameHere ? e : std::nullopt;
  double now = context().now();
  if (!frameHere) {
    shownFrame_.reset();
    slide_.reset();
    fadeStart_.reset();
    appear_ = 0;
  } else {
    // A pick that follows another on this screen slides from the frame now on display, even
    // halfway through an earlier slide. The first pick here has nothing to slide from and fades in
    // instead.
    if (shownFrame_ && pickedFrame_ && *shownFrame_ != *frameHere) {
      slide_ = Slide{*shownFrame_, now};
    } else if (!pickedFrame_) {
      shownFrame_ = frameHere;
      appear_ = 0;
      fadeStart_ = now;
    }
    startLink();
  }
  // Stored after the choice above, which needs the previous frame.
  pickedFrame_ = frameHere;
  controlsHere_ = frameHere.has_value() && controls;
  if (controlsHere_) {
    WindowConfirm& button = windowConfirm();
    button.show(WindowConfirm::placement(button.intrinsicContentSize(), *frameHere, visibleFrame()));
  } else {
    windowConfirm().hide();
  }
  setNeedsDisplay();
}

void SelectionView::viewDidMoveToWindow() {
  // The pointer may already be over the panel without sending a move, so hovering starts from
  // where it is.
  hoverAt(window()->mouseLocationOutsideOfEventStream());
  if (mode_ == "area") {
    updateConfirmBar();
  } else if (mode_ == "window") {
    WindowHint& hint = windowHint();
    hint.setFrame(defaultFrame(hint.intrinsicContentSize(), windowHintMargin));
    hint.setShown(true);
  }
}

void SelectionView::startLink() {
  // A nonzero link_ means the timer is running, so slides and fades that overlap share it.
  if (link_) return;
  link_ = context().timers.add(frameSeconds, true, [weak = weakSelf()] {
    if (auto self = weak.lock()) self->step();
  });
}

void SelectionView::setGridVisible(bool visible) {
  double target = visible ? 1 : 0;
  // Does nothing when the grid is already there or on its way. A reversal starts from the current
  // alpha, so a fade in caught at 0.6 goes down from 0.6 without a jump.
  if ((!gridFade_ && gridAlpha_ == target) || (gridFade_ && gridFade_->to == target)) return;
  gridFade_ = GridFade{gridAlpha_, target, context().now()};
  startLink();
}

void SelectionView::step() {
  // Fast at first, then slowing: half the time gives 1 - 0.5 cubed, or 0.875 of the way. Limiting
  // u to 1 stops a late tick from overshooting.
  auto ease = [](double u) { return 1 - std::pow(1 - std::min(u, 1.0), 3); };
  double now = context().now();
  bool busy = false;
  if (slide_ && pickedFrame_) {
    double u = (now - slide_->start) / slideSeconds;
    double k = ease(u);
    const Rect& to = *pickedFrame_;
    shownFrame_ = interpolate(slide_->from, to, k);
    busy = true;
    if (u >= 1) {
      // The last step lands on the target itself, not on what the arithmetic makes of it.
      shownFrame_ = to;
      slide_.reset();
      busy = false;
    }
  }
  if (fadeStart_) {
    double u = (now - *fadeStart_) / fadeInSeconds;
    appear_ = ease(u);
    if (u < 1) {
      busy = true;
    } else {
      fadeStart_.reset();
    }
  }
  if (gridFade_) {
    double u = (now - gridFade_->start) / gridFadeSeconds;
    if (u < 1) {
      gridAlpha_ = gridFade_->from + (gridFade_->to - gridFade_->from) * ease(u);
      setNeedsDisplay();
      // The grid is still fading, so the timer is left running whatever the state of the other
      // two.
      return;
    }
    gridAlpha_ = gridFade_->to;
    gridFade_.reset();
  }
  setNeedsDisplay();
  if (busy) return;
  context().timers.cancel(link_);
  // Zero lets startLink() set a new timer for the next animation.
  link_ = 0;
}

}  // namespace muvra
