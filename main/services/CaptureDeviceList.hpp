#pragma once

#include <optional>
#include <string_view>

#include "base/Output.hpp"
#include "platform/CaptureDevices.hpp"

// Listing and lookup of capture devices, the same for every kind (Microphones, Cameras). Each call asks
// the platform afresh.
namespace muvra::CaptureDeviceList {

// One {"id", "name", "isDefault"} entry per device, in the platform's order; "isDefault" is true only
// for the platform's default device, so with no default every entry says false.
Payload entries(platform::CaptureDevices& kind);

// The device whose id equals `id` exactly; for an empty id or one no device has, the default device,
// which may be absent.
std::optional<platform::CaptureDeviceInfo> find(platform::CaptureDevices& kind, std::string_view id);

}  // namespace muvra::CaptureDeviceList
