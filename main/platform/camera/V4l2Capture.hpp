#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/CameraCapture.hpp"
#include "platform/FileDescriptor.hpp"

namespace muvra::platform {

class CameraPictureConverter;

// A V4L2 camera streamed through mmap buffers: YUYV or Motion-JPEG at up to 1280 x 720 (what the driver
// picks nearest), converted to BGRA, stamped with the buffer's monotonic time stamp (the host clock), or
// the dequeue time when the driver gives none.
class V4l2Capture : public CameraCapture {
 public:
  // The device must be one of the cameras that V4l2Cameras lists from these folders.
  explicit V4l2Capture(const std::string& deviceId,
                       const std::filesystem::path& byIdFolder = "/dev/v4l/by-id",
                       const std::filesystem::path& deviceFolder = "/dev");
  ~V4l2Capture() override;

  void start(FrameHandler handler) override;
  void stop() override;

 private:
  class Mapping;

  void run(FrameHandler handler);

  std::string deviceId_;
  std::unique_ptr<FileDescriptor> device_;
  std::unique_ptr<FileDescriptor> wake_;  // an eventfd that ends the capture thread
  std::vector<Mapping> buffers_;
  std::unique_ptr<CameraPictureConverter> converter_;
  std::thread thread_;
  bool started_ = false;
  bool stopped_ = false;
};

class V4l2CaptureFactory : public CameraCaptureFactory {
 public:
  std::unique_ptr<CameraCapture> open(const std::string& deviceId) override;
};

}  // namespace muvra::platform
