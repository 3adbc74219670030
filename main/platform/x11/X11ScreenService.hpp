#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ScreenService.hpp"
#include "platform/x11/XDisplay.hpp"

namespace muvra::platform::x11 {

// The screen-capture service on X11: RandR monitors are the displays, the window manager's client
// windows the windows. shareableContent() opens a connection of its own on the calling thread and
// closes it; the small questions share one connection, kept open under a lock, since opening one costs
// more than asking them.
class X11ScreenService : public ScreenService {
 public:
  // The display to use; "" means $DISPLAY.
  explicit X11ScreenService(std::string displayName = "");

  bool canConnect() override;
  ShareableContent shareableContent() override;
  std::vector<ScreenInfo> screens() override;
  std::optional<Rect> windowBounds(uint32_t windowId) override;

 private:
  // Runs `question` on the shared connection, opened (again) when there is none or it broke; nothing
  // when no server answers or the connection breaks during the question.
  template <class T>
  std::optional<T> ask(const std::function<T(XDisplay&)>& question);

  std::string displayName_;
  std::mutex sharedLock_;
  std::optional<XDisplay> shared_;
};

}  // namespace muvra::platform::x11
