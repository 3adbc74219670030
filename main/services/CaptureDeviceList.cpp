/*
 * Turns the platform's devices into list entries and looks one up by id, falling back to the
 * default device. Both functions ask for the default id separately from the devices, so a default
 * id that is missing from the list marks no entry and finds nothing.
 */
#include "services/CaptureDeviceList.hpp"

#include <algorithm>

namespace muvra::CaptureDeviceList {
namespace {

std::optional<platform::CaptureDeviceInfo> withId(const std::vector<platform::CaptureDeviceInfo>& devices,
                                                  std::string_view id) {
  auto found =
      std::find_if(devices.begin(), devices.end(), [&](const auto& device) { return device.uniqueId == id; });
  if (found == devices.end()) return std::nullopt;
  return *found;
}

}  // namespace

Payload entries(platform::CaptureDevices& kind) {
  auto defaultId = kind.defaultDeviceId();
  Payload list = Payload::array();
  for (const auto& device : kind.devices()) {
    list.push_back({{"id", device.uniqueId},
                    {"name", device.localizedName},
                    {"isDefault", defaultId.has_value() && device.uniqueId == *defaultId}});
  }
  return list;
}

std::optional<platform::CaptureDeviceInfo> find(platform::CaptureDevices& kind, std::string_view id) {
  auto devices = kind.devices();
  if (!id.empty()) {
    // An id that matches nothing falls through to the default, as when a remembered device has
    // been unplugged.
    if (auto device = withId(devices, id)) return device;
  }
  auto defaultId = kind.defaultDeviceId();
  if (!defaultId) return std::nullopt;
  return withId(devices, *defaultId);
}

}  // namespace muvra::CaptureDeviceList
