// The pointer and the desktop's input on the headless test desktop, driven by xdotool.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "platform/loop/MainLoop.hpp"
#include "platform/x11/X11InputMonitor.hpp"
#include "support/CapturedOutput.hpp"
#include "support/PrivateXServer.hpp"
#include "support/Process.hpp"
#include "support/RunningLoop.hpp"
#include "support/TestClient.hpp"
#include "support/WindowClient.hpp"

namespace muvra::platform::x11 {
namespace {

using test::waitUntil;

// A loop of the test's own, run on a thread (the process's main loop stays untouched).
using test::RunningLoop;

// The events a monitor delivered, in order.
class Seen {
 public:
  // The returned handler captures this, so a Seen has to outlive the monitor it is given to. The
  // tests declare it first, which destroys it last.
  InputMonitor::Handler handler() {
    return [this](const InputEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    };
  }
  // Returns a copy made under the lock, so a test can compare it while further events arrive.
  std::vector<InputEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t size() { return events().size(); }

 private:
  std::mutex mutex_;
  std::vector<InputEvent> events_;
};

// "keyDown 0x40000", readable when a comparison fails.
std::vector<std::string> describe(const std::vector<InputEvent>& events) {
  std::vector<std::string> texts;
  for (const InputEvent& event : events) {
    std::ostringstream text;
    // Any type other than the two button events is printed as keyDown.
    text << (event.type == InputEvent::leftMouseDown ? "leftMouseDown"
             : event.type == InputEvent::leftMouseUp ? "leftMouseUp"
                                                     : "keyDown")
         << " 0x" << std::hex << event.modifierFlags;
    texts.push_back(text.str());
  }
  return texts;
}

// A void function, as ASSERT_EQ demands; a failure ends this helper and is recorded against the
// running test.
void run(const std::vector<std::string>& argv, const std::optional<std::string>& display = std::nullopt) {
  test::ProcessOptions options;
  if (display) options.env["DISPLAY"] = *display;
  auto result = test::runProcess(argv, options);
  ASSERT_EQ(result.status, 0) << argv[0] << ": " << result.err;
}

void xdotool(std::vector<std::string> arguments, const std::optional<std::string>& display = std::nullopt) {
  arguments.insert(arguments.begin(), "xdotool");
  run(arguments, display);
}

// The bits 0x400, 0x4 and 0x2. Monitors added with this mask deliver left button presses, left
// button releases and key presses in the tests below.
constexpr InputEventMask clicksAndKeys = 0x406;

TEST(X11InputMonitorDesktop, ThePointerIsInTheCocoaSpaceOfThePrimaryScreen) {
  X11InputMonitor input;
  struct Case {
    int rootX;
    int rootY;
    Point cocoa;
  };
  // Monitor A (2560 x 1440 at the origin) is the first screen; B lies to its right.
  const Case cases[] = {{100, 200, {100, 1240}}, {0, 0, {0, 1440}}, {3000, 100, {3000, 1340}}};
  for (const Case& c : cases) {
    xdotool({"mousemove", std::to_string(c.rootX), std::to_string(c.rootY)});
    EXPECT_TRUE(waitUntil([&] { return input.mouseLocation() == c.cocoa; }))
        << c.rootX << "," << c.rootY << " gave " << input.mouseLocation().x << "," << input.mouseLocation().y;
  }
}

TEST(X11InputMonitorDesktop, TheLeftButtonHeld) {
  X11InputMonitor input;
  xdotool({"mousemove", "3500", "900"});
  xdotool({"mousedown", "1"});
  // The left button alone reads as 1; the state is polled because xdotool acts through a
  // connection of its own.
  EXPECT_TRUE(waitUntil([&] { return input.pressedMouseButtons() == 1; }));
  xdotool({"mouseup", "1"});
  EXPECT_TRUE(waitUntil([&] { return input.pressedMouseButtons() == 0; }));
}

TEST(X11InputMonitorDesktop, TheWindowAtALocationIsTheClientWindow) {
  test::WindowClient client({test::ClientWindow("Muvra Pointer Target", 400, 300).at(300, 300)});
  X11InputMonitor input;
  // Inside the window's client area, in the Cocoa space: y = 1440 - 450.
  EXPECT_TRUE(waitUntil([&] {
    // Root (500, 450) lies within the client, which was asked to span 300 to 700 by 300 to 600.
    // Polling covers the time until the window is mapped and placed.
    return input.windowNumberAt({500, 990}) == client.xid(0);
  })) << input.windowNumberAt({500, 990});
  // Cocoa y 100 is root y 1340, below the bottom edge of B at 1080, so no window is there.
  EXPECT_EQ(input.windowNumberAt({4000, 100}), 0u);
  // This x does not even fit the 16-bit coordinates of the X protocol, and must still give 0.
  EXPECT_EQ(input.windowNumberAt({-50000, 100}), 0u);
}

TEST(X11InputMonitorDesktop, MonitorsDeliverTheirEventsWithTheModifiersHeld) {
  // The clicks land in a window of ours: on the bare desktop the window manager opens menus.
  test::WindowClient client({test::ClientWindow("Muvra Input Target", 400, 400).at(3300, 700)});
  X11InputMonitor input;
  RunningLoop running;
  Seen all;
  Seen keys;
  Seen gone;
  auto allMonitor = input.addGlobalMonitor(clicksAndKeys, running.loop, all.handler());
  auto keyMonitor = input.addGlobalMonitor(eventMask(InputEvent::keyDown), running.loop, keys.handler());
  auto goneMonitor = input.addGlobalMonitor(clicksAndKeys, running.loop, gone.handler());
  // Removed before any input is made, so its handler must stay silent while the other two receive
  // events.
  goneMonitor.reset();

  xdotool({"mousemove", "3500", "900"});
  xdotool({"click", "1"});
  xdotool({"key", "a"});
  // The modifier's own press is not reported as a key: each of these three lines gives a single
  // keyDown, carrying the flag of the modifier held.
  xdotool({"keydown", "ctrl", "key", "a", "keyup", "ctrl"});
  xdotool({"keydown", "shift", "key", "a", "keyup", "shift"});
  xdotool({"keydown", "super", "key", "x", "keyup", "super"});
  xdotool({"mousedown", "3"});  // not the left button
  xdotool({"mouseup", "3"});
  // Marks the end of the input. A right button event delivered by mistake would come before this
  // key and spoil the comparison.
  xdotool({"key", "b"});

  const std::vector<InputEvent> expected = {
      {InputEvent::leftMouseDown, 0},
      {InputEvent::leftMouseUp, 0},
      {InputEvent::keyDown, 0},
      {InputEvent::keyDown, InputEvent::controlFlag},
      {InputEvent::keyDown, InputEvent::shiftFlag},
      {InputEvent::keyDown, InputEvent::commandFlag},
      {InputEvent::keyDown, 0},
  };
  // At least, not exactly: surplus events should show up in the readable comparison below rather
  // than as a timeout.
  EXPECT_TRUE(waitUntil([&] { return all.size() >= expected.size(); })) << all.size();
  EXPECT_EQ(describe(all.events()), describe(expected));
  EXPECT_TRUE(waitUntil([&] { return keys.size() >= 5; }));
  // The key monitor sees the same sequence without the two button events at the front, 7 - 2 = 5.
  EXPECT_EQ(describe(keys.events()), describe({expected.begin() + 2, expected.end()}));
  EXPECT_TRUE(gone.events().empty());
}

TEST(X11InputMonitorDesktop, FollowsTheScreenLayout) {
  test::PrivateXServer server;
  std::string name = server.displayName();
  X11InputMonitor input(name);
  // Holds a connection: a bare server starts afresh whenever its last client leaves.
  input.mouseLocation();
  xdotool({"mousemove", "10", "20"}, name);
  // 480 - 20 = 460: the bare server's screen is 480 high.
  EXPECT_TRUE(waitUntil([&] { return input.mouseLocation() == Point{10, 460}; }));

  // A smaller primary monitor, then one away from the origin.
  run({"xrandr", "--setmonitor", "*A", "320/100x240/100+0+0", "screen"}, name);
  EXPECT_TRUE(waitUntil([&] {
    // The pointer has not moved; only the primary's height changed, so y is now 240 - 20 = 220.
    return input.mouseLocation() == Point{10, 220};
  })) << input.mouseLocation().x
      << "," << input.mouseLocation().y;
  run({"xrandr", "--delmonitor", "A"}, name);
  run({"xrandr", "--setmonitor", "*C", "320/100x240/100+100+50", "screen"}, name);
  EXPECT_TRUE(waitUntil([&] {
    // Measured from the new primary at (100, 50): x is 10 - 100 = -90 and y is 240 - (20 - 50) =
    // 270.
    return input.mouseLocation() == Point{-90, 270};
  })) << input.mouseLocation().x
      << "," << input.mouseLocation().y;
}

TEST(X11InputMonitorDesktop, ALostDisplayEndsTheEventsAndKeepsTheLastLocation) {
  test::CapturedOutput output;
  // Held by pointer so that the server can be stopped in the middle of the test.
  auto server = std::make_unique<test::PrivateXServer>();
  std::string name = server->displayName();
  X11InputMonitor input(name);
  RunningLoop running;
  Seen seen;
  auto monitor = input.addGlobalMonitor(clicksAndKeys, running.loop, seen.handler());
  xdotool({"mousemove", "10", "20"}, name);
  xdotool({"key", "a"}, name);
  // Both the event and the location must have arrived before the server goes, as the checks below
  // rely on that last known state.
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 1 && input.mouseLocation() == Point{10, 460}; }));

  server.reset();
  EXPECT_EQ(input.mouseLocation(), (Point{10, 460}));
  // Without a display there is no last value to keep for buttons and windows: both answer 0.
  EXPECT_EQ(input.pressedMouseButtons(), 0u);
  EXPECT_EQ(input.windowNumberAt({10, 460}), 0u);
  // The loop goes on serving, and the monitor goes quietly.
  EXPECT_TRUE(waitUntil([&] {
    return output.err().find("Lost the connection to the X display " + name) != std::string::npos;
  })) << output.err();
  // A value returned through the loop proves that its thread still runs tasks after the connection
  // was lost.
  EXPECT_EQ(running.loop.invoke([] { return 7; }), 7);
  monitor.reset();
  try {
    // Adding a monitor needs a working display and reports its absence by throwing, unlike the
    // queries above, which return a value.
    input.addGlobalMonitor(clicksAndKeys, running.loop, seen.handler());
    ADD_FAILURE() << "a monitor on a display that is gone";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open display " + name);
  }
  // Neither the lost connection nor the refused monitor may have produced an event: the single key
  // press is still all there is.
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace muvra::platform::x11
