#pragma once

#include <optional>
#include <string>

#include "platform/Workspace.hpp"
#include "platform/x11/SharedDisplay.hpp"

namespace muvra::platform::x11 {

// The workspace on X11: the focus is the window manager's _NET_ACTIVE_WINDOW, an application is the
// process in a window's _NET_WM_PID, named after /proc/PID/comm (else its WM_CLASS class), and the
// window list is the window manager's client list. The questions share one connection; each activation
// observer has a connection of its own, read on its loop's thread.
class X11Workspace : public Workspace {
 public:
  // The display to use; "" means $DISPLAY.
  explicit X11Workspace(std::string displayName = "");

  std::optional<RunningApplication> frontmostApplication() override;
  std::optional<RunningApplication> application(int32_t pid) override;
  bool isTerminated(int32_t pid) override;
  std::unique_ptr<Observation> observeActivations(MainLoop& loop, ActivationHandler activated) override;
  std::optional<WorkspaceWindow> window(uint32_t number) override;
  std::optional<std::vector<WorkspaceWindow>> windowsAbove(uint32_t number) override;
  std::optional<WorkspaceWindow> focusedWindow(int32_t pid) override;
  std::optional<WorkspaceWindow> windowAt(Point quartz) override;
  Point screenOrigin() override;

 private:
  std::string displayName_;
  SharedDisplay shared_;
};

}  // namespace muvra::platform::x11
