#include <gtest/gtest.h>
// Xlib defines None as a macro and gtest declares a type of that name, so gtest comes first.
#include "platform/x11/WindowTree.hpp"
#include "support/TestClient.hpp"

namespace muvra::platform::x11 {
namespace {

TEST(ProcessName, IsTheCommandNameOfALiveProcess) {
  test::TestClient sleeper({"sleep", "30"});
  // The kernel names the process a moment after the spawning parent resumes.
  EXPECT_TRUE(test::waitUntil([&] { return processName(sleeper.pid()) == "sleep"; }));
  EXPECT_EQ(processName(0), std::nullopt);
  EXPECT_EQ(processName(-1), std::nullopt);
  sleeper.kill();
  EXPECT_EQ(processName(sleeper.pid()), std::nullopt);
}

}  // namespace
}  // namespace muvra::platform::x11
