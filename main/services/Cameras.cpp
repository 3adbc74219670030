/*
 * Binds the shared device listing and lookup to the platform's camera slot, fetched anew on each
 * call.
 */
#include "services/Cameras.hpp"

#include "services/CaptureDeviceList.hpp"

namespace muvra::Cameras {

Payload list() { return CaptureDeviceList::entries(*platform::CameraDevices::slot().get()); }

std::optional<platform::CaptureDeviceInfo> device(std::string_view id) {
  return CaptureDeviceList::find(*platform::CameraDevices::slot().get(), id);
}

}  // namespace muvra::Cameras
