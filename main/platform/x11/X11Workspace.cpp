#include "platform/x11/X11Workspace.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "platform/loop/MainLoop.hpp"
#include "platform/x11/Monitors.hpp"
#include "platform/x11/WindowProperty.hpp"
#include "platform/x11/WindowTree.hpp"
#include "platform/x11/XErrorTrap.hpp"

namespace muvra::platform {

ServiceSlot<Workspace>& Workspace::slot() {
  static ServiceSlot<Workspace> slot([] { return std::make_shared<x11::X11Workspace>(); });
  return slot;
}

namespace x11 {
namespace {

Window activeWindow(XDisplay& display) {
  auto active = windowList(display, display.root(), "_NET_ACTIVE_WINDOW");
  if (!active || active->empty()) return 0;
  return active->front();
}

int32_t ownerOf(XDisplay& display, Window window) {
  auto pid = cardinal(display, window, "_NET_WM_PID");
  return pid && *pid > 0 && *pid <= INT32_MAX ? static_cast<int32_t>(*pid) : 0;
}

// Docks, panels, the desktop and notifications are not application windows; the numbers follow the
// window levels the design's window list reports for them.
int32_t layerOf(XDisplay& display, Window window) {
  auto types = atomList(display, window, "_NET_WM_WINDOW_TYPE").value_or(std::vector<Atom>{});
  for (Atom type : types) {
    if (type == display.atom("_NET_WM_WINDOW_TYPE_DESKTOP")) return INT32_MIN + 20;
    if (type == display.atom("_NET_WM_WINDOW_TYPE_DOCK")) return 20;
    if (type == display.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION")) return 25;
  }
  return 0;
}

std::optional<WorkspaceWindow> describeWindow(XDisplay& display, const Monitors& monitors, Window window) {
  auto described = WindowTree(display, monitors).describe(window);
  if (!described) return std::nullopt;
  return WorkspaceWindow{
      .number = static_cast<uint32_t>(window),
      .ownerPid = described->pid,
      .title = std::move(described->title),
      .bounds = described->frame,
      .onScreen = described->onScreen,
      .layer = layerOf(display, window),
  };
}

RunningApplication applicationNamed(int32_t pid, const std::string& className) {
  RunningApplication app;
  app.pid = pid;
  if (!className.empty()) app.bundleIdentifier = className;
  app.name = processName(pid);
  if (!app.name && !className.empty()) app.name = className;
  return app;
}

std::optional<RunningApplication> applicationOf(XDisplay& display, Window window) {
  int32_t pid = ownerOf(display, window);
  if (pid == 0) return std::nullopt;
  auto names = wmClass(display, window);
  return applicationNamed(pid, names ? names->className : "");
}

// Watches _NET_ACTIVE_WINDOW on the root through a connection of its own, read on the loop's thread.
class ActivationWatch : public Workspace::Observation {
 public:
  ActivationWatch(const std::string& displayName, MainLoop& loop, Workspace::ActivationHandler handler)
      : loop_(loop), state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    try {
      state_->display.emplace(displayName);
    } catch (const std::runtime_error&) {
      return;
    }
    XDisplay& display = *state_->display;
    state_->activeAtom = display.atom("_NET_ACTIVE_WINDOW");
    XSelectInput(display.get(), display.root(), PropertyChangeMask);
    state_->last = activeWindow(display);
    XFlush(display.get());
    if (display.broken()) return;
    state_->loop = &loop;
    state_->watch = loop.watchReadable(ConnectionNumber(display.get()), [state = state_] { state->read(); });
    // The loop may have read already: a lost connection stops that watch as soon as its id is known.
    if (display.broken()) loop.unwatch(state_->watch);
    // A change that came in with the reply above waits in Xlib's queue, unseen by the loop's poll.
    loop.post([state = state_] { state->read(); });
  }

  ~ActivationWatch() override {
    {
      std::lock_guard lock(state_->handlerLock);
      state_->ended = true;
    }
    if (MainLoop::Id watch = state_->watch) loop_.unwatch(watch);
  }

 private:
  struct State {
    std::optional<XDisplay> display;
    Atom activeAtom = 0;
    Window last = 0;
    Workspace::ActivationHandler handler;
    MainLoop* loop = nullptr;
    std::atomic<MainLoop::Id> watch{0};  // 0 until the loop watches the connection
    // Held while the handler runs, so that the observer's end waits for a call in progress. Recursive:
    // a handler may end its own observer.
    std::recursive_mutex handlerLock;
    bool ended = false;

    void read() {
      // Events that arrive while a question waits for its reply are queued inside Xlib, where the
      // loop's poll cannot see them: keep reading until none is queued.
      for (;;) {
        bool changed = false;
        XEvent event;
        while (display->nextEvent(event)) {
          if (event.type == PropertyNotify && event.xproperty.atom == activeAtom) changed = true;
        }
        if (display->broken()) {
          // A lost connection polls readable for ever.
          if (MainLoop::Id id = watch) loop->unwatch(id);
          return;
        }
        if (!changed) return;
        Window active = activeWindow(*display);
        if (active == 0 || active == last) continue;
        last = active;
        auto app = applicationOf(*display, active);
        if (!app) continue;
        std::lock_guard lock(handlerLock);
        if (!ended) handler(*app);
      }
    }
  };

  MainLoop& loop_;
  std::shared_ptr<State> state_;
};

}  // namespace

X11Workspace::X11Workspace(std::string displayName)
    : displayName_(std::move(displayName)), shared_(displayName_) {}

std::optional<RunningApplication> X11Workspace::frontmostApplication() {
  auto answer = shared_.ask<std::optional<RunningApplication>>(
      [](XDisplay& display) -> std::optional<RunningApplication> {
        XErrorTrap trap(display.get());
        Window active = activeWindow(display);
        if (active == 0) return std::nullopt;
        auto app = applicationOf(display, active);
        if (trap.failed()) return std::nullopt;
        return app;
      });
  return answer.value_or(std::nullopt);
}

std::optional<RunningApplication> X11Workspace::application(int32_t pid) {
  if (pid <= 0 || isTerminated(pid)) return std::nullopt;
  // The class name of the process's front-most window; a process without windows has none.
  auto className = shared_.ask<std::string>([pid](XDisplay& display) -> std::string {
    XErrorTrap trap(display.get());
    Monitors monitors(display);
    for (Window client : WindowTree(display, monitors).clients()) {
      if (ownerOf(display, client) != pid) continue;
      auto names = wmClass(display, client);
      trap.clear();
      if (names && !names->className.empty()) return names->className;
    }
    return "";
  });
  return applicationNamed(pid, className.value_or(""));
}

bool X11Workspace::isTerminated(int32_t pid) {
  if (pid <= 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state follows the command name, which is in parentheses and may hold anything.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

std::unique_ptr<Workspace::Observation> X11Workspace::observeActivations(MainLoop& loop,
                                                                         ActivationHandler activated) {
  return std::make_unique<ActivationWatch>(displayName_, loop, std::move(activated));
}

std::optional<WorkspaceWindow> X11Workspace::window(uint32_t number) {
  if (number == 0) return std::nullopt;
  auto answer = shared_.ask<std::optional<WorkspaceWindow>>([number](XDisplay& display) {
    Monitors monitors(display);
    return describeWindow(display, monitors, number);
  });
  return answer.value_or(std::nullopt);
}

std::optional<std::vector<WorkspaceWindow>> X11Workspace::windowsAbove(uint32_t number) {
  if (number == 0) return std::nullopt;
  auto answer = shared_.ask<std::optional<std::vector<WorkspaceWindow>>>(
      [number](XDisplay& display) -> std::optional<std::vector<WorkspaceWindow>> {
        Monitors monitors(display);
        auto clients = WindowTree(display, monitors).clients();
        auto self = std::find(clients.begin(), clients.end(), Window(number));
        if (self == clients.end()) return std::nullopt;
        std::vector<WorkspaceWindow> above;
        for (auto it = clients.begin(); it != self; ++it) {
          auto window = describeWindow(display, monitors, *it);
          if (window && window->onScreen) above.push_back(std::move(*window));
        }
        return above;
      });
  return answer.value_or(std::nullopt);
}

std::optional<WorkspaceWindow> X11Workspace::focusedWindow(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto answer =
      shared_.ask<std::optional<WorkspaceWindow>>([pid](XDisplay& display) -> std::optional<WorkspaceWindow> {
        Monitors monitors(display);
        if (Window active = activeWindow(display); active && ownerOf(display, active) == pid) {
          if (auto window = describeWindow(display, monitors, active)) return window;
        }
        for (Window client : WindowTree(display, monitors).clients()) {
          if (ownerOf(display, client) != pid) continue;
          auto window = describeWindow(display, monitors, client);
          if (window && window->onScreen) return window;
        }
        return std::nullopt;
      });
  return answer.value_or(std::nullopt);
}

std::optional<WorkspaceWindow> X11Workspace::windowAt(Point quartz) {
  if (!std::isfinite(quartz.x) || !std::isfinite(quartz.y)) return std::nullopt;
  auto answer = shared_.ask<std::optional<WorkspaceWindow>>(
      [quartz](XDisplay& display) -> std::optional<WorkspaceWindow> {
        Monitors monitors(display);
        // Also claims the errors of a window that vanishes while it is described.
        XErrorTrap trap(display.get());
        Window client = clientAt(display, monitors.toRoot(quartz));
        if (client == 0) return std::nullopt;
        return describeWindow(display, monitors, client);
      });
  return answer.value_or(std::nullopt);
}

Point X11Workspace::screenOrigin() {
  auto answer = shared_.ask<Point>([](XDisplay& display) { return Monitors(display).origin(); });
  return answer.value_or(Point{});
}

}  // namespace x11

}  // namespace muvra::platform
