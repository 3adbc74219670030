// The event tracker on the headless test desktop: real window switches made with xdotool, a click on a
// GTK button labelled through AT-SPI, and a desktop without an accessibility bus.

#include <gtest/gtest.h>
// Xlib defines None as a macro and gtest declares a type of that name, so gtest comes first.
#include <X11/Xlib.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "capture/EventTracker.hpp"
#include "capture/Screens.hpp"
#include "platform/HostClock.hpp"
#include "platform/access/AtspiAccessibility.hpp"
#include "platform/x11/X11Workspace.hpp"
#include "platform/x11/XDisplay.hpp"
#include "support/CapturedOutput.hpp"
#include "support/EnvOverride.hpp"
#include "support/FakePlatform.hpp"
#include "support/OutsideView.hpp"
#include "support/TempDir.hpp"
#include "support/TestClient.hpp"
#include "support/WindowClient.hpp"

namespace muvra {
namespace {

using platform::Point;
using platform::Rect;
using test::ClientWindow;
using test::waitUntil;
using test::WindowClient;
using test::xdotool;

// The real workspace, noting which window each focus question found.
class WatchedWorkspace : public platform::Workspace {
 public:
  // Set on whichever thread asks for the focus and read by the test's own thread, hence atomic. It
  // is 0 until a first window has been found.
  std::atomic<uint32_t> lastFocused{0};

  std::optional<platform::RunningApplication> frontmostApplication() override {
    return real_.frontmostApplication();
  }
  std::optional<platform::RunningApplication> application(int32_t pid) override {
    return real_.application(pid);
  }
  bool isTerminated(int32_t pid) override { return real_.isTerminated(pid); }
  std::unique_ptr<Observation> observeActivations(platform::MainLoop& loop,
                                                  ActivationHandler activated) override {
    return real_.observeActivations(loop, std::move(activated));
  }
  std::optional<platform::WorkspaceWindow> window(uint32_t number) override { return real_.window(number); }
  std::optional<std::vector<platform::WorkspaceWindow>> windowsAbove(uint32_t number) override {
    return real_.windowsAbove(number);
  }
  std::optional<platform::WorkspaceWindow> focusedWindow(int32_t pid) override {
    auto window = real_.focusedWindow(pid);
    // A question without an answer leaves the earlier number standing, so the value tells which
    // window was seen last, not whether one has the focus now.
    if (window) lastFocused = window->number;
    return window;
  }
  std::optional<platform::WorkspaceWindow> windowAt(Point quartz) override { return real_.windowAt(quartz); }
  Point screenOrigin() override { return real_.screenOrigin(); }

 private:
  platform::x11::X11Workspace real_;
};

// Runs the loop on a second thread while the test body drives the windows from its own. Starts and
// clicks therefore go through loop.invoke, whereas the stop is called directly.
class EventTrackerDesktop : public ::testing::Test {
 protected:
  // runner_ is declared last and so is built last: the loop and the other members exist by the
  // time the thread calls run().
  EventTrackerDesktop() : runner_([this] { loop.run(); }) {}

  ~EventTrackerDesktop() override {
    // Work still under way may hold the tracker. The weak pointer shows when the last holder has
    // let go, and that gets 30 seconds before the loop and its thread are ended.
    std::weak_ptr<EventTracker> gone = tracker;
    tracker.reset();
    EXPECT_TRUE(waitUntil([&] { return gone.expired(); }, std::chrono::seconds(30)));
    loop.stop();
    runner_.join();
  }

  bool trusted() {
    return waitUntil([&] { return accessibility->trusted(); }, std::chrono::seconds(30));
  }

  // Tracks the whole primary monitor, in Cocoa coordinates.
  void start() {
    tracker = EventTracker::create(pauses, {accessibility, workspace, nullptr, &loop, nullptr});
    Rect region = Screens::flip(Rect{0, 0, 2560, 1440});
    // The start is given on the recording's timeline, as PauseClock counts it, not as raw host
    // time.
    double startedAt = pauses.elapsed(platform::hostTimeSeconds());
    loop.invoke([&] {
      tracker->start(
          startedAt, [region] { return region; }, {}, std::nullopt);
    });
  }

  // Gives nullopt when events.json cannot be opened, which tells a recording that wrote no file
  // from one with an empty event list. Text that is not JSON makes parse throw and fails the test.
  std::optional<nlohmann::json> stop() {
    tracker->stop(folder.path());
    std::ifstream in(folder.path() / "events.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
  }

  static std::vector<nlohmann::json> ofType(const nlohmann::json& file, const std::string& type) {
    std::vector<nlohmann::json> found;
    for (const auto& event : file["events"]) {
      if (event["type"] == type) found.push_back(event);
    }
    return found;
  }

  PauseClock pauses;
  // Shared by the tracker and by accessibility below, whose initializer reads it, so it must stay
  // declared first.
  std::shared_ptr<WatchedWorkspace> workspace = std::make_shared<WatchedWorkspace>();
  std::shared_ptr<platform::AtspiAccessibility> accessibility =
      std::make_shared<platform::AtspiAccessibility>(std::chrono::seconds(5), workspace);
  test::TempDir folder;
  platform::MainLoop loop;
  std::shared_ptr<EventTracker> tracker;

 private:
  std::thread runner_;
};

TEST_F(EventTrackerDesktop, RecordsTheWindowSwitchesMadeWithXdotool) {
  WindowClient client(
      {ClientWindow("Alpha", 400, 300).at(100, 100), ClientWindow("Beta", 400, 300).at(700, 100)},
      "muvra-switcher");
  // Trust has to be there before the start, because a tracker started without it records nothing.
  ASSERT_TRUE(trusted());
  ASSERT_TRUE(test::activateWindow(client.xid(0)));
  start();
  // Each switch is looked at before the next one, so that no check stands in for two.
  ASSERT_TRUE(waitUntil([&] { return workspace->lastFocused == client.xid(0); }));
  ASSERT_TRUE(test::activateWindow(client.xid(1)));
  ASSERT_TRUE(waitUntil([&] { return workspace->lastFocused == client.xid(1); }));
  ASSERT_TRUE(test::activateWindow(client.xid(0)));
  ASSERT_TRUE(waitUntil([&] { return workspace->lastFocused == client.xid(0); }));

  auto file = stop();
  ASSERT_TRUE(file);
  auto windows = ofType(*file, "window");
  // One event for the window already in front at the start and one for each of the two switches.
  ASSERT_EQ(windows.size(), 3u) << file->dump();
  std::vector<std::string> titles;
  for (const auto& window : windows) {
    titles.push_back(window["title"]);
    EXPECT_EQ(window["app"], "muvra-switcher");
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Alpha", "Beta", "Alpha"}));
  // Real switches take an unknown time, so after the first event only the order is checked.
  EXPECT_EQ(windows[0]["t"], 0);
  EXPECT_LE(windows[1]["t"].get<int64_t>(), windows[2]["t"].get<int64_t>());
}

TEST_F(EventTrackerDesktop, LabelsAClickOnAGtkButtonWithItsRoleAndName) {
  WindowClient client({ClientWindow("T", 400, 300).at(200, 200).withButtons({"Save draft"})}, "muvra-labels");
  ASSERT_TRUE(trusted());
  Point button;
  {
    // The server is asked where the window's top left corner lies on the root window, since a
    // window manager may place it elsewhere than at the requested (200, 200).
    platform::x11::XDisplay display;
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display.get(), client.xid(0), display.root(), 0, 0, &x, &y, &child);
    // The buttons sit in a column 16 pixels in from the window's edges.
    button = Point{x + 200.0, y + 30.0};
  }
  // The application registers with the accessibility bus some time after its window shows.
  ASSERT_TRUE(waitUntil(
      [&] {
        auto hit = accessibility->elementAt(button);
        if (hit.code != platform::ax::success || !hit.value) return false;
        auto role = accessibility->attribute(hit.value, "AXRole");
        auto* text = std::get_if<std::string>(&role.value);
        return text && *text == "AXButton";
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100)));

  start();
  xdotool({"mousemove", std::to_string(int(button.x)), std::to_string(int(button.y))});
  xdotool({"click", "1"});
  // Shows that the point really lies on the button, so a wrong label further down cannot come from
  // a click beside it.
  EXPECT_EQ(client.waitForClick(0), "Save draft");
  // What the pointer tracker hands over for that click: the point in Cocoa coordinates and its time.
  Point cocoa = Screens::flip(button);
  // Taken after the wait above, because a click that is handed over too late keeps a placeholder
  // instead of its label.
  double clickedAt = platform::hostTimeSeconds();
  loop.invoke([&] { tracker->click(cocoa, clickedAt); });

  auto file = stop();
  ASSERT_TRUE(file);
  auto clicks = ofType(*file, "click");
  ASSERT_EQ(clicks.size(), 1u) << file->dump();
  EXPECT_EQ(clicks[0]["role"], "button");
  EXPECT_EQ(clicks[0]["label"], "Save draft");
  EXPECT_FALSE(clicks[0].contains("guarded"));
}

TEST_F(EventTrackerDesktop, WithoutAnAccessibilityBusWritesNoFile) {
  WindowClient client({ClientWindow("Alpha", 400, 300).at(100, 100)}, "muvra-nobus");
  ASSERT_TRUE(test::activateWindow(client.xid(0)));
  test::CapturedOutput output;
  {
    // The start and the click both run without the address; it comes back at the end of the block,
    // before the stop.
    test::EnvOverride noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    start();
    // The point lies inside Alpha, which was asked to cover (100, 100) to (500, 400), so an empty
    // spot on the desktop is not the reason for the missing file.
    loop.invoke([&] { tracker->click(Screens::flip(Point{300, 300}), platform::hostTimeSeconds()); });
  }
  EXPECT_FALSE(stop());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "events.json"));
  EXPECT_EQ(output.err(), "");
}

}  // namespace
}  // namespace muvra
