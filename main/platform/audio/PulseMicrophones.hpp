#pragma once

#include <chrono>

#include "platform/CaptureDevices.hpp"

namespace muvra::platform {

// The microphones are the PulseAudio sources that are not monitors of sinks, in the server's order.
// Each call asks the server afresh on a connection of its own and gives up after `limit`: with no
// server, or one that does not answer, there are no microphones. Never starts a server.
class PulseMicrophones : public MicrophoneDevices {
 public:
  explicit PulseMicrophones(std::chrono::milliseconds limit = std::chrono::seconds(2));

  std::vector<CaptureDeviceInfo> devices() override;

  // The server's default source when it is a microphone; a monitor as the default means no default
  // microphone.
  std::optional<std::string> defaultDeviceId() override;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace muvra::platform
