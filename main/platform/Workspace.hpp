#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/ServiceSlot.hpp"

namespace muvra::platform {

class MainLoop;

// A running application. On X11 an application is a process that shows windows: its bundle identifier
// is the WM_CLASS class name of its windows, and it has no bundle.
struct RunningApplication {
  int32_t pid = 0;
  std::optional<std::string> name;              // the name a person reads
  std::optional<std::string> bundleIdentifier;  // WM_CLASS class name
  std::optional<std::string> bundlePath;        // the application bundle's folder; none on X11
  bool operator==(const RunningApplication&) const = default;
};

// A top-level window as the window list describes it.
struct WorkspaceWindow {
  uint32_t number = 0;   // the client window's XID
  int32_t ownerPid = 0;  // 0 when unknown
  std::string title;     // "" when it has none
  Rect bounds;           // the decorated frame in Quartz global space
  bool onScreen = false;
  // 0 for the windows of applications; desktop furniture (docks, panels, the desktop itself,
  // notifications) lies on other layers.
  int32_t layer = 0;
};

// The desktop's applications and windows: which one is in front, who owns which window.
//
// Calls may come from any thread and block while the display server answers. None throws: a display
// server that cannot be reached answers nothing, and the implementation connects again later.
class Workspace {
 public:
  // An activation observer: the handler is called while it lives. It may be destroyed on any thread;
  // once the destructor returns, the handler is not called any more.
  class Observation {
   public:
    virtual ~Observation() = default;
  };

  using ActivationHandler = std::function<void(const RunningApplication&)>;

  virtual ~Workspace() = default;

  // The application of the window that has the focus.
  virtual std::optional<RunningApplication> frontmostApplication() = 0;
  // A running process as an application; nothing when no such process runs.
  virtual std::optional<RunningApplication> application(int32_t pid) = 0;
  virtual bool isTerminated(int32_t pid) = 0;

  // Calls `activated` on `loop`'s thread whenever another window gets the focus, with the application
  // that owns it: X11 tells windows apart, not applications, so a switch between two windows of one
  // application is reported too. A display server that cannot be reached reports nothing.
  virtual std::unique_ptr<Observation> observeActivations(MainLoop& loop, ActivationHandler activated) = 0;

  // One window, shown or not; nothing once it is gone.
  virtual std::optional<WorkspaceWindow> window(uint32_t number) = 0;
  // The windows on screen in front of one window, front to back; nothing when that window is gone.
  virtual std::optional<std::vector<WorkspaceWindow>> windowsAbove(uint32_t number) = 0;
  // The window of an application that has the focus, or else its front-most window on screen.
  virtual std::optional<WorkspaceWindow> focusedWindow(int32_t pid) = 0;
  // The front-most window at a point in Quartz global space, override-redirect ones (menus, tooltips)
  // included; nothing over empty desktop.
  virtual std::optional<WorkspaceWindow> windowAt(Point quartz) = 0;
  // Where the Quartz origin lies in the screen coordinates that other desktop services use (the root
  // window's): the top-left corner of the primary monitor.
  virtual Point screenOrigin() = 0;

  static ServiceSlot<Workspace>& slot();
};

}  // namespace muvra::platform
