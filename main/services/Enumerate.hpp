#pragma once

#include "base/Output.hpp"
#include "platform/ScreenService.hpp"

namespace muvra::Enumerate {

// Every request to the screen-capture service is bounded by this limit.
inline constexpr double timeout = 5.0;

// One request for the displays and windows, bounded by `timeout`; throws the service's error or
// TimeoutError ("ScreenCaptureKit did not answer in 5s").
platform::ShareableContent shareableContent();

// {"id", "width", "height", "frame": {"x", "y", "width", "height"}} per display.
Payload displays();
// {"id", "title", "app", "width", "height"} per window that has a title.
Payload windows();

// The entries of already fetched content, for callers that hold it.
Payload displayEntries(const platform::ShareableContent& content);
Payload windowEntries(const platform::ShareableContent& content);

}  // namespace muvra::Enumerate
