/*
 * Lists the displays and windows that can be captured and looks up where they lie, asking the X
 * server anew on each call. Every geometry question first builds a Monitors, which WindowTree
 * needs in turn to place windows. The full listing throws when the server cannot be reached or is
 * lost midway, while the small queries turn that into an empty answer.
 */
#include "platform/x11/X11ScreenService.hpp"

#include <stdexcept>

#include "platform/x11/Monitors.hpp"
#include "platform/x11/WindowTree.hpp"
#include "platform/x11/XDisplay.hpp"

namespace muvra::platform {

ServiceSlot<ScreenService>& ScreenService::slot() {
  static ServiceSlot<ScreenService> slot([] { return std::make_shared<x11::X11ScreenService>(); });
  return slot;
}

namespace x11 {

// shared_ takes the member because the parameter is already moved from; this needs displayName_ to
// stay declared before shared_.
X11ScreenService::X11ScreenService(std::string displayName)
    : displayName_(std::move(displayName)), shared_(displayName_) {}

bool X11ScreenService::canConnect() {
  try {
    XDisplay display(displayName_);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

ShareableContent X11ScreenService::shareableContent() {
  XDisplay display(displayName_);
  Monitors monitors(display);
  ShareableContent content;
  for (const Monitor& monitor : monitors.list()) {
    content.displays.push_back(DisplayInfo{
        .id = monitor.id,
        .width = static_cast<int64_t>(monitor.root.width),
        .height = static_cast<int64_t>(monitor.root.height),
        .frame = monitor.frame,
        .primary = monitor.primary,
    });
  }
  for (TopLevelWindow& window : WindowTree(display, monitors).windows()) {
    if (!window.onScreen) continue;
    content.windows.push_back(WindowInfo{
        .id = static_cast<uint32_t>(window.id),
        .title = std::move(window.title),
        .appName = std::move(window.appName),
        .bundleId = std::move(window.className),
        .pid = window.pid,
        .frame = window.frame,
        .layer = window.layer,
    });
  }
  // Calls on a lost connection fail without throwing, so the lists may be cut short; this check
  // keeps a partial listing from passing as complete.
  if (display.broken()) throw std::runtime_error("Lost the connection to the X display " + display.name());
  return content;
}

std::vector<ScreenInfo> X11ScreenService::screens() {
  auto answer = shared_.ask<std::vector<ScreenInfo>>([](XDisplay& display) {
    Monitors monitors(display);
    std::vector<ScreenInfo> list;
    for (const Monitor& monitor : monitors.list()) list.push_back({monitor.id, monitor.frame, 1.0});
    return list;
  });
  return answer.value_or(std::vector<ScreenInfo>{});
}

std::optional<Rect> X11ScreenService::windowBounds(uint32_t windowId) {
  auto answer = shared_.ask<std::optional<Rect>>([windowId](XDisplay& display) -> std::optional<Rect> {
    Monitors monitors(display);
    auto placement = WindowTree(display, monitors).place(windowId);
    if (!placement) return std::nullopt;
    return placement->frame;
  });
  // The outer optional is empty when the question got no answer, the inner one when the window has
  // no placement; callers see nullopt for both.
  return answer.value_or(std::nullopt);
}

}  // namespace x11

}  // namespace muvra::platform
