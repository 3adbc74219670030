#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ServiceSlot.hpp"

namespace muvra::platform {

struct CaptureDeviceInfo {
  std::string uniqueId;       // microphone: the PulseAudio source name; camera: its /dev path
  std::string localizedName;  // what a person sees
};

// Devices of one kind (microphones or cameras). Never throws: an unreachable service lists nothing.
// Calls may come from any thread and answer within a few seconds at most.
class CaptureDevices {
 public:
  virtual ~CaptureDevices() = default;
  virtual std::vector<CaptureDeviceInfo> devices() = 0;
  virtual std::optional<std::string> defaultDeviceId() = 0;
};

class MicrophoneDevices : public CaptureDevices {
 public:
  static ServiceSlot<MicrophoneDevices>& slot();
};

class CameraDevices : public CaptureDevices {
 public:
  static ServiceSlot<CameraDevices>& slot();
};

}  // namespace muvra::platform
