#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/InputMonitor.hpp"

namespace muvra::test {

// The desktop's input as a test sets it. Events go to the installed monitors when the test sends them,
// on the test's thread, without a loop.
class FakeInputMonitor : public platform::InputMonitor {
 public:
  platform::Point location;
  uint32_t buttons = 0;
  // Window numbers by location; 0 elsewhere.
  std::map<std::pair<double, double>, uint32_t> windows;
  // Makes addGlobalMonitor fail like a desktop whose input cannot be watched.
  bool refuseMonitors = false;

  platform::Point mouseLocation() override { return location; }
  uint32_t pressedMouseButtons() override { return buttons; }
  uint32_t windowNumberAt(platform::Point at) override {
    auto found = windows.find({at.x, at.y});
    return found == windows.end() ? 0 : found->second;
  }

  std::unique_ptr<Monitor> addGlobalMonitor(platform::InputEventMask mask, platform::MainLoop&,
                                            Handler handler) override {
    if (refuseMonitors) throw std::runtime_error("the X server :99 has no input extension");
    std::lock_guard lock(state_->mutex);
    int id = state_->nextId++;
    state_->monitors[id] = {mask, std::move(handler)};
    return std::make_unique<Installed>(state_, id);
  }

  // Hands an event to every monitor that asked for its type.
  void send(platform::InputEvent event) {
    std::map<int, std::pair<platform::InputEventMask, Handler>> monitors;
    {
      std::lock_guard lock(state_->mutex);
      monitors = state_->monitors;
    }
    for (auto& [id, monitor] : monitors) {
      if (monitor.first & platform::eventMask(event.type)) monitor.second(event);
    }
  }

  size_t installedMonitors() const {
    std::lock_guard lock(state_->mutex);
    return state_->monitors.size();
  }

 private:
  struct State {
    std::mutex mutex;
    int nextId = 1;
    std::map<int, std::pair<platform::InputEventMask, Handler>> monitors;
  };

  class Installed : public Monitor {
   public:
    Installed(std::shared_ptr<State> state, int id) : state_(std::move(state)), id_(id) {}
    ~Installed() override {
      std::lock_guard lock(state_->mutex);
      state_->monitors.erase(id_);
    }

   private:
    std::shared_ptr<State> state_;
    int id_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace muvra::test
