#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "overlay/OverlayContext.hpp"
#include "platform/Geometry.hpp"
#include "platform/OverlayDesktop.hpp"

namespace muvra {

class OverlayView;
class SelectionView;

// One screen in the Cocoa global space (points, origin at the bottom-left of the first screen, y up).
struct OverlayScreen {
  uint32_t displayId = 0;  // 0 when the screen has none
  platform::Rect frame;
  platform::Rect visibleFrame;
  double scale = 1;
  platform::Rect quartzFrame;  // the frame in the Quartz space, where panels are placed
};

// The desktop's screens in order, flipped with the first one's height.
std::vector<OverlayScreen> overlayScreens(const std::vector<platform::OverlayScreenInfo>& screens);

// A screen's display id, 0 when it has none.
uint32_t displayID(const OverlayScreen& screen);
// The default starting area inside a box of `size`: half its width at 16:9, at most 0.6 of its height,
// centred.
platform::Rect defaultArea(platform::Size size);
// The display of the screen that holds the centre of `rect` (Cocoa global), else of the screen that
// shares the most area with it; nothing when there are no screens.
std::optional<uint32_t> displayID(const platform::Rect& rect, const std::vector<OverlayScreen>& screens);

// The borderless, transparent panel over one screen that floats above everything and takes the
// pointer, with a SelectionView as its content. It turns the desktop's pointer events into the views'
// (the view under a press gets the drags and the release; views that track the mouse hear it move,
// enter and leave) and paints the views, subviews on top, each with its presented alpha. Main loop
// thread only.
class OverlayWindow final : public platform::PanelClient {
 public:
  // A hidden panel over the screen with the view as its content (Part of the run: order it front and
  // fade it in). Throws std::runtime_error when the desktop cannot make one.
  OverlayWindow(std::shared_ptr<OverlayContext> context, const OverlayScreen& screen,
                std::shared_ptr<SelectionView> view);
  ~OverlayWindow();
  OverlayWindow(const OverlayWindow&) = delete;
  OverlayWindow& operator=(const OverlayWindow&) = delete;

  SelectionView& selectionView() const { return *view_; }
  const OverlayScreen& screen() const { return screen_; }
  // Cocoa global space.
  const platform::Rect& frame() const { return screen_.frame; }

  void orderFrontRegardless();
  void orderOut();
  void setAlphaValue(double alpha);
  // Fades the panel's alpha to `alpha`.
  void fadeAlpha(double alpha, double duration, TimingCurve curve);
  double alphaValue() const { return alpha_; }

  void setNeedsDisplay();
  void displayNow();
  void setCursor(platform::PanelCursor shape);
  // Where the pointer is, in the window's coordinates (y up).
  platform::Point mouseLocationOutsideOfEventStream() const;

  void drawPanel(platform::draw::Painter& painter) override;
  void panelEvent(const platform::PanelEvent& event) override;

 private:
  void drawTree(OverlayView& view, platform::draw::Painter& painter);
  void track(platform::Point point, bool moved);
  void forgetTracking();

  std::shared_ptr<OverlayContext> context_;
  OverlayScreen screen_;
  std::shared_ptr<SelectionView> view_;
  std::unique_ptr<platform::OverlayPanel> panel_;
  double alpha_ = 1;
  std::weak_ptr<OverlayView> mouseDownView_;
  std::vector<std::weak_ptr<OverlayView>> inside_;
};

}  // namespace muvra
