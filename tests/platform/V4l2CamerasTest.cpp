/*
 * Points V4l2Cameras at a temporary folder laid out like /dev, with video entries at its root and
 * links in v4l/by-id, and expects entries that are not cameras to be left out. A separate test
 * without the fixture reads the machine's real devices.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "platform/camera/V4l2Cameras.hpp"

namespace muvra::platform {
namespace {

namespace fs = std::filesystem;

class V4l2CamerasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place with a unique suffix.
    char folder[] = "/tmp/muvra-cameras-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    root = folder;
    fs::create_directories(root / "v4l/by-id");
  }
  void TearDown() override { fs::remove_all(root); }

  // Scans with a new object on each call, after the test has filled the folder.
  std::vector<CaptureDeviceInfo> list() { return V4l2Cameras(root / "v4l/by-id", root).devices(); }

  fs::path root;
};

TEST_F(V4l2CamerasTest, EmptyOrMissingFoldersHaveNoCameras) {
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(V4l2Cameras(root / "absent", root / "absent").defaultDeviceId(), std::nullopt);
}

TEST_F(V4l2CamerasTest, FilesThatAreNotCaptureDevicesAreSkipped) {
  std::ofstream(root / "video0") << "not a device";
  fs::create_symlink("/dev/null", root / "video1");  // a character device that is not V4L2
  fs::create_directory(root / "video2");
  fs::create_symlink(root / "video0", root / "v4l/by-id/usb-Some_Camera-video-index0");
  // A dangling link: video9 is never created.
  fs::create_symlink(root / "video9", root / "v4l/by-id/usb-Gone_Camera-video-index0");
  EXPECT_TRUE(list().empty());
}

// This machine's own devices, whatever they are: the default is the first camera.
TEST(V4l2CamerasSystemTest, DefaultIsTheFirstCamera) {
  V4l2Cameras cameras;
  auto devices = cameras.devices();
  auto defaultId = cameras.defaultDeviceId();
  if (devices.empty()) {
    EXPECT_EQ(defaultId, std::nullopt);
  } else {
    EXPECT_EQ(defaultId, devices.front().uniqueId);
  }
  // With no camera attached this loop checks nothing, so the test also passes there.
  for (const auto& device : devices) EXPECT_TRUE(device.uniqueId.starts_with("/dev/")) << device.uniqueId;
}

}  // namespace
}  // namespace muvra::platform
