/*
 * Checks how a capture fails when no sound server can serve it, using a socket path with nothing
 * behind it and a socket that never answers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/audio/PulseCapture.hpp"
#include "support/CapturedAudio.hpp"
#include "support/EnvOverride.hpp"
#include "support/SilentSocket.hpp"

namespace muvra::platform {
namespace {

// Returns the error text of a failed start, or "started", which matches no expected message, so an
// unexpected success fails the comparison. A failed start must not have delivered any chunk.
std::string startFailure(PulseCapture& capture) {
  test::CapturedAudio captured;
  try {
    capture.start(captured.handler());
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(captured.chunks().empty());
    return error.what();
  }
  return "started";
}

// A missing server fails at once, a silent one at the limit; the capture stays stoppable.
TEST(PulseCaptureTest, WithoutAServerStartFailsReadably) {
  test::SilentSocket silent;
  struct Case {
    std::string server;
    std::string message;
  };
  const Case cases[] = {
      {silent.missingPath(), "cannot connect to the sound server: Connection refused"},
      {silent.path(), "the sound server did not answer in time"},
  };
  for (const auto& c : cases) {
    test::EnvOverride pulseServer("PULSE_SERVER", "unix:" + c.server);
    // An absent source name asks for the system's audio, a present one for a microphone; both must
    // fail alike.
    for (const std::optional<std::string>& source :
         {std::optional<std::string>(), std::optional<std::string>("mic")}) {
      SCOPED_TRACE(c.server + " " + source.value_or("system audio"));
      // The short limit keeps the silent case to about half a second per capture.
      PulseCapture capture(source, std::chrono::milliseconds(500));
      EXPECT_EQ(startFailure(capture), c.message);
      capture.stop();
      // Once stopped, a capture cannot be started again, even if it never ran.
      EXPECT_THROW(capture.start([](AudioChunk) {}), std::logic_error);
    }
  }
}

}  // namespace
}  // namespace muvra::platform
