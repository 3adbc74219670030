/*
 * Acts on the desktop and looks at it from outside the windows under test, mostly through the X
 * command-line tools xdotool, import and xwininfo; screenPixel uses the platform's own screen
 * capture instead. Where a tool fails, helpers that can still return record a test failure and go
 * on, while importScreen and screenPixel throw because they would have no picture or colour to
 * give. The last two functions are plain colour arithmetic for judging captured pixels.
 */
#include "support/OutsideView.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "platform/ScreenCaptureStream.hpp"
#include "platform/image/PngCodec.hpp"
#include "support/Process.hpp"
#include "support/TestClient.hpp"

namespace muvra::test {

void xdotool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto result = runProcess(argv);
  EXPECT_EQ(result.status, 0) << "xdotool failed: " << result.err;
}

bool activateWindow(unsigned long xid, std::chrono::milliseconds timeout) {
  const auto target = std::to_string(xid);
  ProcessOptions quick;
  quick.timeout = std::chrono::seconds(5);
  // Due at once, so the first poll already sends a request.
  auto nextRequest = std::chrono::steady_clock::now();
  return waitUntil(
      [&] {
        if (std::chrono::steady_clock::now() >= nextRequest) {
          // Repeated every two seconds until the window is active. The outcome of the request
          // itself is ignored; only the active window reported below decides.
          runProcess({"xdotool", "windowactivate", target}, quick);
          nextRequest = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        }
        auto active = runProcess({"xdotool", "getactivewindow"}, quick);
        // xdotool prints the id in decimal, as std::to_string does; the newline after it is cut
        // off.
        return active.status == 0 && active.out.substr(0, active.out.find('\n')) == target;
      },
      timeout, std::chrono::milliseconds(50));
}

platform::Image importScreen() {
  auto result = runProcess({"import", "-window", "root", "png:-"});
  if (result.status != 0) throw std::runtime_error("import failed: " + result.err);
  // The span views the bytes inside result, which must stay alive until decoding is done.
  return platform::decodePng(
      std::span(reinterpret_cast<const uint8_t*>(result.out.data()), result.out.size()));
}

std::filesystem::path artifactFolder() {
  std::filesystem::path folder;
  // A variable set to nothing counts as unset. The folder then sits beside the test executable,
  // whatever the working directory.
  if (const char* chosen = std::getenv("MUVRA_TEST_ARTIFACTS"); chosen && *chosen) {
    folder = chosen;
  } else {
    folder = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "artifacts";
  }
  std::filesystem::create_directories(folder);
  return folder;
}

std::filesystem::path keepScreenshot(const std::string& name) {
  auto path = artifactFolder() / name;
  auto result = runProcess({"import", "-window", "root", path.string()});
  EXPECT_EQ(result.status, 0) << "import failed: " << result.err;
  // The path is returned even when the capture failed.
  return path;
}

platform::Rgba screenPixel(int x, int y) {
  for (const auto& monitor : desktopMonitors()) {
    const RootBox& b = monitor.box;
    // Right and bottom edges are exclusive, so adjoining monitors don't share a pixel.
    if (x < b.x || y < b.y || x >= b.x + b.width || y >= b.y + b.height) continue;
    platform::CaptureFilter filter;
    filter.displayId = monitor.id;
    platform::StreamConfiguration configuration;
    configuration.width = 1;
    configuration.height = 1;
    // The capture area is relative to the monitor: with its box at x = 1920, screen x 2000 becomes
    // 80.
    configuration.sourceRect = platform::Rect{double(x - b.x), double(y - b.y), 1, 1};
    auto frame = platform::captureScreenOnce(filter, configuration);
    const uint8_t* p = frame.pixels;
    // Alpha is set to opaque, whatever the capture holds.
    return frame.order == platform::PixelOrder::bgra ? platform::Rgba{p[2], p[1], p[0], 255}
                                                     : platform::Rgba{p[0], p[1], p[2], 255};
  }
  throw std::runtime_error("no monitor at " + std::to_string(x) + "," + std::to_string(y));
}

int windowsNamed(const std::string& name) {
  auto result = runProcess({"xwininfo", "-root", "-tree"});
  EXPECT_EQ(result.status, 0) << result.err;
  std::istringstream lines(result.out);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    // The quotes make the whole name match: "Editor" doesn't count "Editor 2".
    if (line.find("\"" + name + "\"") != std::string::npos) ++count;
  }
  return count;
}

// The tolerance is inclusive and applies to each channel by itself; alpha is not compared.
bool near(platform::Rgba a, platform::Rgba b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// Grey under a black veil of opacity alpha: level 200 at 0.3 gives 140. The level must be 0 to 255
// and alpha 0 to 1 for the result to fit a byte.
platform::Rgba veiled(int level, double alpha) {
  auto v = static_cast<uint8_t>(std::lround(level * (1 - alpha)));
  return {v, v, v, 255};
}

}  // namespace muvra::test
