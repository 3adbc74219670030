#include <gtest/gtest.h>
// Xlib defines None as a macro and gtest declares a type of that name, so gtest comes first.
#include <X11/Xlib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

#include "platform/access/AtspiAccessibility.hpp"
#include "platform/x11/Monitors.hpp"
#include "platform/x11/WindowTree.hpp"
#include "platform/x11/X11Workspace.hpp"
#include "platform/x11/XDisplay.hpp"
#include "support/OutsideView.hpp"
#include "support/TestClient.hpp"
#include "support/WindowClient.hpp"

namespace muvra::platform {
namespace {

using test::ClientWindow;
using test::waitUntil;
using test::WindowClient;

// The session bus starts the accessibility bus launcher on the first call, which may outlast one
// call's limit on a loaded machine; it answers soon after.
bool waitForTrust(AtspiAccessibility& accessibility) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool trusted = accessibility.trusted();
  while (!trusted && std::chrono::steady_clock::now() < deadline) trusted = accessibility.trusted();
  return trusted;
}

TEST(AtspiAccessibilityDesktopTest, TrustedWhenTheSessionBusHasTheAccessibilityBus) {
  AtspiAccessibility accessibility;
  EXPECT_TRUE(waitForTrust(accessibility));
}

std::string textOf(const AxResult<AxValue>& result) {
  auto* text = std::get_if<std::string>(&result.value);
  return result.code == ax::success && text ? *text : "(" + std::to_string(result.code) + ")";
}

AxElement elementOf(const AxResult<AxValue>& result) {
  auto* element = std::get_if<AxElement>(&result.value);
  return result.code == ax::success && element ? *element : nullptr;
}

// A GTK window with one button, and the point in the middle of the button (Quartz; the primary
// monitor sits at the root's origin).
class AtspiElementsDesktop : public ::testing::Test {
 protected:
  AtspiElementsDesktop()
      : workspace(std::make_shared<x11::X11Workspace>()),
        accessibility(std::chrono::seconds(5), workspace),
        client({ClientWindow("T", 400, 300).at(200, 200).withButtons({"Save draft"})}, "muvra-labels") {
    x11::XDisplay display;
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display.get(), client.xid(0), display.root(), 0, 0, &x, &y, &child);
    // The buttons sit in a column 16 pixels in from the window's edges.
    button = Point{x + 200.0, y + 30.0};
  }

  // The application registers with the accessibility bus some time after its window shows.
  bool buttonIsAccessible() {
    return waitUntil(
        [&] {
          auto hit = accessibility.elementAt(button);
          return hit.code == ax::success && hit.value &&
                 textOf(accessibility.attribute(hit.value, "AXRole")) == "AXButton";
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
  }

  std::shared_ptr<x11::X11Workspace> workspace;
  AtspiAccessibility accessibility;
  WindowClient client;
  Point button;
};

TEST_F(AtspiElementsDesktop, TheElementAtAButtonIsTheButtonWithItsTitleAndItsWindowAbove) {
  ASSERT_TRUE(waitForTrust(accessibility));
  ASSERT_TRUE(buttonIsAccessible());
  auto hit = accessibility.elementAt(button);
  EXPECT_EQ(textOf(accessibility.attribute(hit.value, "AXTitle")), "Save draft");
  EXPECT_EQ(accessibility.processId(hit.value).value, client.pid());

  auto names = accessibility.attributeNames(hit.value);
  ASSERT_EQ(names.code, ax::success);
  EXPECT_EQ(std::count(names.value.begin(), names.value.end(), "AXEditableAncestor"), 0);
  EXPECT_FALSE(accessibility.isSettable(hit.value, "AXValue").value);

  // Up the parents to the window, whose title is the window's.
  std::vector<std::string> roles;
  AxElement current = hit.value;
  for (int level = 0; level < 10 && current; ++level) {
    current = elementOf(accessibility.attribute(current, "AXParent"));
    if (!current) break;
    roles.push_back(textOf(accessibility.attribute(current, "AXRole")));
    if (roles.back() == "AXWindow") {
      EXPECT_EQ(textOf(accessibility.attribute(current, "AXTitle")), "T");
      break;
    }
  }
  ASSERT_FALSE(roles.empty());
  EXPECT_EQ(roles.back(), "AXWindow");

  auto children = accessibility.attribute(hit.value, "AXChildren");
  EXPECT_EQ(children.code, ax::success);
}

TEST_F(AtspiElementsDesktop, AnApplicationsFocusedWindowIsTheWindowListsWindow) {
  ASSERT_TRUE(test::activateWindow(client.xid(0)));
  auto app = accessibility.application(client.pid());
  EXPECT_EQ(textOf(accessibility.attribute(app, "AXRole")), "AXApplication");
  EXPECT_EQ(textOf(accessibility.attribute(app, "AXTitle")), "muvra-labels");
  auto window = elementOf(accessibility.attribute(app, "AXFocusedWindow"));
  ASSERT_TRUE(window);
  EXPECT_EQ(textOf(accessibility.attribute(window, "AXTitle")), "T");

  auto listed = workspace->window(client.xid(0));
  ASSERT_TRUE(listed);
  auto position = accessibility.attribute(window, "AXPosition");
  auto size = accessibility.attribute(window, "AXSize");
  EXPECT_EQ(std::get<Point>(position.value), (Point{listed->bounds.x, listed->bounds.y}));
  EXPECT_EQ(std::get<Size>(size.value), (Size{listed->bounds.width, listed->bounds.height}));

  // Nothing here switches an application's tree: it is always exposed.
  EXPECT_EQ(accessibility.attribute(app, "AXManualAccessibility").code, ax::attributeUnsupported);
  EXPECT_EQ(accessibility.setAttribute(app, "AXManualAccessibility", true), ax::attributeUnsupported);
}

TEST_F(AtspiElementsDesktop, EmptyDesktopHasNoElementAndAHungApplicationNoAnswer) {
  ASSERT_TRUE(waitForTrust(accessibility));
  ASSERT_TRUE(buttonIsAccessible());
  auto empty = accessibility.elementAt(Point{4000, 1000});
  EXPECT_EQ(empty.code, ax::success);
  EXPECT_FALSE(empty.value);

  accessibility.setMessagingTimeout(0.1);
  ASSERT_EQ(::kill(client.pid(), SIGSTOP), 0);
  auto hung = accessibility.elementAt(button);
  ::kill(client.pid(), SIGCONT);
  EXPECT_EQ(hung.code, ax::cannotComplete);
  EXPECT_FALSE(hung.value);
  EXPECT_TRUE(buttonIsAccessible());
}

}  // namespace
}  // namespace muvra::platform
