#pragma once

#include <memory>
#include <string>

#include "platform/OverlayDesktop.hpp"

namespace muvra::platform::x11 {

// The overlay's desktop on X11, on one connection of its own. Panels are override-redirect windows of
// a 32-bit ARGB visual (a compositing manager blends them; without one they are opaque), painted with
// Cairo into shared memory (MIT-SHM) and put on screen whole. The keyboard is grabbed on the root
// window, so keys come here whatever has the focus; a grab that another client holds at first is tried
// again for two seconds. Double clicks are counted from the server's times: presses of the left
// button less than half a second and 4 pixels apart.
class X11OverlayDesktop final : public OverlayDesktop {
 public:
  // Connects to the display ("" means $DISPLAY). Throws std::runtime_error when no server answers.
  explicit X11OverlayDesktop(const std::string& displayName = "");
  ~X11OverlayDesktop() override;

  void start(MainLoop& loop, Handlers handlers) override;
  void stop() override;
  std::vector<OverlayScreenInfo> screens() override;
  Point mouseLocation() override;
  std::unique_ptr<OverlayPanel> openPanel(const Rect& frame, const std::string& name,
                                          PanelClient& client) override;
  std::optional<Image> windowIcon(uint32_t windowId) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace muvra::platform::x11
