// The pointer tracker on the headless test desktop: the real pointer, clicks and keys, driven by xdotool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "capture/CursorTracker.hpp"
#include "platform/HostClock.hpp"
#include "support/Process.hpp"
#include "support/RunningLoop.hpp"
#include "support/TempDir.hpp"
#include "support/TestClient.hpp"
#include "support/WindowClient.hpp"

namespace muvra {
namespace {

using platform::InputEvent;
using platform::Point;
using platform::Rect;
using Sample = CursorTracker::Sample;
using test::waitUntil;

using test::RunningLoop;

// A failed ASSERT returns from this helper alone, not from the test calling it; the test goes on
// and usually fails at its next wait.
void xdotool(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "xdotool");
  auto result = test::runProcess(arguments);
  ASSERT_EQ(result.status, 0) << result.err;
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CursorTrackerDesktop, RecordsThePointerClicksAndKeys) {
  // Clicks and keys go to a window of ours: on the bare desktop the window manager opens menus.
  test::WindowClient client({test::ClientWindow("Muvra Tracker Target", 600, 500).at(400, 200)});
  RunningLoop running;
  PauseClock pauses;
  auto tracker = CursorTracker::create(pauses, {nullptr, &running.loop, nullptr});
  auto input = platform::InputMonitor::slot().get();
  test::TempDir folder;

  std::mutex mutex;
  std::vector<Point> clicks;
  // The loop's thread counts while the test's thread reads, so the counter is atomic; the click
  // list is guarded by the mutex for the same reason.
  std::atomic<int> ticks{0};
  // The primary monitor (2560 x 1440 at the root's origin) in the Cocoa space: pixels are root
  // coordinates.
  auto frame = [&ticks] {
    ++ticks;
    return Rect{0, 0, 2560, 1440};
  };
  // Waits for a number of further samples, counted from the moment of the call, by watching how
  // often the region is asked for.
  auto waitTicks = [&](int count) {
    int from = ticks;
    return waitUntil([&] { return ticks >= from + count; });
  };
  // Before the first sample this gives a position of -1, -1, which no wait below takes for a real
  // one.
  auto last = [&] {
    auto samples = tracker->samples();
    return samples.empty() ? Sample{-1, -1, -1, false, false} : samples.back();
  };

  xdotool({"mousemove", "500", "300"});
  // xdotool counts y downwards from the top and the Cocoa space upwards from the bottom: 1440 -
  // 300 = 1140. Waiting here keeps an old pointer position out of the first sample.
  ASSERT_TRUE(waitUntil([&] { return input->mouseLocation() == Point{500, 1140}; }));
  // Started on the loop's own thread, where the sampling runs too.
  running.loop.invoke([&] {
    tracker->start(pauses.elapsed(platform::hostTimeSeconds()), frame, 1, {}, [&](Point at, double) {
      std::lock_guard lock(mutex);
      clicks.push_back(at);
    });
  });
  EXPECT_TRUE(tracker->clicksAvailable());

  xdotool({"mousemove", "640", "360"});
  EXPECT_TRUE(waitUntil([&] { return last().x == 640 && last().y == 360; })) << last().x << "," << last().y;

  // Press and release are sent apart, and each is waited for, because a quick click could begin
  // and end between two samples.
  xdotool({"mousedown", "1"});
  EXPECT_TRUE(waitUntil([&] { return last().down; }));
  xdotool({"mouseup", "1"});
  EXPECT_TRUE(waitUntil([&] { return !last().down; }));

  // This click may be too short for a sample to show it, but it still reaches the callback; with
  // the press above that makes two.
  xdotool({"click", "1"});
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return clicks.size() == 2;
  }));

  xdotool({"key", "a"});
  auto keyMarks = [&] {
    auto samples = tracker->samples();
    return std::count_if(samples.begin(), samples.end(), [](const Sample& s) { return s.key; });
  };
  EXPECT_TRUE(waitUntil([&] { return keyMarks() == 1; }));

  // A witness on the same desktop tells when the shortcut has come through.
  std::atomic<bool> shortcutSeen{false};
  // That a shortcut leaves no mark can be checked only once it has surely arrived. The control
  // flag tells it from the plain key sent before.
  auto witness = input->addGlobalMonitor(platform::eventMask(InputEvent::keyDown), running.loop,
                                         [&](const InputEvent& event) {
                                           if (event.modifierFlags & InputEvent::controlFlag)
                                             shortcutSeen = true;
                                         });
  xdotool({"keydown", "ctrl", "key", "a", "keyup", "ctrl"});
  EXPECT_TRUE(waitUntil([&] { return shortcutSeen.load(); }));
  // Three more samples give a wrongly kept key press the time to show up as a second mark.
  EXPECT_TRUE(waitTicks(3));
  EXPECT_EQ(keyMarks(), 1);
  witness.reset();

  // Stopping on the loop keeps a sample from being taken while the file is written.
  size_t count = running.loop.invoke([&] { return tracker->stop(folder.path()); });
  std::string bytes = readFile(folder.file("cursor.json"));
  ASSERT_GE(count, 4u);

  // The file itself: compact, one object per sample with the keys t, x, y, down, key in that order.
  EXPECT_EQ(bytes.find_first_of(" \n\t\r"), std::string::npos);
  auto parsed = nlohmann::ordered_json::parse(bytes);
  ASSERT_TRUE(parsed.is_array());
  EXPECT_EQ(parsed.size(), count);
  const std::vector<std::string> keysInOrder = {"t", "x", "y", "down", "key"};
  int64_t previous = -1;
  bool sawTarget = false;
  bool sawDown = false;
  int keys = 0;
  for (const auto& item : parsed) {
    std::vector<std::string> names;
    for (const auto& entry : item.items()) names.push_back(entry.key());
    EXPECT_EQ(names, keysInOrder);
    EXPECT_TRUE(item["t"].is_number_integer() && item["x"].is_number_integer() &&
                item["y"].is_number_integer());
    // Equal times are allowed, since they are whole milliseconds; going backwards is not.
    EXPECT_GE(item["t"].get<int64_t>(), previous);
    previous = item["t"].get<int64_t>();
    sawTarget |= item["x"] == 640 && item["y"] == 360;
    sawDown |= item["down"] == true;
    keys += item["key"] == true;
  }
  EXPECT_TRUE(sawTarget);
  EXPECT_TRUE(sawDown);
  // The plain key alone; the shortcut must be missing from the file as well.
  EXPECT_EQ(keys, 1);
  std::lock_guard lock(mutex);
  ASSERT_EQ(clicks.size(), 2u);
  // Clicks are reported in the Cocoa space, 1440 - 360 = 1080, while the samples hold y = 360
  // counted from the top.
  EXPECT_EQ(clicks[1], (Point{640, 1080}));
}

}  // namespace
}  // namespace muvra
