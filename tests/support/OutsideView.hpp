#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/image/Image.hpp"
#include "support/ColourWindow.hpp"

// The desktop as a person and their tools see it from outside the recorder: xdotool for the pointer
// and keys, ImageMagick's `import` for screenshots, xwininfo for the windows there are.
namespace muvra::test {

// Runs xdotool with the arguments; fails the test when it fails.
void xdotool(const std::vector<std::string>& arguments);

// Makes the window the active one, as a pager would ask the window manager to. On a loaded machine the
// manager now and then lets a request pass unheeded, so it is asked again until the window is active;
// false when it never was within `timeout`.
bool activateWindow(unsigned long xid, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The whole screen (the root window) as `import -window root` takes it.
platform::Image importScreen();

// Takes a screenshot with `import` and keeps it as `name` in the folder of kept pictures; its path.
std::filesystem::path keepScreenshot(const std::string& name);

// The folder where desktop tests keep the pictures a reviewer looks at: $MUVRA_TEST_ARTIFACTS, else
// "artifacts" beside the test program. Made when missing.
std::filesystem::path artifactFolder();

// The colour of one pixel of the screen now (root coordinates), read the way the recorder reads it.
platform::Rgba screenPixel(int x, int y);

// How many windows of the desktop carry this name (override-redirect ones included), from xwininfo.
int windowsNamed(const std::string& name);

// Whether two colours differ by at most `tolerance` in each channel.
bool near(platform::Rgba a, platform::Rgba b, int tolerance = 2);
// A grey background `level` seen through black at `alpha`.
platform::Rgba veiled(int level, double alpha);

}  // namespace muvra::test
