#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/CameraCapture.hpp"

namespace muvra::test {

// What one fake camera went through, shared with the factory that made it.
struct FakeCameraActivity {
  std::string deviceId;
  std::atomic<bool> running{false};
  std::atomic<int64_t> delivered{0};
};

// A camera without a device, keeping the CameraCapture contract: from its start it delivers colour bars
// (eight vertical bars, white to black, over the top three quarters; a bright stripe moving across the
// bottom quarter) of the scripted size at a steady rate, paced by the host clock on a thread of its own.
// Frame n is stamped epoch + n / framesPerSecond, the epoch being the script's or the moment of start().
class FakeCamera : public platform::CameraCapture {
 public:
  struct Script {
    int width = 1280;
    int height = 720;
    int framesPerSecond = 30;
    std::optional<int64_t> frameCount;  // frames delivered before the camera falls silent; none: no end
    std::optional<int64_t> epochNs;     // host time of frame 0; its frames come no earlier than their time
  };

  // The colours of the bars, left to right, as RGB.
  static const std::array<std::array<int, 3>, 8>& barColours();

  explicit FakeCamera(Script script,
                      std::shared_ptr<FakeCameraActivity> activity = std::make_shared<FakeCameraActivity>());
  ~FakeCamera() override;

  void start(FrameHandler handler) override;
  void stop() override;

  // The host time at which frame n is stamped (valid once started, or with a scripted epoch).
  int64_t frameTimeNs(int64_t n) const;

 private:
  void run(FrameHandler handler);
  platform::VideoFrame picture(int64_t n) const;

  Script script_;
  std::shared_ptr<FakeCameraActivity> activity_;
  int64_t epochNs_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Serves the cameras of `cameras` by id; `unusable` ids open but cannot be attached (CameraUnusable);
// any other id fails as a missing device does: "Cannot open camera <id>: No such device".
class FakeCameraFactory : public platform::CameraCaptureFactory {
 public:
  std::map<std::string, FakeCamera::Script> cameras;
  std::set<std::string> unusable;

  std::unique_ptr<platform::CameraCapture> open(const std::string& deviceId) override;

  std::vector<std::shared_ptr<FakeCameraActivity>> made() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeCameraActivity>> made_;
};

}  // namespace muvra::test
