/*
 * Checks the window list against real clients, on the desktop with its window manager and on a
 * bare private server. The fixture builds new Monitors and a new WindowTree for each query, so
 * every poll sees the current state. Window managers act on requests in their own time, so tests
 * first wait for framed() and then poll for the effect of a raise, close, iconify or move.
 * Expected frames come from managerFrame, which gets them by a different route than the tree.
 */
#include <gtest/gtest.h>
// Xlib defines None as a macro and gtest declares a type of that name, so gtest comes first.
#include <X11/Xlib.h>

#include <algorithm>

#include "platform/x11/WindowTree.hpp"
#include "platform/x11/XErrorTrap.hpp"
#include "support/PrivateXServer.hpp"
#include "support/TestClient.hpp"
#include "support/WindowClient.hpp"

namespace muvra::platform::x11 {
namespace {

using namespace std::chrono_literals;
using test::ClientWindow;
using test::waitUntil;
using test::WindowClient;

// The window manager's frame around a client: the child of the root that holds it, border included.
// Found by walking up the tree, independently of the frame extents the tree reads.
Rect managerFrame(XDisplay& display, Window client) {
  // Climbs from the client until the parent is the root. A client that was never reparented is its
  // own frame. If the window vanishes on the way, the query fails and an empty rectangle is
  // returned.
  Window window = client;
  for (;;) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display.get(), window, &root, &parent, &children, &count)) return {};
    // Xlib allocates the child list even though just the parent is wanted here.
    if (children) XFree(children);
    if (parent == root) break;
    window = parent;
  }
  XWindowAttributes attributes;
  XGetWindowAttributes(display.get(), window, &attributes);
  // X gives the position of the border's outer corner but a size without the border, hence twice
  // the border on each dimension.
  int border = attributes.border_width;
  return Rect{double(attributes.x), double(attributes.y), double(attributes.width + 2 * border),
              double(attributes.height + 2 * border)};
}

class WindowTreeDesktop : public ::testing::Test {
 protected:
  std::optional<TopLevelWindow> describe(Window client) {
    Monitors monitors(display);
    return WindowTree(display, monitors).describe(client);
  }

  std::vector<TopLevelWindow> windows() {
    Monitors monitors(display);
    return WindowTree(display, monitors).windows();
  }

  // Waits until the window manager has framed the window and shows it.
  bool framed(Window client) {
    // The two frames are read one after the other and may disagree while the manager is still
    // reparenting; polling goes on until they match.
    return waitUntil([&] {
      auto window = describe(client);
      return window && window->onScreen && window->frame == managerFrame(display, client);
    });
  }

  std::vector<Window> order() {
    std::vector<Window> ids;
    for (const auto& window : windows()) ids.push_back(window.id);
    return ids;
  }

  XDisplay display;
};

TEST_F(WindowTreeDesktop, DescribesTheWindowsOfAClient) {
  WindowClient client({{"Alpha", 400, 300}, {"Ünïcode ✓", 320, 200}, {std::nullopt, 200, 150}});
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(framed(client.xid(i))) << "window " << i;

  auto listed = windows();
  std::vector<std::string> titles;
  for (size_t i = 0; i < 3; ++i) {
    // Matched by id, as the stacking order of the three windows is not fixed by the test.
    auto found = std::find_if(listed.begin(), listed.end(), [&](auto& w) { return w.id == client.xid(i); });
    ASSERT_NE(found, listed.end()) << "window " << i;
    titles.push_back(found->title);
    EXPECT_EQ(found->pid, client.pid());
    EXPECT_EQ(found->appName, "muvra-client");
    EXPECT_EQ(found->instanceName, "muvra-client");
    EXPECT_EQ(found->className, "Muvra-client");
    EXPECT_TRUE(found->onScreen);
  }
  // The window created without a title is listed with an empty one, not left out.
  EXPECT_EQ(titles, (std::vector<std::string>{"Alpha", "Ünïcode ✓", ""}));

  // The frame is the decorated window, larger than the client.
  auto alpha = describe(client.xid(0));
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->frame, managerFrame(display, client.xid(0)));
  EXPECT_GT(alpha->frame.width, 400);
  EXPECT_GT(alpha->frame.height, 300);
  EXPECT_EQ(alpha->frame, alpha->root);  // the primary monitor sits at the root's origin
}

TEST_F(WindowTreeDesktop, ListsWindowsFrontToBack) {
  WindowClient client({{"Back"}, {"Front"}});
  ASSERT_TRUE(framed(client.xid(0)));
  ASSERT_TRUE(framed(client.xid(1)));
  // True only if both windows are listed; a smaller index means nearer the front.
  auto inOrder = [&](Window front, Window back) {
    auto ids = order();
    auto f = std::find(ids.begin(), ids.end(), front);
    auto b = std::find(ids.begin(), ids.end(), back);
    return f != ids.end() && b != ids.end() && f < b;
  };
  XRaiseWindow(display.get(), client.xid(0));
  // Xlib buffers the raise, and the polls below run on other requests; flushing sends it at once.
  XFlush(display.get());
  EXPECT_TRUE(waitUntil([&] { return inOrder(client.xid(0), client.xid(1)); }));
  XRaiseWindow(display.get(), client.xid(1));
  XFlush(display.get());
  EXPECT_TRUE(waitUntil([&] { return inOrder(client.xid(1), client.xid(0)); }));
}

TEST_F(WindowTreeDesktop, ClosedWindowsGoAndMinimisedOnesAreOffScreen) {
  WindowClient client({{"Closing"}, {"Minimising"}});
  ASSERT_TRUE(framed(client.xid(0)));
  ASSERT_TRUE(framed(client.xid(1)));

  client.command("close 0");
  // Closing removes the window from the tree altogether, while the iconified one below is still
  // described, with onScreen false.
  EXPECT_TRUE(waitUntil([&] { return !describe(client.xid(0)); }));
  auto ids = order();
  EXPECT_EQ(std::find(ids.begin(), ids.end(), client.xid(0)), ids.end());

  client.command("iconify 1");
  EXPECT_TRUE(waitUntil([&] {
    auto window = describe(client.xid(1));
    return window && !window->onScreen;
  }));
}

TEST_F(WindowTreeDesktop, WindowsOnTheSecondMonitorHaveFramesThere) {
  WindowClient client({ClientWindow("Right", 300, 200).at(2800, 300)});
  ASSERT_TRUE(framed(client.xid(0)));
  // A position given at creation is a request the window manager may override, so the move is
  // asked for again once the window is framed.
  client.command("move 0 2800 300");
  EXPECT_TRUE(waitUntil([&] {
    auto window = describe(client.xid(0));
    // 2560 is the left edge of the second monitor. The range leaves room for the frame's
    // decorations around x = 2800.
    return window && window->frame.x >= 2560 && window->frame.x < 2900;
  })) << describe(client.xid(0))->frame.x;
}

TEST(WindowTreeBare, WithoutAWindowManagerTheChildrenOfTheRootAreTheWindows) {
  // Declared before the display, so the connection closes before its server goes away.
  test::PrivateXServer server;
  XDisplay display(server.displayName());
  auto make = [&](bool overrideRedirect, bool mapped) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = overrideRedirect;
    Window window = XCreateWindow(display.get(), display.root(), 10, 20, 100, 50, 2, CopyFromParent,
                                  InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    if (mapped) XMapWindow(display.get(), window);
    return window;
  };
  Window bottom = make(false, true);
  make(true, true);  // a menu or tooltip: no window of its own
  Window hidden = make(false, false);
  Window top = make(false, true);
  XStoreName(display.get(), top, "Top");
  XSync(display.get(), False);

  Monitors monitors(display);
  WindowTree tree(display, monitors);
  // New windows are stacked on top, so front to back is the reverse of creation. The unmapped
  // window keeps its place in the middle, and the override-redirect one is left out.
  EXPECT_EQ(tree.clients(), (std::vector<Window>{top, hidden, bottom}));
  auto windows = tree.windows();
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0].title, "Top");
  EXPECT_TRUE(windows[0].onScreen);
  EXPECT_FALSE(windows[1].onScreen);
  EXPECT_EQ(windows[0].appName, std::nullopt);           // neither pid nor class
  // 100 + 2 * 2 = 104 and 50 + 2 * 2 = 54.
  EXPECT_EQ(windows[0].frame, (Rect{10, 20, 104, 54}));  // the border is part of the window
}

TEST_F(WindowTreeDesktop, AWindowThatIsGoneIsNothingAndNoStrayError) {
  // Compared with its own earlier value, since the counter may already have been raised before
  // this test.
  uint64_t unclaimed = unclaimedXErrors();
  EXPECT_FALSE(describe(0x1fffffe));
  EXPECT_EQ(unclaimedXErrors(), unclaimed);
}

}  // namespace
}  // namespace muvra::platform::x11
