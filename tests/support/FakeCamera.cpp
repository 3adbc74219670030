/*
 * Delivers generated colour-bar frames on a schedule from a worker thread, and opens such cameras
 * by device id. start() fixes the epoch and launches run(), which waits for the time of each
 * frame, draws it with picture() and passes it to the handler. stop() sets a flag under the mutex,
 * wakes the thread and joins it, so no frame arrives after it returns. Each camera the factory
 * opens shares an activity record with it, which stays readable once the camera is gone.
 */
#include "support/FakeCamera.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "platform/HostClock.hpp"

namespace muvra::test {

const std::array<std::array<int, 3>, 8>& FakeCamera::barColours() {
  static const std::array<std::array<int, 3>, 8> colours = {{{235, 235, 235},
                                                             {235, 235, 16},
                                                             {16, 235, 235},
                                                             {16, 235, 16},
                                                             {235, 16, 235},
                                                             {235, 16, 16},
                                                             {16, 16, 235},
                                                             {16, 16, 16}}};
  return colours;
}

FakeCamera::FakeCamera(Script script, std::shared_ptr<FakeCameraActivity> activity)
    : script_(std::move(script)), activity_(std::move(activity)) {}

FakeCamera::~FakeCamera() { stop(); }

void FakeCamera::start(FrameHandler handler) {
  // A start while the thread still exists is ignored, and its handler is dropped.
  if (thread_.joinable()) return;
  epochNs_ = script_.epochNs.value_or(platform::hostTimeNs());
  activity_->running = true;
  thread_ = std::thread([this, handler = std::move(handler)] { run(handler); });
}

void FakeCamera::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  activity_->running = false;
}

int64_t FakeCamera::frameTimeNs(int64_t n) const {
  // Multiplying before dividing keeps rounding errors from adding up: at 30 frames a second frame
  // 1 comes 33,333,333 ns after the epoch and frame 3 exactly 100,000,000 ns.
  return epochNs_ + n * 1'000'000'000 / script_.framesPerSecond;
}

void FakeCamera::run(FrameHandler handler) {
  for (int64_t n = 0; !script_.frameCount || n < *script_.frameCount; ++n) {
    const int64_t at = frameTimeNs(n);
    {
      std::unique_lock lock(mutex_);
      // The host clock is CLOCK_MONOTONIC, as is steady_clock on Linux.
      const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at));
      // The flag is checked before the deadline, so a stop wins over a frame that is already due.
      // Frames whose time has passed, as with a scripted epoch in the past, go out one after
      // another without waiting.
      if (wake_.wait_until(lock, deadline, [this] { return stopping_; })) return;
    }
    platform::CameraFrame frame{.timing = {.ptsNs = at, .durationNs = 0}, .picture = picture(n)};
    handler(std::move(frame));
    // Counted once the handler has returned, so a test that sees n here knows that n calls are
    // complete.
    ++activity_->delivered;
  }
  std::unique_lock lock(mutex_);
  // After the last scripted frame the thread stays, silent, until stop(), as a camera that is
  // still open but sends nothing.
  wake_.wait(lock, [this] { return stopping_; });
}

platform::VideoFrame FakeCamera::picture(int64_t n) const {
  const int width = script_.width;
  const int height = script_.height;
  auto owner = std::make_shared<std::vector<std::uint8_t>>(std::size_t(width) * height * 4);
  std::vector<std::uint8_t>& pixels = *owner;
  const int barsEnd = height * 3 / 4;
  const int stripeWidth = std::max(1, width / 16);
  const int stripeX = static_cast<int>((n * 8) % width);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = pixels.data() + std::size_t(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      std::array<int, 3> rgb;
      if (y < barsEnd) {
        // Scales x to a bar index from 0 to 7: at width 1280 each bar is 160 pixels wide, so x =
        // 160 starts bar 1 and x = 1279 falls in bar 7.
        rgb = barColours()[std::size_t(x) * 8 / width];
      } else {
        // Adding the width keeps the remainder from going negative, so the stripe wraps round the
        // edge. At width 1280 it is 80 pixels wide; in frame 155 it starts at 1240 and covers 1240
        // to 1279 and 0 to 39.
        const int level = (x - stripeX + width) % width < stripeWidth ? 235 : 60;
        rgb = {level, level, level};
      }
      std::uint8_t* pixel = row + std::size_t(x) * 4;
      pixel[0] = static_cast<std::uint8_t>(rgb[2]);
      pixel[1] = static_cast<std::uint8_t>(rgb[1]);
      pixel[2] = static_cast<std::uint8_t>(rgb[0]);
      pixel[3] = 255;
    }
  }
  platform::VideoFrame frame;
  frame.order = platform::PixelOrder::bgra;
  frame.width = width;
  frame.height = height;
  frame.stride = std::ptrdiff_t{width} * 4;
  // Points into the vector that `owner` keeps alive. Moving the shared pointer below does not move
  // the vector, so the address stays valid for as long as the frame holds its owner.
  frame.pixels = pixels.data();
  frame.owner = std::move(owner);
  return frame;
}

std::unique_ptr<platform::CameraCapture> FakeCameraFactory::open(const std::string& deviceId) {
  // Checked first, so an id that is also in `cameras` still counts as unusable. Neither failure
  // leaves a record in made().
  if (unusable.count(deviceId))
    throw platform::CameraUnusable("Cannot open camera " + deviceId + ": no format");
  auto script = cameras.find(deviceId);
  if (script == cameras.end())
    throw std::runtime_error("Cannot open camera " + deviceId + ": No such device");
  auto activity = std::make_shared<FakeCameraActivity>();
  activity->deviceId = deviceId;
  {
    std::lock_guard lock(mutex_);
    made_.push_back(activity);
  }
  return std::make_unique<FakeCamera>(script->second, std::move(activity));
}

std::vector<std::shared_ptr<FakeCameraActivity>> FakeCameraFactory::made() const {
  std::lock_guard lock(mutex_);
  return made_;
}

}  // namespace muvra::test
