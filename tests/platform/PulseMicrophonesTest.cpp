#include <gtest/gtest.h>

#include "platform/audio/PulseMicrophones.hpp"
#include "support/EnvOverride.hpp"
#include "support/SilentSocket.hpp"

namespace muvra::platform {
namespace {

// A missing server fails at once, a silent one at the limit; neither hangs nor lists anything.
TEST(PulseMicrophonesTest, AnUnreachableServerListsNothing) {
  test::SilentSocket silent;
  for (const auto& server : {silent.missingPath(), silent.path()}) {
    SCOPED_TRACE(server);
    test::EnvOverride pulseServer("PULSE_SERVER", "unix:" + server);
    PulseMicrophones microphones(std::chrono::milliseconds(500));
    EXPECT_TRUE(microphones.devices().empty());
    EXPECT_EQ(microphones.defaultDeviceId(), std::nullopt);
  }
}

}  // namespace
}  // namespace muvra::platform
