// The workspace on the headless test desktop: focus changes made with xdotool, as openbox reports them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/loop/MainLoop.hpp"
#include "platform/x11/Monitors.hpp"
#include "platform/x11/WindowTree.hpp"
#include "platform/x11/X11Workspace.hpp"
#include "support/OutsideView.hpp"
#include "support/TestClient.hpp"
#include "support/WindowClient.hpp"

namespace muvra::platform::x11 {
namespace {

using test::ClientWindow;
using test::waitUntil;
using test::WindowClient;

// ASSERT_TRUE needs a void function and leaves just this one: a failure is recorded, but the
// calling test goes on.
void activate(unsigned long xid) { ASSERT_TRUE(test::activateWindow(xid)); }

// Reads the frame through a connection and a window tree of its own, giving a reference value that
// does not come from the workspace under test. It is empty when the tree cannot describe the
// window.
std::optional<Rect> managedFrame(unsigned long xid) {
  XDisplay display;
  Monitors monitors(display);
  auto window = WindowTree(display, monitors).describe(xid);
  if (!window) return std::nullopt;
  return window->frame;
}

Point centre(const Rect& r) { return Point{r.x + r.width / 2, r.y + r.height / 2}; }

class X11WorkspaceDesktop : public ::testing::Test {
 protected:
  // Both windows belong to one process and overlap: Alpha's client area is asked to span x 100 to
  // 500 and Beta's 300 to 700, so stacking decides which is seen in the shared part.
  X11WorkspaceDesktop()
      : client({ClientWindow("Alpha", 400, 300).at(100, 100), ClientWindow("Beta", 400, 300).at(300, 200)},
               "muvra-desk") {}

  // Members are built in this order, so the workspace exists before the client's windows appear
  // and outlives them.
  X11Workspace workspace;
  WindowClient client;
};

TEST_F(X11WorkspaceDesktop, TheFrontmostApplicationIsTheOwnerOfTheFocusedWindow) {
  activate(client.xid(1));
  auto app = workspace.frontmostApplication();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->pid, client.pid());
  EXPECT_EQ(app->name, "muvra-desk");
  EXPECT_EQ(app->bundleIdentifier, "Muvra-desk");
  EXPECT_EQ(app->bundlePath, std::nullopt);
  // Looking the process up by pid has to give the same record as asking for the frontmost one.
  EXPECT_EQ(workspace.application(client.pid()), app);

  auto focused = workspace.focusedWindow(client.pid());
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->number, client.xid(1));
  EXPECT_EQ(focused->title, "Beta");
  // The focus moves within the same process, so the answer has to follow the window and not just
  // the application.
  activate(client.xid(0));
  EXPECT_EQ(workspace.focusedWindow(client.pid())->number, client.xid(0));
  // The test process has no focused window, which gives an empty result.
  EXPECT_FALSE(workspace.focusedWindow(::getpid()));
}

TEST_F(X11WorkspaceDesktop, ReportsEveryChangeOfFocusOnTheLoop) {
  // Alpha gets the focus before the observer exists, so activating Beta later is sure to be a
  // change.
  activate(client.xid(0));
  MainLoop loop;
  // The loop runs on its own thread because the test thread blocks while it waits for the reports.
  std::thread runner([&] { loop.run(); });
  std::mutex mutex;
  std::vector<RunningApplication> heard;
  // Written on whichever thread runs the callback and read here, hence atomic.
  std::atomic<bool> onLoop{true};
  auto observation = workspace.observeActivations(loop, [&](const RunningApplication& app) {
    if (!loop.isLoopThread()) onLoop = false;
    std::lock_guard lock(mutex);
    heard.push_back(app);
  });
  // Both changes stay within one application and still have to be reported one by one.
  activate(client.xid(1));
  activate(client.xid(0));
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return heard.size() >= 2;
  }));
  // Dropping the observation ends the reports, so the activation that follows must not be heard.
  observation.reset();
  activate(client.xid(1));
  loop.invoke([] {});  // anything the focus change brought has been read
  loop.stop();
  runner.join();

  std::lock_guard lock(mutex);
  // Exactly two: neither the focus held at the start nor the change after the reset may be
  // counted.
  EXPECT_EQ(heard.size(), 2u);
  for (const auto& app : heard) EXPECT_EQ(app.pid, client.pid());
  EXPECT_TRUE(onLoop);
}

TEST_F(X11WorkspaceDesktop, DescribesWindowsAsTheWindowListDoes) {
  activate(client.xid(1));
  // Taken after the activation, when both windows are managed, so the frames include the
  // decoration.
  auto alphaFrame = managedFrame(client.xid(0));
  auto betaFrame = managedFrame(client.xid(1));
  ASSERT_TRUE(alphaFrame && betaFrame);

  auto alpha = workspace.window(client.xid(0));
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->bounds, *alphaFrame);
  EXPECT_EQ(alpha->ownerPid, client.pid());
  EXPECT_EQ(alpha->title, "Alpha");
  EXPECT_TRUE(alpha->onScreen);
  EXPECT_EQ(alpha->layer, 0);

  // Beta, activated last, lies over Alpha.
  auto above = workspace.windowsAbove(client.xid(0));
  // The result distinguishes an empty list, for a window with nothing above it, from no value, for
  // a window that does not exist.
  ASSERT_TRUE(above);
  ASSERT_FALSE(above->empty());
  EXPECT_EQ(above->front().number, client.xid(1));
  auto none = workspace.windowsAbove(client.xid(1));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Beta's centre also lies near Alpha's right edge, but Beta is on top there.
  EXPECT_EQ(workspace.windowAt(centre(*betaFrame))->number, client.xid(1));
  // Just inside Alpha's left edge, about 200 pixels to the left of where Beta begins.
  EXPECT_EQ(workspace.windowAt(Point{alphaFrame->x + 10, alphaFrame->y + 40})->number, client.xid(0));
  EXPECT_FALSE(workspace.windowAt(Point{4000, 1000}));  // empty desktop on the second monitor
  EXPECT_EQ(workspace.screenOrigin(), (Point{0, 0}));

  // No window has this id, so both queries have to give no value rather than an empty description
  // or list.
  EXPECT_FALSE(workspace.window(0x1fffffe));
  EXPECT_FALSE(workspace.windowsAbove(0x1fffffe));
}

TEST_F(X11WorkspaceDesktop, ProcessesThatEndedAreTerminated) {
  EXPECT_FALSE(workspace.isTerminated(::getpid()));
  EXPECT_FALSE(workspace.isTerminated(client.pid()));
  client.process().kill();
  // Asked right after the kill and without a wait, so the end of the process must be visible at
  // once.
  EXPECT_TRUE(workspace.isTerminated(client.pid()));
  EXPECT_FALSE(workspace.application(client.pid()));
  // Zero is not the pid of an application and counts as ended.
  EXPECT_TRUE(workspace.isTerminated(0));
}

}  // namespace
}  // namespace muvra::platform::x11
