#include <gtest/gtest.h>
// Xlib defines None as a macro and gtest declares a type of that name, so gtest comes first.
#include <X11/extensions/Xrandr.h>

#include <memory>

#include "platform/x11/Monitors.hpp"

namespace muvra::platform::x11 {
namespace {

// The XID of the RandR output of that name, read through the screen resources.
RROutput outputNamed(XDisplay& display, const std::string& name) {
  std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> resources(
      XRRGetScreenResourcesCurrent(display.get(), display.root()), XRRFreeScreenResources);
  for (int i = 0; resources && i < resources->noutput; ++i) {
    std::unique_ptr<XRROutputInfo, decltype(&XRRFreeOutputInfo)> info(
        XRRGetOutputInfo(display.get(), resources.get(), resources->outputs[i]), XRRFreeOutputInfo);
    if (info && info->name == name) return resources->outputs[i];
  }
  return 0;
}

// The test desktop: "A" 2560x1440 at (0,0), primary, on the output "screen"; "B" 1920x1080 at (2560,0)
// without an output.
TEST(MonitorsDesktop, ListTheTwoMonitorsOfTheTestDesktop) {
  XDisplay display;
  Monitors monitors(display);
  ASSERT_EQ(monitors.list().size(), 2u);

  const Monitor& a = monitors.list()[0];
  EXPECT_EQ(a.name, "A");
  EXPECT_TRUE(a.primary);
  EXPECT_NE(outputNamed(display, "screen"), 0u);
  EXPECT_EQ(a.id, outputNamed(display, "screen"));
  EXPECT_EQ(a.root, (Rect{0, 0, 2560, 1440}));
  EXPECT_EQ(a.frame, (Rect{0, 0, 2560, 1440}));
  EXPECT_EQ(a.widthMm, 677);

  const Monitor& b = monitors.list()[1];
  EXPECT_EQ(b.name, "B");
  EXPECT_FALSE(b.primary);
  EXPECT_EQ(b.id, XInternAtom(display.get(), "B", True));
  EXPECT_EQ(b.frame, (Rect{2560, 0, 1920, 1080}));
  EXPECT_EQ(b.heightMm, 286);

  EXPECT_EQ(monitors.find(b.id), &b);
}

TEST(MonitorsDesktop, IdsStayTheSameAcrossConnections) {
  XDisplay first;
  XDisplay second;
  Monitors one(first);
  Monitors two(second);
  ASSERT_EQ(one.list().size(), two.list().size());
  for (size_t i = 0; i < one.list().size(); ++i) EXPECT_EQ(one.list()[i].id, two.list()[i].id);
}

}  // namespace
}  // namespace muvra::platform::x11
