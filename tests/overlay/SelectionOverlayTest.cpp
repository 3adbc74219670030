// The selection run over a fake desktop: where it starts, its keys, its picks and how it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "capture/Screens.hpp"
#include "overlay/SelectionOverlay.hpp"
#include "overlay/SelectionView.hpp"
#include "support/FakeOverlayDesktop.hpp"
#include "support/FakePlatform.hpp"
#include "support/RunningLoop.hpp"
#include "support/TestClient.hpp"

namespace muvra {
namespace {

using platform::OverlayKey;
using platform::PanelEvent;
using platform::Rect;
using test::FakeOverlayDesktop;

constexpr uint32_t displayA = 1;
constexpr uint32_t displayB = 2;

// The shift flag matters only for Tab in these tests, where it reverses the direction of the
// cycle.
OverlayKey key(uint16_t code, bool shift = false) {
  return OverlayKey{code, shift ? OverlayKey::shiftFlag : 0};
}

// The fields are mode, display, window id and rectangle. The rectangle is relative to the
// display's own top left corner, so an area on displayB does not include its offset of 1440.
CaptureTarget areaOn(uint32_t display, CaptureTarget::Rect rect) {
  return {"area", display, std::nullopt, rect};
}

// Each test drives one or more overlays by hand: it sets the mouse, windows and clock, starts a
// run, sends keys or panel events, and calls deliver() before it reads answers or failures.
class SelectionOverlayTest : public ::testing::Test {
 protected:
  // The pointer starts on displayA, so a run without hints puts its area there. Tests that want
  // the other screen move the mouse before start(), because the starting state is taken from the
  // pointer without any event.
  SelectionOverlayTest() {
    // A 1440 × 900 screen with a 25-point panel at its top, and a 1920 × 1080 one to its right.
    record->screens = {{displayA, {0, 0, 1440, 900}, {0, 25, 1440, 875}, 1},
                       {displayB, {1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}, 1}};
    record->mouse = {500, 500};
  }

  // Set the windows and the mouse before calling this, as the run begins here. The overlay's
  // callbacks point into the fixture, which therefore has to outlive the run.
  std::shared_ptr<SelectionOverlay> start(const SelectJob& job) {
    SelectionOverlay::Platform platform;
    platform.loop = &loop;
    platform.listWindows = [this] { return windows; };
    platform.clock = [this] { return now; };
    auto overlay =
        std::make_shared<SelectionOverlay>(job, std::make_unique<FakeOverlayDesktop>(record), platform);
    // One of the two callbacks reports how the run ended, and either stops the loop so that
    // deliver() returns.
    overlay->run(
        [this](std::optional<CaptureTarget> target) {
          answers.push_back(std::move(target));
          loop.stop();
        },
        [this](const std::string& reason) {
          failures.push_back(reason);
          loop.stop();
        });
    return overlay;
  }

  // Runs the loop until the overlay has delivered its answer.
  void deliver() {
    // The one-shot guard turns a missing answer into failed expectations instead of a hang. It is
    // cancelled afterwards so that it cannot stop the loop during a later deliver() of the same
    // test.
    auto guard = loop.addTimer(std::chrono::seconds(10), false, [this] { loop.stop(); });
    loop.run();
    loop.cancelTimer(guard);
  }

  // The index follows record->screens: 0 is displayA, 1 is displayB. Use it only while the run is
  // up, since an ended run has no windows left.
  static SelectionView& view(const std::shared_ptr<SelectionOverlay>& overlay, size_t i) {
    return overlay->windows().at(i)->selectionView();
  }

  platform::MainLoop loop;
  // Time stands still unless a test moves it, so a fade stays at its first value until then.
  double now = 10;
  // Shared with the fake desktop, so that a test can still read what happened to the panels after
  // the overlay has destroyed that desktop.
  std::shared_ptr<FakeOverlayDesktop::Record> record = std::make_shared<FakeOverlayDesktop::Record>();
  std::vector<WindowList::Entry> windows;
  // One entry for each answer, where an empty optional means cancelled. A vector holding one
  // nullopt is thus a cancelled run, while an empty vector means that no answer came.
  std::vector<std::optional<CaptureTarget>> answers;
  std::vector<std::string> failures;
};

TEST_F(SelectionOverlayTest, OnePanelPerScreenFadingInAboveEverything) {
  auto overlay = start(SelectJob{"area", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_EQ(record->panels.size(), 2u);
  EXPECT_EQ(record->panels[0]->frame, (Rect{0, 0, 1440, 900}));
  EXPECT_EQ(record->panels[1]->frame, (Rect{1440, 0, 1920, 1080}));
  EXPECT_TRUE(record->started);
  for (const auto& panel : record->panels) {
    EXPECT_TRUE(panel->front);
    EXPECT_EQ(panel->alpha, 0);
  }
  // Moving the clock alone changes nothing on the panels; the tick applies the new time, by which
  // the fade is complete.
  now += 0.2;
  overlay->context().animator.tick();
  for (const auto& panel : record->panels) EXPECT_EQ(panel->alpha, 1);
  // The job names no action, so the button falls back to this word.
  EXPECT_EQ(view(overlay, 0).confirmBar().action(), "Capture");

  EXPECT_TRUE(overlay->handleKey(key(OverlayKey::escape)));
  deliver();
  EXPECT_EQ(answers, (std::vector<std::optional<CaptureTarget>>{std::nullopt}));
  // Everything of the run is gone before the answer: panels, keyboard, connection, timers.
  for (const auto& panel : record->panels) EXPECT_TRUE(panel->closed);
  EXPECT_TRUE(record->stopped);
  EXPECT_TRUE(record->destroyed);
  EXPECT_EQ(overlay->context().timers.active(), 0u);
  EXPECT_TRUE(overlay->windows().empty());
}

TEST_F(SelectionOverlayTest, TheStartingAreaComesFromThePresetThenTheLastAreaThenThePointer) {
  struct Case {
    const char* what;
    std::optional<CaptureTarget> lastArea;
    std::optional<CaptureTarget> preset;
    std::optional<CaptureTarget> onA;
    std::optional<CaptureTarget> onB;
  };
  // The default area on displayA is half the width at 16:9, 720 × 405, centred in the whole
  // 900-point screen and not in the 875 points below the panel: x = (1440 - 720) / 2 = 360, y =
  // (900 - 405) / 2 = 247.5, which becomes 247. A hint that is too large is cut first and then
  // moved: -50 with width 5000 becomes 0 with 1440, and 1400 with width 200 becomes 1440 - 200 =
  // 1240.
  const Case cases[] = {
      {"no hint: the default area under the pointer", std::nullopt, std::nullopt,
       areaOn(displayA, {360, 247, 720, 405}), std::nullopt},
      {"a window preset hides the last area: the default area under the pointer",
       areaOn(displayA, {10, 10, 300, 300}), CaptureTarget{"window", std::nullopt, 9, std::nullopt},
       areaOn(displayA, {360, 247, 720, 405}), std::nullopt},
      {"the preset wins over the last area", areaOn(displayA, {10, 10, 300, 300}),
       areaOn(displayB, {100, 100, 300, 200}), std::nullopt, areaOn(displayB, {100, 100, 300, 200})},
      {"a last area on a display that is gone", areaOn(99, {10, 10, 300, 300}), std::nullopt,
       areaOn(displayA, {360, 247, 720, 405}), std::nullopt},
      {"cut to the screen and moved inside", areaOn(displayA, {-50, 30, 5000, 200}), std::nullopt,
       areaOn(displayA, {0, 30, 1440, 200}), std::nullopt},
      {"moved inside", areaOn(displayA, {1400, 850, 200, 100}), std::nullopt,
       areaOn(displayA, {1240, 800, 200, 100}), std::nullopt},
      {"too thin after cutting", areaOn(displayA, {10, 10, 5, 300}), std::nullopt,
       areaOn(displayA, {360, 247, 720, 405}), std::nullopt},
  };
  for (const auto& c : cases) {
    // The record and the answers outlive each run, so both are emptied, or the count below would
    // include earlier cases.
    answers.clear();
    record->panels.clear();
    auto overlay = start(SelectJob{"area", std::nullopt, c.lastArea, c.preset});
    EXPECT_EQ(view(overlay, 0).currentTarget(), c.onA) << c.what;
    EXPECT_EQ(view(overlay, 1).currentTarget(), c.onB) << c.what;
    overlay->handleKey(key(OverlayKey::escape));
    deliver();
    EXPECT_EQ(answers.size(), 1u) << c.what;
  }
  // On the other screen when the pointer is there.
  record->mouse = {2000, 300};
  auto overlay = start(SelectJob{"area", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_FALSE(view(overlay, 0).currentTarget());
  // Half of 1920 at 16:9 is 960 × 540, centred at (1920 - 960) / 2 = 480 and (1080 - 540) / 2 =
  // 270, counted from the screen's own corner.
  EXPECT_EQ(view(overlay, 1).currentTarget(), areaOn(displayB, {480, 270, 960, 540}));
  overlay->end(std::nullopt);
  deliver();
}

TEST_F(SelectionOverlayTest, KeysConfirmCancelOrPassAndOnlyTheFirstEndCounts) {
  auto overlay = start(SelectJob{"area", std::nullopt, std::nullopt, std::nullopt});
  // A press and release without a drag, outside the default area, drops the selection and leaves
  // nothing to confirm.
  view(overlay, 0).mouseDown({100, 100}, 1);
  view(overlay, 0).mouseUp({100, 100});
  EXPECT_FALSE(view(overlay, 0).currentTarget());
  EXPECT_TRUE(overlay->handleKey(key(OverlayKey::returnKey))) << "swallowed with nothing to confirm";
  EXPECT_TRUE(overlay->running());
  EXPECT_FALSE(overlay->handleKey(key(OverlayKey::tab))) << "Tab is for window mode";
  EXPECT_FALSE(overlay->handleKey(key(OverlayKey::other)));

  // Through the desktop's keyboard, as the user types.
  record->panels[1]->send(PanelEvent::Type::mouseDown, 100, 100);
  // The drag from (100, 100) to (400, 300) gives the 300 × 200 area expected below, on the second
  // screen although the run began on the first.
  record->panels[1]->send(PanelEvent::Type::mouseDragged, 400, 300);
  record->panels[1]->send(PanelEvent::Type::mouseUp, 400, 300);
  record->handlers.key(key(OverlayKey::keypadEnter));
  // The keypad's Enter has already ended the run with a target, so neither this cancel nor the
  // Escape after it may add or replace an answer.
  overlay->end(std::nullopt);
  record->handlers.key(key(OverlayKey::escape));
  deliver();
  EXPECT_EQ(answers, (std::vector<std::optional<CaptureTarget>>{areaOn(displayB, {100, 100, 300, 200})}));
  // Once the run is over, even Escape is passed on instead of swallowed.
  EXPECT_FALSE(overlay->handleKey(key(OverlayKey::escape)));
}

TEST_F(SelectionOverlayTest, TabCyclesTheWindowsAndTheButtonShowsOnThePickedWindowsScreen) {
  // Cocoa frames: the first screen is 900 points high.
  const WindowList::Entry a{31, {100, 300, 500, 400}, 10, "Mail \u00B7 Inbox"};
  // Its x of 1600 lies past 1440, which makes it the one window on displayB; the expectations on
  // the controls below rest on that.
  const WindowList::Entry b{32, {1600, 200, 600, 500}, 11, "Notes"};
  const WindowList::Entry c{33, {800, 100, 400, 300}, 12, "Terminal"};
  windows = {a, b, c};
  auto overlay = start(SelectJob{"window", std::string("Record"), std::nullopt, std::nullopt});
  EXPECT_EQ(overlay->candidates(), windows);
  EXPECT_TRUE(view(overlay, 0).windowHint().shown());

  // With nothing picked, Tab takes the first window. Shift+Tab from 31 wraps back to the last, 33,
  // and Tab from there wraps forward to 31.
  const std::pair<OverlayKey, uint32_t> steps[] = {
      {key(OverlayKey::tab), 31},       {key(OverlayKey::tab), 32}, {key(OverlayKey::tab, true), 31},
      {key(OverlayKey::tab, true), 33}, {key(OverlayKey::tab), 31},
  };
  for (const auto& [k, expected] : steps) {
    EXPECT_TRUE(overlay->handleKey(k));
    ASSERT_TRUE(overlay->picked());
    EXPECT_EQ(overlay->picked()->id, expected);
    bool onA = expected != 32;
    EXPECT_EQ(view(overlay, 0).controlsHere(), onA) << expected;
    EXPECT_EQ(view(overlay, 1).controlsHere(), !onA) << expected;
    EXPECT_FALSE(view(overlay, 1).windowHint().shown());
  }
  EXPECT_EQ(view(overlay, 0).windowConfirm().label(), "Record this window");

  // A click over empty space unpicks everywhere and brings the hint back.
  record->panels[0]->send(PanelEvent::Type::mouseMoved, 1400, 880);
  record->panels[0]->send(PanelEvent::Type::mouseDown, 1400, 880);
  EXPECT_FALSE(overlay->picked());
  EXPECT_TRUE(view(overlay, 1).windowHint().shown());

  // With nothing picked, Shift+Tab starts from the end of the list, hence window 33 in the answer.
  EXPECT_TRUE(overlay->handleKey(key(OverlayKey::tab, true)));
  overlay->handleKey(key(OverlayKey::returnKey));
  deliver();
  EXPECT_EQ(
      answers,
      (std::vector<std::optional<CaptureTarget>>{CaptureTarget{"window", std::nullopt, 33, std::nullopt}}));
}

TEST_F(SelectionOverlayTest, TabWithoutWindowsIsSwallowed) {
  auto overlay = start(SelectJob{"window", std::nullopt, std::nullopt, std::nullopt});
  // Window mode keeps Tab to itself even with an empty list, unlike area mode, which lets it pass.
  EXPECT_TRUE(overlay->handleKey(key(OverlayKey::tab)));
  EXPECT_FALSE(overlay->picked());
  overlay->end(std::nullopt);
  deliver();
}

TEST_F(SelectionOverlayTest, DisplayModeLightsOnlyTheScreenUnderThePointer) {
  record->mouse = {2000, 300};
  auto overlay = start(SelectJob{"display", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_FALSE(view(overlay, 0).hover());
  EXPECT_TRUE(view(overlay, 1).hover());
  // Black at 0.42 has alpha 0.42 × 255 = 107.1, and at 0.18 it has 45.9, rounded to 46.
  EXPECT_EQ(record->panels[0]->paint().alphaAt(700, 450), 107);                          // black at 0.42
  EXPECT_EQ(record->panels[1]->paint().alphaAt(900, 500), 46);                           // black at 0.18
  EXPECT_EQ(record->panels[1]->paint().at(1, 500), (platform::Rgba{0, 122, 255, 255}));  // the outline

  // Moving over: the other screen lights up, this one goes dark.
  record->panels[1]->send(PanelEvent::Type::mouseExited, -5, 500);
  // Points are relative to each panel: -5 on the second screen is the same place as 1435 on the
  // first.
  record->panels[0]->send(PanelEvent::Type::mouseEntered, 1435, 500);
  EXPECT_TRUE(view(overlay, 0).hover());
  EXPECT_FALSE(view(overlay, 1).hover());
  // In display mode the press alone confirms, with no Return needed.
  record->panels[0]->send(PanelEvent::Type::mouseDown, 1435, 500);
  deliver();
  EXPECT_EQ(answers, (std::vector<std::optional<CaptureTarget>>{
                         CaptureTarget{"display", displayA, std::nullopt, std::nullopt}}));
}

TEST_F(SelectionOverlayTest, AnUnknownModeShowsPanelsButNeverAnswersATarget) {
  // The preset is a valid area, so an answer or a hole in the veil would show that it had been
  // used despite the mode.
  auto overlay = start(SelectJob{"screen", std::nullopt, std::nullopt, areaOn(displayA, {10, 10, 300, 300})});
  ASSERT_EQ(record->panels.size(), 2u);
  const auto& panel = record->panels[0];
  panel->send(PanelEvent::Type::mouseDown, 100, 100);
  panel->send(PanelEvent::Type::mouseDragged, 500, 500);
  panel->send(PanelEvent::Type::mouseUp, 500, 500);
  // The last argument makes this a double click, which must not confirm anything either.
  panel->send(PanelEvent::Type::mouseDown, 300, 300, 2);
  EXPECT_TRUE(overlay->handleKey(key(OverlayKey::returnKey)));
  EXPECT_TRUE(overlay->running());
  EXPECT_EQ(panel->paint().alphaAt(300, 300), 107) << "veiled like display mode, no hole";
  // The right button cancels in this mode too, so the user can still get out.
  panel->send(PanelEvent::Type::rightMouseDown, 300, 300);
  deliver();
  EXPECT_EQ(answers, (std::vector<std::optional<CaptureTarget>>{std::nullopt}));
}

TEST_F(SelectionOverlayTest, NoTimerOfTheRunFiresAfterItsAnswer) {
  windows = {{41, {100, 300, 500, 400}, 10, "Mail"}};
  auto overlay =
      start(SelectJob{"window", std::nullopt, std::nullopt, CaptureTarget{"display", displayA, {}, {}}});
  overlay->handleKey(key(OverlayKey::tab));
  EXPECT_TRUE(view(overlay, 0).animating());
  EXPECT_GT(overlay->context().timers.active(), 1u);  // the preset, the highlight, the fades
  overlay->handleKey(key(OverlayKey::escape));
  // The timers are gone as soon as Escape returns, before the loop runs again, so none can fire
  // while the answer is on its way.
  EXPECT_EQ(overlay->context().timers.active(), 0u);
  deliver();
  EXPECT_EQ(answers, (std::vector<std::optional<CaptureTarget>>{std::nullopt}));
  EXPECT_TRUE(overlay->context().timers.closed());
}

TEST_F(SelectionOverlayTest, TheRunEndsWithTheReasonWhenTheDesktopGoesAway) {
  auto overlay = start(SelectJob{"area", std::nullopt, std::nullopt, std::nullopt});
  // A lost desktop is reported through the failure callback with its reason and must not look like
  // a cancel, so answers stays empty.
  record->handlers.lost("Lost the connection to the X display :5");
  deliver();
  EXPECT_EQ(failures, std::vector<std::string>{"Lost the connection to the X display :5"});
  EXPECT_TRUE(answers.empty());
  for (const auto& panel : record->panels) EXPECT_TRUE(panel->closed);
}

// A parent that goes away ends a run that is up at once as cancelled, panels and all, and a run asked
// for afterwards answers cancelled without showing anything.
TEST(SelectionOverlaySelectTest, ACancelEndsTheRunUpAndEveryLaterOne) {
  // select() blocks its caller until the run ends, so the loop has to run on a thread of its own.
  test::RunningLoop running;
  auto record = std::make_shared<FakeOverlayDesktop::Record>();
  record->screens = {{displayA, {0, 0, 1440, 900}, {0, 25, 1440, 875}, 1}};
  int opened = 0;  // the calling thread's own
  SelectionOverlay::Platform platform;
  platform.loop = &running.loop;
  platform.openDesktop = [&] {
    ++opened;
    return std::make_unique<FakeOverlayDesktop>(record);
  };
  platform.listWindows = [] { return std::vector<WindowList::Entry>{}; };
  std::stop_source parentGone;
  // A second thread cancels, as this one is held in select(). It waits for a panel first, so that
  // the stop meets a run that is up, and looks at the record through invoke() because the loop's
  // thread changes it.
  std::thread parent([&] {
    EXPECT_TRUE(
        test::waitUntil([&] { return running.loop.invoke([&] { return !record->panels.empty(); }); }));
    parentGone.request_stop();
  });
  const SelectJob job{"area", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(SelectionOverlay::select(job, platform, parentGone.get_token()), std::nullopt);
  parent.join();
  EXPECT_TRUE(running.loop.invoke([&] { return record->stopped; }));

  // The token is already stopped, so this call returns cancelled without opening a desktop, and
  // the count stays at 1.
  EXPECT_EQ(SelectionOverlay::select(job, platform, parentGone.get_token()), std::nullopt);
  EXPECT_EQ(opened, 1);
}

TEST(WindowListTest, CandidatesAreOrdinaryWindowsOfOthersLargerThan40Points) {
  auto screens = std::make_shared<test::FakeScreenService>();
  // The height of the first screen, 900, is what turns the windows' downward y into Cocoa's upward
  // y.
  screens->screenList = std::vector<platform::ScreenInfo>{{1, {0, 0, 1440, 900}, 1}};
  test::SlotOverride<platform::ScreenService> guard(screens);
  auto window = [](uint32_t id, std::string title, std::optional<std::string> app, int32_t pid, Rect frame,
                   int32_t layer = 0) {
    platform::WindowInfo info{id, std::move(title), std::move(app), "", pid, frame};
    info.layer = layer;
    return info;
  };
  // Windows 1 and 2 sit on either side of the size limit: 41 × 41 is kept, 40 wide is dropped
  // however tall. Window 3 is large enough and falls out by its layer, window 4 by its process id,
  // 7, which is passed as the own one.
  const std::vector<platform::WindowInfo> list = {
      window(1, "Inbox", "Mail", 100, {10, 20, 41, 41}),
      window(2, "Tall", "Mail", 100, {10, 20, 40, 300}),
      window(3, "Dock", "dock", 101, {0, 850, 1440, 50}, 20),
      window(4, "Mine", "muvra", 7, {10, 20, 400, 300}),
      window(5, "", "Editor", 102, {100, 100, 400, 300}),
      window(6, "Notes", "Notes", 103, {100, 100, 400, 300}),
      window(7, "Untitled", std::nullopt, 0, {100, 100, 400, 300}),
  };
  auto entries = WindowList::entries(list, 7);
  // The new y is 900 less the window's bottom edge: 900 - (100 + 300) = 500. A title that is empty
  // or equal to the application's name is left out of the label, and a missing application leaves
  // its half of the label empty.
  const std::vector<WindowList::Entry> expected = {
      {1, {10, 900 - 61, 41, 41}, 100, "Mail \u00B7 Inbox"},
      {5, {100, 500, 400, 300}, 102, "Editor"},
      {6, {100, 500, 400, 300}, 103, "Notes"},
      {7, {100, 500, 400, 300}, 0, " \u00B7 Untitled"},
  };
  EXPECT_EQ(entries, expected);
}

TEST(OverlayScreensTest, ARectangleBelongsToTheScreenOfItsCentreElseToTheLargestShare) {
  const auto screens = overlayScreens({{displayA, {0, 0, 1440, 900}, {0, 0, 1440, 900}, 1},
                                       {displayB, {1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}, 1}});
  // Cocoa: B's frame runs from y = 900 - 1080 = -180.
  EXPECT_EQ(screens[1].frame, (Rect{1440, -180, 1920, 1080}));
  // The centre decides although the rectangle reaches into displayB: x = 1000 + 300 = 1300 is left
  // of 1440. In the next case it is 1700, on displayB.
  EXPECT_EQ(displayID(Rect{1000, 100, 600, 300}, screens), displayA);  // centre on A, reaching B
  EXPECT_EQ(displayID(Rect{1400, 500, 600, 300}, screens), displayB);
  // The centre's y of 950 is above both screens, so the overlaps count: 240 × 50 on displayA
  // against 60 × 50 on displayB. Moved to x = 1400 below, they are 40 × 50 against 260 × 50.
  EXPECT_EQ(displayID(Rect{1200, 850, 300, 200}, screens), displayA);  // centre on neither: the larger share
  EXPECT_EQ(displayID(Rect{1400, 850, 300, 200}, screens), displayB);
  EXPECT_EQ(displayID(Rect{-900, 2000, 100, 100}, screens), displayA);  // on no screen: the first
  // With no screens there is no first one to fall back on, so the result is empty.
  EXPECT_EQ(displayID(Rect{0, 0, 10, 10}, {}), std::nullopt);
}

}  // namespace
}  // namespace muvra
