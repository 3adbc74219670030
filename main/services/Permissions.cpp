/*
 * Answers permission questions by trying the services. The two screen checks differ in reach:
 * preflight only tests the connection, while the probe fetches the whole content and drops it. In
 * both, a std::exception reads as no.
 */
#include "services/Permissions.hpp"

#include "base/Timeout.hpp"
#include "platform/AccessibilityService.hpp"
#include "platform/ScreenService.hpp"
#include "services/Enumerate.hpp"

namespace muvra::Permissions {

bool preflightScreenCapture() {
  auto service = platform::ScreenService::slot().get();
  try {
    return withTimeout<bool>(Enumerate::timeout, "ScreenCaptureKit",
                             [service] { return service->canConnect(); });
  } catch (const std::exception&) {
    return false;
  }
}

void requestScreenCapture() {}

bool probeScreenCapture() {
  try {
    Enumerate::shareableContent();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool accessibilityTrusted() { return platform::AccessibilityService::slot().get()->trusted(); }

}  // namespace muvra::Permissions
