#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/ServiceSlot.hpp"

namespace muvra::platform {

// One display as the screen-capture service offers it.
struct DisplayInfo {
  uint32_t id = 0;      // the display id shared by listings, capture targets and the overlay
  int64_t width = 0;    // points (the backing scale is 1 on X11)
  int64_t height = 0;
  Rect frame;           // Quartz global space: root coordinates minus the primary monitor's origin
  bool primary = false;
};

// One on-screen, top-level window.
struct WindowInfo {
  uint32_t id = 0;                     // the client window's XID
  std::string title;                   // may be empty
  std::optional<std::string> appName;  // absent when no owning application is known
  std::string bundleId;                // WM_CLASS class name, "" when unknown
  int32_t pid = 0;                     // 0 when unknown
  Rect frame;                          // decorated frame, Quartz global space
  int32_t layer = 0;                   // 0 for ordinary windows; see TopLevelWindow::layer
};

// One screen of the desktop: the display it shows, where it lies and how many pixels make a point.
struct ScreenInfo {
  uint32_t displayId = 0;  // the same id as the display's
  Rect frame;              // Quartz global space
  double scale = 1;        // backing scale (pixels per point); 1 on X11
};

struct ShareableContent {
  std::vector<DisplayInfo> displays;  // the primary display first
  std::vector<WindowInfo> windows;    // front to back
};

// The screen-capture service: what can be captured right now.
//
// Calls may come from any thread. They block while the display server works and can hang for as long
// as a server that never answers; callers bound them with withTimeout. Failures throw
// std::runtime_error with a readable message (no display server, for one).
class ScreenService {
 public:
  virtual ~ScreenService() = default;

  // Whether the display server accepts a connection (the screen-capture permission on this platform).
  virtual bool canConnect() = 0;

  // Displays and on-screen windows, desktop windows included.
  virtual ShareableContent shareableContent() = 0;

  // The small questions below come many times a second (the pointer follows a moving window), so they
  // are cheap and never throw: a display server that cannot be reached answers no screens and no
  // window.

  // The screens, the primary one first (it defines the Cocoa space).
  virtual std::vector<ScreenInfo> screens() = 0;
  // One window's decorated frame in Quartz global space, shown or not; nothing once it is gone.
  virtual std::optional<Rect> windowBounds(uint32_t windowId) = 0;

  static ServiceSlot<ScreenService>& slot();
};

}  // namespace muvra::platform
