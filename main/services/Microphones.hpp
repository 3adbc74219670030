#pragma once

#include <optional>
#include <string_view>

#include "base/Output.hpp"
#include "platform/CaptureDevices.hpp"

// The microphones (PulseAudio sources that are not monitors). Stateless: every call asks the platform afresh;
// any thread.
namespace muvra::Microphones {

// The "list-microphones" entries: {"id", "name", "isDefault"} per device.
Payload list();

// The device with this id; an empty id, or one that no current device has, gives the default device,
// which may be absent.
std::optional<platform::CaptureDeviceInfo> device(std::string_view id);

}  // namespace muvra::Microphones
