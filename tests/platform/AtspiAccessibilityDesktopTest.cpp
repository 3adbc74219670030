#include <gtest/gtest.h>

#include <chrono>

#include "platform/access/AtspiAccessibility.hpp"

namespace muvra::platform {
namespace {

// The session bus starts the accessibility bus launcher on the first call, which may outlast one
// call's limit on a loaded machine; it answers soon after.
TEST(AtspiAccessibilityDesktopTest, TrustedWhenTheSessionBusHasTheAccessibilityBus) {
  AtspiAccessibility accessibility;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool trusted = accessibility.trusted();
  while (!trusted && std::chrono::steady_clock::now() < deadline) trusted = accessibility.trusted();
  EXPECT_TRUE(trusted);
}

}  // namespace
}  // namespace muvra::platform
