// The stacking layer of top-level windows, from the window types and states their clients set.
#include <gtest/gtest.h>

#include "platform/x11/Monitors.hpp"
#include "platform/x11/WindowTree.hpp"
#include "support/Process.hpp"
#include "support/WindowClient.hpp"

namespace muvra::platform::x11 {
namespace {

using test::ClientWindow;

TEST(WindowLayerDesktopTest, DocksAndWindowsKeptAboveAreNotOrdinaryWindows) {
  test::WindowClient client(
      {ClientWindow("Plain", 300, 200).at(100, 100), ClientWindow("Dock", 300, 200).at(500, 100),
       ClientWindow("Above", 300, 200).at(900, 100)},
      "muvra-layers");
  // The 32a format makes xprop store the value as 32-bit atoms, the form a window type or state
  // has.
  auto xprop = [](unsigned long xid, const std::string& property, const std::string& value) {
    auto result = test::runProcess(
        {"xprop", "-id", std::to_string(xid), "-f", property, "32a", "-set", property, value});
    ASSERT_EQ(result.status, 0) << result.err;
  };
  xprop(client.xid(1), "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK");
  xprop(client.xid(2), "_NET_WM_STATE", "_NET_WM_STATE_ABOVE");

  XDisplay display;
  Monitors monitors(display);
  WindowTree tree(display, monitors);
  // value() throws when the tree does not know the window, so a missing window fails the test
  // instead of passing for some layer.
  auto layer = [&](size_t i) { return tree.describe(client.xid(i)).value().layer; };
  // The first window gets neither property from this test and is the baseline: the dock at 20 and
  // the kept-above window at 3 must both differ from 0.
  EXPECT_EQ(layer(0), 0);
  EXPECT_EQ(layer(1), 20);
  EXPECT_EQ(layer(2), 3);
}

}  // namespace
}  // namespace muvra::platform::x11
