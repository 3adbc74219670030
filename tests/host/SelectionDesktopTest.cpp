// "select" of the real binary on the headless test desktop, used the way a person uses it: the pointer
// and the keys come from xdotool, what the screen shows from an outside capture. The screenshots of the
// overlay are kept in the folder of kept pictures (see OutsideView.hpp) for a reviewer to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "base/Output.hpp"
#include "capture/CaptureTarget.hpp"
#include "overlay/ConfirmBar.hpp"
#include "overlay/WindowConfirm.hpp"
#include "services/Enumerate.hpp"
#include "support/ColourWindow.hpp"
#include "support/OutsideView.hpp"
#include "support/PrivateXServer.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"
#include "support/TestClient.hpp"
#include "support/WindowClient.hpp"

namespace muvra {
namespace {

using namespace std::chrono_literals;
using test::ClientWindow;
using test::screenPixel;
using test::xdotool;

const char* const panelName = "muvra selection";

std::string at(int v) { return std::to_string(v); }

// One recorder and its selections.
class SelectionDesktopTest : public ::testing::Test {
 protected:
  SelectionDesktopTest() : monitors(test::desktopMonitors()), recorder({MUVRA_BINARY}) {}
  // A test that failed half-way through a drag must not leave the button down for the next one.
  ~SelectionDesktopTest() override { test::runProcess({"xdotool", "mouseup", "1"}); }

  const test::RootBox& a() const { return monitors.at(0).box; }
  const test::RootBox& b() const { return monitors.at(1).box; }
  uint32_t idA() const { return monitors.at(0).id; }
  uint32_t idB() const { return monitors.at(1).id; }

  // Sends "select" and waits until a panel covers every monitor and `shown` holds (the fade is over).
  void select(const Payload& job, const std::function<bool()>& shown) {
    ASSERT_TRUE(recorder.send(Payload{{"cmd", "select"}, {"id", 1}, {"select", job}}.dump()));
    ASSERT_TRUE(test::waitUntil([&] { return test::windowsNamed(panelName) == int(monitors.size()); }));
    ASSERT_TRUE(test::waitUntil(shown)) << "the overlay did not show as expected";
  }

  // The reply to "select"; afterwards no panel is left and the keyboard is free again.
  Payload answer() {
    auto line = recorder.readLine(30s);
    if (!line) {
      ADD_FAILURE() << "no answer to select";
      return Payload::object();
    }
    EXPECT_EQ(test::windowsNamed(panelName), 0) << "a panel was left behind";
    return Payload::parse(*line);
  }

  Payload target(const CaptureTarget& t) { return Payload{{"id", 1}, {"ok", true}, {"target", t.encode()}}; }
  static Payload cancelled() { return Payload{{"cancelled", true}, {"id", 1}, {"ok", true}}; }

  // Keys typed now reach an ordinary window: nothing holds the keyboard any more.
  static void expectKeysReachOthers() {
    test::WindowClient typist({ClientWindow("Typist", 300, 200).at(1800, 1000).withButtons({"Typed"})},
                              "muvra-typist");
    typist.command("present 0");
    ASSERT_TRUE(test::waitUntil([&] {
      xdotool({"key", "space"});
      return typist.waitForClick(0, 300ms).has_value();
    }));
  }

  // The grey of the desktop behind the panels at a point, read before the overlay comes.
  static int level(int x, int y) { return screenPixel(x, y).r; }

  std::vector<test::DesktopMonitor> monitors;
  test::TestClient recorder;
};

TEST_F(SelectionDesktopTest, DisplayModeLightsTheScreenUnderThePointerAndAClickPicksIt) {
  const int ax = a().x + 700;
  const int ay = a().y + 700;
  const int bx = b().x + 700;
  const int by = b().y + 500;
  const int greyA = level(ax, ay);
  const int greyB = level(bx, by);
  xdotool({"mousemove", at(bx), at(by)});
  select({{"mode", "display"}}, [&] {
    return test::near(screenPixel(ax, ay), test::veiled(greyA, 0.42)) &&
           test::near(screenPixel(bx, by), test::veiled(greyB, 0.18));
  });
  test::keepScreenshot("display-pointer-on-second-monitor.png");

  xdotool({"mousemove", at(ax), at(ay)});
  ASSERT_TRUE(test::waitUntil([&] {
    return test::near(screenPixel(ax, ay), test::veiled(greyA, 0.18)) &&
           test::near(screenPixel(bx, by), test::veiled(greyB, 0.42));
  }));
  test::keepScreenshot("display-pointer-on-first-monitor.png");

  xdotool({"click", "1"});
  EXPECT_EQ(answer(), target({"display", idA(), std::nullopt, std::nullopt}));
  expectKeysReachOthers();
}

TEST_F(SelectionDesktopTest, AreaModeDrawsMovesResizesAndClampsThenReturnConfirms) {
  const int grey = level(a().x + 1800, a().y + 1200);
  xdotool({"mousemove", at(a().x + 1800), at(a().y + 1200)});
  // The default area starts on the monitor under the pointer, dimmed around.
  select({{"mode", "area"}, {"action", "Record"}},
         [&] { return test::near(screenPixel(a().x + 100, a().y + 100), test::veiled(grey, 0.5)); });
  test::keepScreenshot("area-default.png");

  // Draw, move by (100, 50), widen by 100, then take the corner into the other monitor.
  xdotool({"mousemove", at(a().x + 300), at(a().y + 200), "mousedown", "1", "mousemove", at(a().x + 600),
           at(a().y + 400), "mousemove", at(a().x + 900), at(a().y + 600)});
  ASSERT_TRUE(test::waitUntil(
      [&] { return test::near(screenPixel(a().x + 600, a().y + 400), test::veiled(grey, 0)); }));
  test::keepScreenshot("area-drawing.png");
  xdotool({"mouseup", "1"});
  ASSERT_TRUE(test::waitUntil(
      [&] { return test::near(screenPixel(a().x + 1000, a().y + 400), test::veiled(grey, 0.5)); }));
  test::keepScreenshot("area-drawn.png");

  xdotool({"mousemove", at(a().x + 600), at(a().y + 400), "mousedown", "1", "mousemove", at(a().x + 650),
           at(a().y + 420), "mousemove", at(a().x + 700), at(a().y + 450), "mouseup", "1"});
  xdotool({"mousemove", at(a().x + 1000), at(a().y + 450), "mousedown", "1", "mousemove", at(a().x + 1050),
           at(a().y + 450), "mousemove", at(a().x + 1100), at(a().y + 450), "mouseup", "1"});
  xdotool({"mousemove", at(a().x + 1100), at(a().y + 650), "mousedown", "1", "mousemove", at(b().x + 100),
           at(a().y + 680), "mousemove", at(b().x + 440), at(a().y + 700), "mouseup", "1"});
  ASSERT_TRUE(test::waitUntil(
      [&] { return test::near(screenPixel(a().x + 2500, a().y + 600), test::veiled(grey, 0)); }));
  test::keepScreenshot("area-clamped-at-the-monitor-edge.png");

  xdotool({"key", "Return"});
  EXPECT_EQ(answer(), target({"area", idA(), std::nullopt, CaptureTarget::Rect{400, 250, 2160, 450}}));
}

TEST_F(SelectionDesktopTest, TheLastAreaStartsOnItsMonitorAndTheBarsButtonConfirmsIt) {
  const CaptureTarget last{"area", idB(), std::nullopt, CaptureTarget::Rect{100, 80, 640, 360}};
  const int grey = level(b().x + 1500, b().y + 700);
  xdotool({"mousemove", at(a().x + 500), at(a().y + 500)});
  select({{"mode", "area"}, {"lastArea", last.encode()}},
         [&] { return test::near(screenPixel(b().x + 1500, b().y + 700), test::veiled(grey, 0.5)); });
  test::keepScreenshot("area-last-area-with-confirm-bar.png");

  // Where the bar's action button is: centred at the bottom of the monitor, as the view places it.
  platform::MainLoop loop;
  auto context = std::make_shared<OverlayContext>(
      loop, [] { return 0.0; }, nullptr);
  auto bar = std::make_shared<ConfirmBar>(
      context, "Capture", [] {}, [] {});
  auto size = bar->intrinsicContentSize();
  bar->setFrame({0, 0, size.width, size.height});
  platform::Rect button = bar->rect(ConfirmBar::Part::confirm);
  double left = std::floor((b().width - size.width) / 2);
  int x = b().x + int(left + button.x + button.width / 2);
  int y = b().y + b().height - int(30 + button.y + button.height / 2);
  xdotool({"mousemove", at(x), at(y), "click", "1"});
  EXPECT_EQ(answer(), target(last));
}

// The preset comes back on its own, 1.5 s after the overlay shows; nothing is waited for here, so a slow
// machine cannot miss the overlay (that the user's own end wins is a unit test of the run).
TEST_F(SelectionDesktopTest, APresetAnswersOnItsOwn) {
  const CaptureTarget preset{"area", idB(), std::nullopt, CaptureTarget::Rect{200, 100, 800, 450}};
  ASSERT_TRUE(recorder.send(
      Payload{{"cmd", "select"}, {"id", 1}, {"select", {{"mode", "area"}, {"preset", preset.encode()}}}}
          .dump()));
  EXPECT_EQ(answer(), target(preset));
}

TEST_F(SelectionDesktopTest, WindowModeHighlightsPicksCyclesAndConfirms) {
  test::WindowClient client({ClientWindow("Notes", 600, 400).at(300, 250).withButtons({"OK"}),
                             ClientWindow("Report draft", 500, 350).at(b().x + 500, 300)},
                            "muvra-notes");
  const unsigned long notes = client.xid(0);
  const unsigned long report = client.xid(1);
  std::optional<platform::Rect> notesFrame;
  ASSERT_TRUE(test::waitUntil([&] {
    for (const auto& w : Enumerate::shareableContent().windows) {
      if (w.id == notes && w.frame.width > 600) notesFrame = w.frame;
    }
    return notesFrame.has_value();
  }));
  const int inside = int(notesFrame->x + 300);
  const int insideY = int(notesFrame->y + 300);
  const int grey = level(a().x + 2000, a().y + 1000);
  auto veiled = [&] { return test::near(screenPixel(a().x + 2000, a().y + 1000), test::veiled(grey, 0.42)); };

  // Hover highlights the window under the pointer; a click picks it, Return confirms.
  xdotool({"mousemove", at(inside), at(insideY)});
  select({{"mode", "window"}}, veiled);
  test::keepScreenshot("window-hover.png");
  xdotool({"click", "1"});
  // The pick fades in; the picture is for people, nothing is read from it.
  std::this_thread::sleep_for(400ms);
  test::keepScreenshot("window-picked.png");
  xdotool({"key", "Return"});
  EXPECT_EQ(answer(), target({"window", std::nullopt, uint32_t(notes), std::nullopt}));

  // Tab picks the front-most window, Shift+Tab goes back round to the last one.
  select({{"mode", "window"}}, veiled);
  xdotool({"key", "Tab"});
  std::this_thread::sleep_for(400ms);
  test::keepScreenshot("window-tab.png");
  xdotool({"key", "Tab", "shift+Tab", "shift+Tab", "Return"});
  Payload cycled = answer();
  uint32_t last = cycled["target"].value("windowId", 0u);
  EXPECT_TRUE(last == notes || last == report) << cycled;

  // A double click confirms the window it picks.
  select({{"mode", "window"}}, veiled);
  xdotool({"mousemove", at(inside), at(insideY), "click", "--repeat", "2", "--delay", "80", "1"});
  EXPECT_EQ(answer(), target({"window", std::nullopt, uint32_t(notes), std::nullopt}));

  // The confirm button under the picked window confirms it.
  select({{"mode", "window"}, {"action", "Record"}}, veiled);
  xdotool({"click", "1"});
  platform::MainLoop loop;
  auto context = std::make_shared<OverlayContext>(
      loop, [] { return 0.0; }, nullptr);
  auto button = std::make_shared<WindowConfirm>(
      context, "Record", [] {}, [] {});
  const double height = a().height;
  platform::Rect window{notesFrame->x, height - notesFrame->y - notesFrame->height, notesFrame->width,
                        notesFrame->height};
  platform::Rect place =
      WindowConfirm::placement(button->intrinsicContentSize(), window, {0, 0, double(a().width), height});
  std::this_thread::sleep_for(400ms);
  test::keepScreenshot("window-picked-record.png");
  xdotool({"mousemove", at(int(place.x + 40)), at(int(height - (place.y + 18 + 25))), "click", "1"});
  EXPECT_EQ(answer(), target({"window", std::nullopt, uint32_t(notes), std::nullopt}));
}

TEST_F(SelectionDesktopTest, EscapeRightClicksAndUnknownModesCancel) {
  const int grey = level(a().x + 2000, a().y + 300);
  const int x = a().x + 2000;
  const int y = a().y + 300;
  auto veiledAt = [&](double alpha) {
    return [=] { return test::near(screenPixel(x, y), test::veiled(grey, alpha)); };
  };
  xdotool({"mousemove", at(a().x + 1000), at(a().y + 700)});
  select({{"mode", "area"}}, veiledAt(0.5));
  xdotool({"key", "Escape"});
  EXPECT_EQ(answer(), cancelled());

  select({{"mode", "window"}}, veiledAt(0.42));
  xdotool({"click", "3"});
  EXPECT_EQ(answer(), cancelled());

  // A mode of no known name: panels like display mode, clicks and keys that never answer a target.
  select({{"mode", "screen"}}, veiledAt(0.42));
  test::keepScreenshot("unknown-mode.png");
  xdotool({"mousemove", at(a().x + 300), at(a().y + 300), "mousedown", "1", "mousemove", at(a().x + 900),
           at(a().y + 700), "mouseup", "1", "click", "--repeat", "2", "--delay", "80", "1", "key", "Return"});
  xdotool({"key", "Escape"});
  EXPECT_EQ(answer(), cancelled());
  expectKeysReachOthers();
}

// A parent that goes away while the overlay is up (its end of the input closed, nothing pressed) takes
// the overlay with it: the panels leave at once, and the process ends as at the end of its input, the
// recording in progress finished first.
TEST_F(SelectionDesktopTest, AParentThatGoesAwayTakesTheOverlayWithIt) {
  test::TempDir dir;
  const std::string folder = dir.file("take");
  ASSERT_TRUE(
      recorder.send(Payload{{"cmd", "start"}, {"id", 0}, {"displayId", idB()}, {"output", folder}}.dump()));
  ASSERT_TRUE(recorder.waitForLine(
      [](const std::string& line) { return Payload::parse(line).value("id", -1) == 0; }, 30s));
  select({{"mode", "area"}}, [] { return true; });
  recorder.closeInput();
  std::vector<Payload> lines;
  while (auto line = recorder.readLine(30s)) lines.push_back(Payload::parse(*line));
  EXPECT_EQ(recorder.wait(30s), 0);
  EXPECT_EQ(test::windowsNamed(panelName), 0) << "a panel was left behind";
  EXPECT_NE(std::find(lines.begin(), lines.end(), cancelled()), lines.end());
  const auto stopped = std::find_if(lines.begin(), lines.end(),
                                    [](const Payload& line) { return line.value("event", "") == "stopped"; });
  ASSERT_NE(stopped, lines.end());
  EXPECT_GT((*stopped)["frames"].get<int>(), 0);
  EXPECT_TRUE(std::filesystem::exists(folder + "/screen.mp4"));
}

TEST_F(SelectionDesktopTest, ADisplayServerThatGoesAwayEndsTheSelectionWithAnError) {
  test::PrivateXServer server;
  test::TestClient lonely({MUVRA_BINARY}, {{"DISPLAY", server.displayName()}});
  ASSERT_TRUE(lonely.send(R"({"cmd":"select","id":2,"select":{"mode":"area"}})"));
  // A fresh server and a sanitized recorder on a loaded machine take their time to show the panel.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        auto tree = test::runProcess({"xwininfo", "-display", server.displayName(), "-root", "-tree"});
        return tree.out.find(panelName) != std::string::npos;
      },
      30s));
  server.stop();
  auto line = lonely.readLine(20s);
  ASSERT_TRUE(line);
  EXPECT_EQ(Payload::parse(*line), Payload::parse(R"({"error":"Lost the connection to the X display )" +
                                                  server.displayName() + R"(","id":2,"ok":false})"));

  test::TestClient nowhere({MUVRA_BINARY}, {{"DISPLAY", std::nullopt}});
  ASSERT_TRUE(nowhere.send(R"({"cmd":"select","id":3,"select":{"mode":"area"}})"));
  auto refused = nowhere.readLine(20s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(Payload::parse(*refused),
            Payload::parse(R"({"error":"Cannot open display: DISPLAY is not set","id":3,"ok":false})"));
}

}  // namespace
}  // namespace muvra
