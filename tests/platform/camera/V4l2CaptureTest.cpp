#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/CameraCapture.hpp"
#include "platform/camera/V4l2Capture.hpp"

namespace muvra::platform {
namespace {

// No camera exists here: what can be checked is that a device that is not a camera is refused with a
// readable reason, through the factory that the recorder uses.
TEST(V4l2CaptureTest, DevicesThatAreNotCamerasCannotBeOpened) {
  CameraCaptureFactory::slot().set(nullptr);
  for (const std::string id : {"/dev/video-muvra-missing", "/dev/null", ""}) {
    try {
      CameraCapture::open(id);
      ADD_FAILURE() << id << " was opened";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "Cannot open camera " + id + ": No such device");
    }
  }
}

}  // namespace
}  // namespace muvra::platform
