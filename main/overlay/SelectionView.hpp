#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/CaptureTarget.hpp"
#include "overlay/ConfirmBar.hpp"
#include "overlay/OverlayView.hpp"
#include "overlay/OverlayWindow.hpp"
#include "overlay/WindowConfirm.hpp"
#include "overlay/WindowList.hpp"
#include "platform/image/Image.hpp"

namespace muvra {

// The content of one overlay panel, covering its whole screen: in window mode it highlights the window
// under the pointer and lets the user pick and confirm one; in area mode the user draws a rectangle and
// moves and resizes it by eight handles, with a floating confirm bar; in display mode a click picks
// the whole display. Any other mode draws like display mode and never yields a target. It reports to
// the run through `onPick` (a window number, or nothing) and `onDone` (a target, or nothing).
//
// Coordinates are points with the origin at the bottom-left of the screen, y up. Main loop thread only.
class SelectionView final : public OverlayView {
 public:
  enum class Handle { n, s, e, w, ne, nw, se, sw };
  enum class DragKind { none, resize, draw, move };
  struct DragMode {
    DragKind kind = DragKind::none;
    Handle handle = Handle::n;  // of a resize
  };

  using PickHandler = std::function<void(std::optional<uint32_t> windowId)>;
  using DoneHandler = std::function<void(std::optional<CaptureTarget> target)>;

  static constexpr double slideSeconds = 0.24;
  static constexpr double fadeInSeconds = 0.18;
  static constexpr double gridFadeSeconds = 0.16;
  static constexpr double minimumArea = 8;

  SelectionView(std::shared_ptr<OverlayContext> context, const OverlayScreen& screen, std::string mode,
                std::string action, std::vector<WindowList::Entry> windows, PickHandler onPick,
                DoneHandler onDone);

  // The run's starting area: points local to the display, origin top-left.
  void setArea(const platform::Rect& topLeft);
  // Applies a pick of the whole run (or none); `controls` puts the window's confirm button here.
  void show(const std::optional<WindowList::Entry>& picked, bool controls);
  // The area as a target (area mode, at least 8 × 8 points), or nothing.
  std::optional<CaptureTarget> currentTarget() const;
  uint32_t displayID() const { return displayID_; }

  // Fades the thirds grid in or out.
  void setGridVisible(bool visible);
  // The handle of `area` under a point, or nothing.
  static std::optional<Handle> handle(platform::Point point, const platform::Rect& area);
  // Where the confirm bar goes for its size (margins included).
  platform::Rect confirmBarFrame(platform::Size size) const;
  // The default spot of a control: centred across the screen, its drawn part 48 points above the
  // bottom of the visible frame.
  platform::Rect defaultFrame(platform::Size size, double margin) const;

  // What drawing and the tests read.
  const std::string& mode() const { return mode_; }
  const std::optional<platform::Rect>& area() const { return area_; }
  const std::optional<platform::Rect>& hover() const { return hover_; }
  std::optional<uint32_t> hoveredWindow() const { return hoveredWindow_; }
  std::optional<uint32_t> pickedID() const { return pickedID_; }
  const std::optional<WindowList::Entry>& picked() const { return picked_; }
  const std::optional<platform::Rect>& pickedFrame() const { return pickedFrame_; }
  const std::optional<platform::Rect>& shownFrame() const { return shownFrame_; }
  bool controlsHere() const { return controlsHere_; }
  double appear() const { return appear_; }
  double gridAlpha() const { return gridAlpha_; }
  DragMode dragMode() const { return dragMode_; }
  // Whether the animation timer runs.
  bool animating() const { return link_ != 0; }
  // The controls, made on first use.
  ConfirmBar& confirmBar();
  WindowConfirm& windowConfirm();
  WindowHint& windowHint();

  // One step of the animations, as the timer makes it.
  void step();

  void draw(platform::draw::Painter& painter) override;
  bool tracksMouse() const override { return true; }
  void mouseMoved(platform::Point p) override;
  void mouseEntered(platform::Point p) override;
  void mouseExited(platform::Point p) override;
  void mouseDown(platform::Point p, int clickCount) override;
  void mouseDragged(platform::Point p) override;
  void mouseUp(platform::Point p) override;
  void rightMouseDown(platform::Point p) override;
  void viewDidMoveToWindow() override;

 private:
  struct Slide {
    platform::Rect from;
    double start = 0;
  };
  struct GridFade {
    double from = 0;
    double to = 0;
    double start = 0;
  };

  double width() const { return bounds().width; }
  double height() const { return bounds().height; }
  platform::Rect local(const platform::Rect& global) const;
  platform::Rect visibleFrame() const;
  void hoverAt(platform::Point p);
  void updateCursor(platform::Point p);
  void updateConfirmBar();
  platform::Point clampedGridPoint(platform::Point q) const;
  void startLink();
  std::weak_ptr<SelectionView> weakSelf();

  void drawWindowMode(platform::draw::Painter& painter);
  void drawLabelTab(platform::draw::Painter& painter, const platform::Rect& r,
                    const WindowList::Entry& entry);
  void drawAreaMode(platform::draw::Painter& painter);
  void drawDisplayMode(platform::draw::Painter& painter);

  OverlayScreen screen_;
  uint32_t displayID_;
  std::string mode_;
  std::string action_;
  std::vector<WindowList::Entry> windows_;
  PickHandler onPick_;
  DoneHandler onDone_;
  std::optional<platform::Rect> hover_;
  std::optional<uint32_t> hoveredWindow_;
  std::optional<uint32_t> pickedID_;
  std::optional<WindowList::Entry> picked_;
  std::optional<platform::Rect> pickedFrame_;
  bool controlsHere_ = false;
  std::optional<platform::Rect> shownFrame_;
  std::optional<Slide> slide_;
  double appear_ = 0;
  std::optional<double> fadeStart_;
  OverlayTimers::Id link_ = 0;
  std::map<int32_t, platform::Image> icons_;
  std::set<uint32_t> iconless_;  // windows that offered no picture
  std::shared_ptr<WindowConfirm> windowConfirm_;
  std::shared_ptr<WindowHint> windowHint_;
  std::optional<platform::Rect> area_;
  std::optional<platform::Point> dragStart_;
  DragMode dragMode_;
  platform::Rect areaAtDragStart_;
  std::shared_ptr<ConfirmBar> confirmBar_;
  double gridAlpha_ = 0;
  std::optional<GridFade> gridFade_;
};

}  // namespace muvra
