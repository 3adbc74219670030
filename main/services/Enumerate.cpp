/*
 * Fetches displays and windows in one time-limited request and turns them into JSON entries.
 * displays() and windows() each make their own request, so a caller that needs both fetches the
 * content once and passes it to the two entry builders.
 */
#include "services/Enumerate.hpp"

#include <cmath>

#include "base/Timeout.hpp"

namespace muvra::Enumerate {
namespace {

// Window sizes are listed truncated; a size JSON cannot hold reads as 0.
int64_t truncated(double value) {
  // 9.0e18 lies just below the int64_t maximum of about 9.22e18, so the cast is always defined;
  // 1279.9 gives 1279, NaN gives 0.
  if (!std::isfinite(value) || std::abs(value) >= 9.0e18) return 0;
  return static_cast<int64_t>(value);
}

}  // namespace

platform::ShareableContent shareableContent() {
  auto service = platform::ScreenService::slot().get();
  // The service is captured by value because the call may run on after the timeout, when this
  // frame is gone.
  return withTimeout<platform::ShareableContent>(timeout, "ScreenCaptureKit",
                                                 [service] { return service->shareableContent(); });
}

Payload displayEntries(const platform::ShareableContent& content) {
  Payload list = Payload::array();
  for (const auto& display : content.displays) {
    list.push_back({{"id", display.id},
                    {"width", display.width},
                    {"height", display.height},
                    {"frame",
                     {{"x", display.frame.x},
                      {"y", display.frame.y},
                      {"width", display.frame.width},
                      {"height", display.frame.height}}}});
  }
  return list;
}

Payload windowEntries(const platform::ShareableContent& content) {
  Payload list = Payload::array();
  for (const auto& window : content.windows) {
    if (window.title.empty()) continue;
    list.push_back({{"id", window.id},
                    {"title", window.title},
                    {"app", window.appName.value_or("")},
                    {"width", truncated(window.frame.width)},
                    {"height", truncated(window.frame.height)}});
  }
  return list;
}

Payload displays() { return displayEntries(shareableContent()); }

Payload windows() { return windowEntries(shareableContent()); }

}  // namespace muvra::Enumerate
