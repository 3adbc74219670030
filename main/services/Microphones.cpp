/*
 * Binds the shared device listing and lookup to the platform's microphone slot; nothing is kept
 * between calls.
 */
#include "services/Microphones.hpp"

#include "services/CaptureDeviceList.hpp"

namespace muvra::Microphones {

Payload list() { return CaptureDeviceList::entries(*platform::MicrophoneDevices::slot().get()); }

std::optional<platform::CaptureDeviceInfo> device(std::string_view id) {
  return CaptureDeviceList::find(*platform::MicrophoneDevices::slot().get(), id);
}

}  // namespace muvra::Microphones
