#pragma once

#include <filesystem>

#include "platform/CaptureDevices.hpp"

namespace muvra::platform {

// The cameras are the V4L2 nodes that capture video: first those behind the links of the by-id
// folder, each node once and named by its first link, then the remaining /dev/videoN nodes in number
// order. Each call looks afresh; anything that is not a video capture device is skipped.
class V4l2Cameras : public CameraDevices {
 public:
  // The folders are parameters so that tests can list folders of their own.
  explicit V4l2Cameras(std::filesystem::path byIdFolder = "/dev/v4l/by-id",
                       std::filesystem::path deviceFolder = "/dev");

  std::vector<CaptureDeviceInfo> devices() override;

  // The first camera in the order above.
  std::optional<std::string> defaultDeviceId() override;

 private:
  std::filesystem::path byIdFolder_;
  std::filesystem::path deviceFolder_;
};

}  // namespace muvra::platform
