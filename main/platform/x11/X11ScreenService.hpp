#pragma once

#include <optional>
#include <string>

#include "platform/ScreenService.hpp"
#include "platform/x11/SharedDisplay.hpp"

namespace muvra::platform::x11 {

// The screen-capture service on X11: RandR monitors are the displays, the window manager's client
// windows the windows. shareableContent() opens a connection of its own on the calling thread and
// closes it; the small questions share one connection.
class X11ScreenService : public ScreenService {
 public:
  // The display to use; "" means $DISPLAY.
  explicit X11ScreenService(std::string displayName = "");

  bool canConnect() override;
  ShareableContent shareableContent() override;
  std::vector<ScreenInfo> screens() override;
  std::optional<Rect> windowBounds(uint32_t windowId) override;

 private:
  std::string displayName_;
  SharedDisplay shared_;
};

}  // namespace muvra::platform::x11
