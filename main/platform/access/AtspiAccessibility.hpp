#pragma once

#include <chrono>
#include <memory>

#include "platform/AccessibilityService.hpp"
#include "platform/Workspace.hpp"

namespace muvra::platform {

namespace access {
class AtspiBus;
}

// AT-SPI over the session bus.
//
// Trusted means the accessibility bus launcher answers GetAddress (the session bus starts it on first
// use); every step of that, connecting to the bus included, ends after `limit`. Without a session bus
// address nothing is tried: no bus is ever launched.
//
// The element calls speak to the applications over the accessibility bus, each answer awaited for at
// most the messaging timeout (6 seconds until set). Controls are AT-SPI objects. Applications and
// their windows come from the workspace instead, so that a window's frame and title are those of the
// window list and of the window manager's focus, whether its application is accessible or not. The
// element at a point is found in three steps: the workspace's window there gives the process, the
// AT-SPI window of that process under the point the start, and the applications' own hit tests the
// deepest control. Where the process has no accessible window there, the element is the window.
class AtspiAccessibility : public AccessibilityService {
 public:
  // `workspace` null: the process's workspace (Workspace::slot()), taken at each call.
  explicit AtspiAccessibility(std::chrono::milliseconds limit = std::chrono::seconds(1),
                              std::shared_ptr<Workspace> workspace = nullptr);
  ~AtspiAccessibility() override;

  bool trusted() override;

  void setMessagingTimeout(double seconds) override;
  AxElement application(int32_t pid) override;
  AxResult<AxElement> elementAt(Point quartz) override;
  AxResult<int32_t> processId(const AxElement& element) override;
  AxResult<AxValue> attribute(const AxElement& element, std::string_view name) override;
  AxResult<std::vector<std::string>> attributeNames(const AxElement& element) override;
  AxResult<bool> isSettable(const AxElement& element, std::string_view name) override;
  int32_t setAttribute(const AxElement& element, std::string_view name, bool value) override;

 private:
  std::shared_ptr<Workspace> workspace() const;

  std::chrono::milliseconds limit_;
  std::shared_ptr<Workspace> workspace_;
  std::unique_ptr<access::AtspiBus> bus_;
};

}  // namespace muvra::platform
