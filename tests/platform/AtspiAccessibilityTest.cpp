/*
 * Replaces the session bus address with values behind which no bus answers, and expects a newly
 * built accessibility object to report itself untrusted for each.
 */
#include <gtest/gtest.h>

#include "platform/access/AtspiAccessibility.hpp"
#include "support/EnvOverride.hpp"
#include "support/SilentSocket.hpp"

namespace muvra::platform {
namespace {

TEST(AtspiAccessibilityTest, NotTrustedWithoutAnAnsweringSessionBus) {
  test::SilentSocket silent;
  const std::vector<std::optional<std::string>> addresses = {
      std::nullopt,
      "",
      "autolaunch:",  // never launches a bus
      "unix:path=" + silent.missingPath(),
      "unix:path=" + silent.path(),  // accepts the connection, then says nothing
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address.value_or("(unset)"));
    test::EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", address);
    // Built while the override is in place; the 500 ms limit keeps the silent socket from holding
    // up the test.
    EXPECT_FALSE(AtspiAccessibility(std::chrono::milliseconds(500)).trusted());
  }
}

}  // namespace
}  // namespace muvra::platform
