#pragma once

#include <chrono>

#include "platform/AccessibilityService.hpp"

namespace muvra::platform {

// AT-SPI over the session bus. Trusted means the accessibility bus launcher answers GetAddress (the
// session bus starts it on first use); every step of that, connecting to the bus included, ends after
// `limit`. Without a session bus address nothing is tried: no bus is ever launched.
class AtspiAccessibility : public AccessibilityService {
 public:
  explicit AtspiAccessibility(std::chrono::milliseconds limit = std::chrono::seconds(1));

  bool trusted() override;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace muvra::platform
