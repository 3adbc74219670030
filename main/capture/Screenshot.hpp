#pragma once

#include <functional>
#include <string>

#include "base/Output.hpp"
#include "capture/CaptureTarget.hpp"
#include "platform/MediaWriter.hpp"
#include "platform/ScreenCaptureStream.hpp"

namespace muvra {

// One still of a target, written as a PNG file.
struct ScreenshotJob {
  CaptureTarget target;
  std::string output;  // a relative path is taken from the current directory
};

namespace Screenshot {

// Takes one complete picture at the configured size.
using Capture =
    std::function<platform::VideoFrame(const platform::CaptureFilter&, const platform::StreamConfiguration&)>;

// Captures the target (a display, a window even when covered, or an area) without the pointer,
// creates the output's folder with its parents, and writes the picture as a PNG over whatever was at
// the path; {"path": output as given, "width", "height"}. The picture is taken before anything is
// created. Throws the resolution's errors (CaptureTargetError, the screen service's), the capture's,
// std::runtime_error when the folder cannot be made, and ExportFailure "Cannot write " + output when
// the file cannot be created or "Cannot finish " + output when it cannot be completed; a failed write
// leaves an existing file as it was and no partial file behind.
Payload take(const ScreenshotJob& job, const Capture& capture = platform::captureScreenOnce);

}  // namespace Screenshot

}  // namespace muvra
