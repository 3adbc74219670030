#pragma once

#include "platform/ServiceSlot.hpp"

namespace muvra::platform {

// The accessibility service (AT-SPI on the session bus). Calls may come from any thread.
class AccessibilityService {
 public:
  virtual ~AccessibilityService() = default;

  // Whether the accessibility bus answers; never prompts, never throws, answers within about a second.
  virtual bool trusted() = 0;

  static ServiceSlot<AccessibilityService>& slot();
};

}  // namespace muvra::platform
