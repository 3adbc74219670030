#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/CaptureDevices.hpp"

namespace muvra::test {

// Devices of one kind (platform::MicrophoneDevices or platform::CameraDevices) with set answers.
template <class Kind>
class FakeCaptureDevices : public Kind {
 public:
  std::vector<platform::CaptureDeviceInfo> list;
  std::optional<std::string> defaultId;

  std::vector<platform::CaptureDeviceInfo> devices() override { return list; }
  std::optional<std::string> defaultDeviceId() override { return defaultId; }
};

}  // namespace muvra::test
