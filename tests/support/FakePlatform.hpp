#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/AccessibilityService.hpp"
#include "platform/ScreenService.hpp"

namespace muvra::test {

// A screen-capture service with set content; it can fail, or hang like a server that never answers.
// Its screens are the content's displays at scale 1 unless `screenList` says otherwise; a window has
// bounds while the content lists it.
class FakeScreenService : public platform::ScreenService {
 public:
  platform::ShareableContent content;
  std::optional<std::vector<platform::ScreenInfo>> screenList;
  bool connects = true;
  bool fails = false;
  std::atomic<bool> hangs{false};

  bool canConnect() override {
    waitWhileHung();
    return connects;
  }
  platform::ShareableContent shareableContent() override {
    waitWhileHung();
    if (fails) throw std::runtime_error("Cannot open display :99");
    return content;
  }

  std::vector<platform::ScreenInfo> screens() override {
    if (screenList) return *screenList;
    std::vector<platform::ScreenInfo> list;
    for (const auto& display : content.displays) list.push_back({display.id, display.frame, 1.0});
    return list;
  }
  std::optional<platform::Rect> windowBounds(uint32_t windowId) override {
    for (const auto& window : content.windows) {
      if (window.id == windowId) return window.frame;
    }
    return std::nullopt;
  }

 private:
  void waitWhileHung() {
    while (hangs) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};

class FakeAccessibility : public platform::AccessibilityService {
 public:
  bool answer = true;
  bool trusted() override { return answer; }
};

// Puts a fake in a service slot for the lifetime of the guard.
template <class Service>
class SlotOverride {
 public:
  explicit SlotOverride(std::shared_ptr<Service> fake) { Service::slot().set(std::move(fake)); }
  ~SlotOverride() { Service::slot().set(nullptr); }
  SlotOverride(const SlotOverride&) = delete;
  SlotOverride& operator=(const SlotOverride&) = delete;
};

}  // namespace muvra::test
