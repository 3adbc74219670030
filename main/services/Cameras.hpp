#pragma once

#include <optional>
#include <string_view>

#include "base/Output.hpp"
#include "platform/CaptureDevices.hpp"

// The cameras (V4L2 video capture nodes). Stateless: every call asks the platform afresh; any thread.
namespace muvra::Cameras {

// The "list-cameras" entries: {"id", "name", "isDefault"} per device.
Payload list();

// The device with this id; an empty id, or one that no current device has, gives the default device,
// which may be absent.
std::optional<platform::CaptureDeviceInfo> device(std::string_view id);

}  // namespace muvra::Cameras
