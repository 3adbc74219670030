#include <gtest/gtest.h>
// Xlib defines None as a macro and gtest declares a type of that name, so gtest comes first.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/x11/ShmImage.hpp"
#include "platform/x11/XDisplay.hpp"

namespace muvra::platform::x11 {
namespace {

constexpr std::size_t kPictureBytes = std::size_t(1920) * 1080 * 4;

// A window of its own colour, so that the pictures read have known pixels whatever the desktop shows.
class ShmImageDesktop : public ::testing::Test {
 protected:
  ShmImageDesktop()
      : screen(DefaultScreen(display.get())),
        window(XCreateSimpleWindow(display.get(), display.root(), 0, 0, 64, 48, 0, 0, 0x00336699)) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    XChangeWindowAttributes(display.get(), window, CWOverrideRedirect, &attributes);
    XMapRaised(display.get(), window);
    XSync(display.get(), False);
  }
  ~ShmImageDesktop() override { XDestroyWindow(display.get(), window); }

  ShmImage image(int width, int height) {
    return ShmImage(display, DefaultVisual(display.get(), screen), DefaultDepth(display.get(), screen), width,
                    height);
  }

  XDisplay display;
  int screen;
  Window window;
};

TEST_F(ShmImageDesktop, PreparesAFewSegmentsHoweverSmallThePicture) {
  struct Case {
    int width;
    int height;
    std::size_t bytes;
    std::size_t segments;
  };
  // Eight 1080p pictures' worth is eight segments of 1080p, but no more than eight of a small area,
  // and at least one when a single picture is larger than what was asked.
  for (const Case& c : std::vector<Case>{
           {1920, 1080, 8 * kPictureBytes, 8}, {16, 16, 8 * kPictureBytes, 8}, {1920, 1080, 0, 1}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    ShmImage picture = image(c.width, c.height);
    if (!picture.shared()) GTEST_SKIP() << "the X server offers no shared memory";
    picture.prepare(display.root(), 0, 0, c.bytes);
    EXPECT_EQ(picture.segments(), c.segments);
  }
}

TEST_F(ShmImageDesktop, PicturesReadIntoPreparedSegmentsAreTheWindows) {
  ShmImage picture = image(32, 24);
  if (!picture.shared()) GTEST_SKIP() << "the X server offers no shared memory";
  picture.prepare(window, 0, 0, 8 * kPictureBytes);
  // Each read takes another prepared segment while the ones before stay held.
  std::vector<std::shared_ptr<const void>> held;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(picture.grab(window, 8, 8));
    held.push_back(picture.held());
    const PixelView pixels = picture.pixels();
    for (int y = 0; y < pixels.height; ++y) {
      for (int x = 0; x < pixels.width; ++x) {
        const std::uint8_t* p = pixels.pixels + y * pixels.stride + x * 4;
        ASSERT_EQ(p[0], 0x99);  // blue first
        ASSERT_EQ(p[1], 0x66);
        ASSERT_EQ(p[2], 0x33);
      }
    }
  }
  EXPECT_EQ(picture.segments(), 10u);
}

}  // namespace
}  // namespace muvra::platform::x11
