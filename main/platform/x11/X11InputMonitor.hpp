#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/InputMonitor.hpp"
#include "platform/x11/XDisplay.hpp"

namespace muvra::platform::x11 {

// The pointer and the desktop's input on X11. The queries share one connection of their own, guarded by
// a lock, which they open again (at most once a second) after it was lost; the screens behind the Cocoa
// space are read once and again whenever the server reports a change of its layout. Each global monitor
// has a connection of its own, selects XInput2 raw button and key events on the root window and is
// read on the main loop. Raw events carry no modifier state, and by the time one is read the keys may
// have changed, so the monitor follows the modifier keys itself from their raw presses and releases.
class X11InputMonitor : public InputMonitor {
 public:
  // The display to use; "" means $DISPLAY.
  explicit X11InputMonitor(std::string displayName = "");
  ~X11InputMonitor() override;

  Point mouseLocation() override;
  uint32_t pressedMouseButtons() override;
  uint32_t windowNumberAt(Point location) override;
  std::unique_ptr<Monitor> addGlobalMonitor(InputEventMask mask, MainLoop& loop, Handler handler) override;

 private:
  // The primary monitor in root coordinates: its origin and height make the Cocoa space.
  struct Space {
    double originX = 0;
    double originY = 0;
    double height = 0;
  };

  struct PointerState {
    Point location;  // Cocoa space
    unsigned int mask = 0;
  };

  // These run with `mutex_` held.
  XDisplay* connection();
  void closeIfLost();
  uint32_t findWindowAt(Point location);
  std::optional<Space> space(XDisplay& display);
  std::optional<PointerState> queryPointer();

  std::string displayName_;
  std::mutex mutex_;
  std::unique_ptr<XDisplay> display_;
  int randrEventBase_ = -1;
  std::optional<Space> space_;
  Point lastLocation_;
  std::chrono::steady_clock::time_point nextAttempt_;
  bool unreachableLogged_ = false;
};

}  // namespace muvra::platform::x11
