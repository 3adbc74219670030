#pragma once

#include <string>

#include "platform/ScreenService.hpp"

namespace muvra::platform::x11 {

// The screen-capture service on X11: RandR monitors are the displays, the window manager's client
// windows the windows. Each call opens a connection of its own on the calling thread and closes it.
class X11ScreenService : public ScreenService {
 public:
  // The display to use; "" means $DISPLAY.
  explicit X11ScreenService(std::string displayName = "");

  bool canConnect() override;
  ShareableContent shareableContent() override;

 private:
  std::string displayName_;
};

}  // namespace muvra::platform::x11
