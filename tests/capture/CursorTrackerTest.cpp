/*
 * Drives CursorTracker without a desktop: input events come from a fake monitor, and the time is a
 * number the test sets. The usual path is to start a recording, move the clock and tick for a
 * sample, send events or order glides in between, and then stop, which writes cursor.json that the
 * test reads back. Because ticks are made by hand, sample times and the moment an event falls
 * between two samples are exact. The last test alone runs a real loop, to check the timer and what
 * happens when the tracker is dropped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "capture/CursorTracker.hpp"
#include "support/CapturedOutput.hpp"
#include "support/FakeInputMonitor.hpp"
#include "support/FakePlatform.hpp"
#include "support/TempDir.hpp"
#include "support/TestClient.hpp"

namespace muvra {
namespace {

using platform::InputEvent;
using platform::Point;
using platform::Rect;
using Action = CursorTracker::PointerAction;
using Sample = CursorTracker::Sample;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A tracker on a fake desktop and a clock the test moves; its loop never runs, the test ticks.
class CursorTrackerTest : public ::testing::Test {
 protected:
  // The clock given to the tracker reads the fixture's field, so setting that field moves the
  // tracker's time.
  CursorTrackerTest() {
    accessibility->answer = true;
    tracker = CursorTracker::create(pauses, {input, &loop, [this] { return now; }});
  }

  // Sets the clock before starting, so that the tracker's time and the start time it is given
  // agree. The start is passed as recording time, with pauses already taken off. The region goes
  // in as a function, which lets a test move it later.
  void startAt(double hostTime, double scale = 1, std::set<int64_t> ignored = {}) {
    now = hostTime;
    tracker->start(
        pauses.elapsed(hostTime), [this] { return frame; }, scale, std::move(ignored),
        [this](Point at, double time) {
          clicks.push_back({at, time});
        });
  }

  // Takes one sample at the given host time.
  void tickAt(double hostTime) {
    now = hostTime;
    tracker->tick();
  }

  // Returns what was written to the file rather than what the tracker held, so the encoding is
  // covered too. The optional end is in recording time, not host time.
  std::vector<Sample> stop(std::optional<double> endedAt = std::nullopt) {
    tracker->stop(folder.path(), endedAt);
    std::vector<Sample> samples;
    for (const auto& item : nlohmann::json::parse(readFile(folder.file("cursor.json")))) {
      samples.push_back({item["t"].get<int64_t>(), item["x"].get<int64_t>(), item["y"].get<int64_t>(),
                         item["down"].get<bool>(), item["key"].get<bool>()});
    }
    return samples;
  }

  void send(InputEvent::Type type, uint64_t flags = 0) { input->send({type, flags}); }

  std::shared_ptr<test::FakeAccessibility> accessibility = std::make_shared<test::FakeAccessibility>();
  test::SlotOverride<platform::AccessibilityService> accessibilitySlot{accessibility};
  std::shared_ptr<test::FakeInputMonitor> input = std::make_shared<test::FakeInputMonitor>();
  platform::MainLoop loop;
  PauseClock pauses;
  double now = 100;
  // The captured region: 640 x 360 points whose top-left corner is at (100, 560) in the Cocoa space.
  Rect frame{100, 200, 640, 360};
  std::vector<std::pair<Point, double>> clicks;
  test::TempDir folder;
  // Declared last and therefore destroyed first, while the monitor, the loop and the pause clock
  // it was made with still exist.
  std::shared_ptr<CursorTracker> tracker;
};

TEST(CursorTrackerActions, TextsAreExact) {
  for (auto action : {Action::move, Action::click, Action::type}) {
    EXPECT_EQ(CursorTracker::pointerAction(CursorTracker::rawValue(action)), action);
  }
  EXPECT_EQ(CursorTracker::rawValue(Action::click), "click");
  // The match is exact: another case, a trailing space or an empty text gives no action.
  for (const char* text : {"drag", "Move", "move ", ""})
    EXPECT_FALSE(CursorTracker::pointerAction(text)) << text;
}

TEST(CursorTrackerGlides, PositionIsEasedInAndOut) {
  CursorTracker::Glide glide{{0, 0}, {1000, -100}, 10, 2, Action::move, false};
  // The easing is cubic and symmetric. At 10.5 a quarter of the time is over, and 4 x 0.25^3 =
  // 0.0625; at 11.5 the same amount is still missing from 1. Times outside the glide are held at
  // its ends.
  const std::pair<double, double> cases[] = {
      {9, 0}, {10, 0}, {10.5, 0.0625}, {11, 0.5}, {11.5, 0.9375}, {12, 1}, {20, 1},
  };
  for (auto [at, eased] : cases) {
    EXPECT_DOUBLE_EQ(glide.position(at).x, 1000 * eased) << at;
    EXPECT_DOUBLE_EQ(glide.position(at).y, -100 * eased) << at;
  }
  // Without a duration the glide is at its end at once, even when asked about a time before its
  // start; nothing is divided by zero.
  glide.duration = 0;
  EXPECT_EQ(glide.position(9), (Point{1000, -100}));
}

TEST_F(CursorTrackerTest, GlideDurations) {
  struct Case {
    double distance;
    std::optional<double> asked;
    double used;
  };
  // With no duration asked for, it grows with the distance and stays between 0.15 s and 0.9 s in
  // these cases. One that is asked for wins over the distance but is held within 0 to 3 s: 10
  // becomes 3, -1 becomes 0. An explicit 0 is not the same as none.
  const Case cases[] = {
      {0.5, std::nullopt, 0.15},
      {100, std::nullopt, 0.35},
      {1000, std::nullopt, 0.8},
      {5000, std::nullopt, 0.9},
      {40, 10.0, 3},
      {40, -1.0, 0},
      {40, 0.5, 0.5},
      {40, 0.0, 0},
  };
  for (const Case& c : cases) {
    // No glide yet: it starts from the real pointer, which lies in the region.
    tracker = CursorTracker::create(pauses, {input, &loop, [this] { return now; }});
    input->location = {200, 300};
    EXPECT_DOUBLE_EQ(tracker->glide({200 + c.distance, 300}, Action::move, c.asked, frame), c.used)
        << c.distance;
  }
}

TEST_F(CursorTrackerTest, PositionsArePixelsFromTheTopLeftCornerRoundedHalfAwayFromZero) {
  struct Case {
    Point pointer;
    double scale;
    int64_t x;
    int64_t y;
  };
  // x is (pointer - 100) x scale and y is (560 - pointer) x scale, as the Cocoa y grows upwards.
  // For 100.25 at scale 2 that is 0.5, which rounds to 1, and for 99.75 it is -0.5, which rounds
  // to -1. The last case shows that a pointer outside the 640 x 360 region is recorded as it is,
  // not moved to the edge.
  const Case cases[] = {
      {{100, 560}, 1, 0, 0},        {{110, 555}, 2, 20, 10},   {{100.25, 559.75}, 2, 1, 1},
      {{99.75, 560.25}, 2, -1, -1}, {{800, 100}, 1, 700, 460},
  };
  for (const Case& c : cases) {
    startAt(100, c.scale);
    input->location = c.pointer;
    tickAt(100.5);
    auto samples = stop();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].x, c.x) << c.pointer.x;
    EXPECT_EQ(samples[0].y, c.y) << c.pointer.y;
  }
}

TEST_F(CursorTrackerTest, TheRegionIsAskedForEverySample) {
  startAt(100);
  input->location = {300, 400};
  tickAt(100.1);
  frame.x += 50;  // the window moved
  tickAt(100.2);
  auto samples = stop();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].x, 200);
  // The pointer stood still, but the left edge went from 100 to 150, so 300 now lies 150 pixels
  // in.
  EXPECT_EQ(samples[1].x, 150);
}

TEST_F(CursorTrackerTest, PausedTimeLeavesNoSamplesAndNoJump) {
  startAt(10);
  for (double at : {10.0, 10.5, 11.0}) tickAt(at);
  // The pause lasts 10 s, from 11.25 to 21.25. The tick at 21.5 therefore counts as 21.5 - 10 - 10
  // = 1.5 s, and the ticks at 12, 15 and 21 leave nothing.
  pauses.pause(11.25);
  for (double at : {12.0, 15.0, 21.0}) tickAt(at);
  pauses.resume(21.25);
  for (double at : {21.5, 22.0}) tickAt(at);

  std::vector<int64_t> times;
  for (const Sample& s : stop()) times.push_back(s.t);
  EXPECT_EQ(times, (std::vector<int64_t>{0, 500, 1000, 1500, 2000}));
}

// Samples taken after the recording's end (while the stop was on its way) are left out.
TEST_F(CursorTrackerTest, TheRecordingsEndEndsTheSamples) {
  pauses.pause(5);
  pauses.resume(7);
  startAt(10);
  for (double at : {10.0, 10.5, 11.0, 11.5}) tickAt(at);
  std::vector<int64_t> times;
  // The earlier pause makes host time 11 recording time 9, one second after the start at 8. A
  // sample exactly at the end is kept; the one at 11.5 is dropped.
  for (const Sample& s : stop(pauses.elapsed(11.0))) times.push_back(s.t);
  EXPECT_EQ(times, (std::vector<int64_t>{0, 500, 1000}));
}

// A 60th of a second is 16.67 ms and becomes 16, and 33.9 ms becomes 33: rounding would give 17
// and 34.
TEST_F(CursorTrackerTest, TimesCountFromTheStartAndTruncate) {
  pauses.pause(5);
  pauses.resume(7);
  startAt(20);  // recording time 18
  tickAt(20 + 1.0 / 60);
  tickAt(20.0339);
  std::vector<int64_t> times;
  for (const Sample& s : stop()) times.push_back(s.t);
  EXPECT_EQ(times, (std::vector<int64_t>{16, 33}));
}

// Shift and option still produce typed text, so they count as typing; command and control make a
// shortcut, even together with shift.
TEST_F(CursorTrackerTest, KeysMarkTheNextSampleUnlessAShortcut) {
  startAt(100);
  const std::pair<uint64_t, bool> cases[] = {
      {0, true},
      {InputEvent::shiftFlag, true},
      {InputEvent::optionFlag, true},
      {InputEvent::commandFlag, false},
      {InputEvent::controlFlag, false},
      {InputEvent::controlFlag | InputEvent::shiftFlag, false},
  };
  double at = 100;
  for (auto [flags, marked] : cases) {
    send(InputEvent::keyDown, flags);
    tickAt(at += 0.1);
    // The second tick shows that a mark is used up by one sample and does not carry over to the
    // next.
    tickAt(at += 0.1);
  }
  auto samples = stop();
  ASSERT_EQ(samples.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(samples[2 * i].key, cases[i].second) << cases[i].first;
    EXPECT_FALSE(samples[2 * i + 1].key) << cases[i].first;
  }
}

TEST_F(CursorTrackerTest, ClickingClearingAndIgnoredWindows) {
  input->location = {300, 400};
  // The fake looks windows up by the exact point, so moving the pointer to 310 below is enough to
  // leave window 77.
  input->windows[{300, 400}] = 77;
  startAt(100, 1, {77});

  send(InputEvent::leftMouseDown);  // on an ignored window
  tickAt(100.1);
  input->location = {310, 400};
  send(InputEvent::leftMouseDown);
  tickAt(100.2);
  send(InputEvent::leftMouseUp);
  send(InputEvent::keyDown);
  // Discards a key press that has arrived but has not been put on a sample yet.
  tracker->clearKeyPress();
  tickAt(100.3);

  auto samples = stop();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_FALSE(samples[0].down);
  EXPECT_TRUE(samples[1].down);
  EXPECT_FALSE(samples[2].down);
  EXPECT_FALSE(samples[2].key);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].first, (Point{310, 400}));
  // The clock moves only with the ticks, so a click sent after the one at 100.1 carries that time.
  EXPECT_DOUBLE_EQ(clicks[0].second, 100.1);
}

TEST_F(CursorTrackerTest, AButtonHeldAtTheStartIsDown) {
  // No press event is sent: the state has to be read from the monitor at the start, or a drag
  // already under way would be recorded as released.
  input->buttons = 1;
  startAt(100);
  tickAt(100.1);
  send(InputEvent::leftMouseUp);
  tickAt(100.2);
  auto samples = stop();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_TRUE(samples[0].down);
  EXPECT_FALSE(samples[1].down);
}

// The hold covers 0.12 s from arrival with its end left out. Here the glide arrives at 100, so
// 100.119 is still down and 100.125 is up.
TEST_F(CursorTrackerTest, AClickGlideHoldsTheButtonForTheFirstTwelveHundredthsAfterItArrives) {
  startAt(100);
  // Were this press still counted, the last two samples would be down, since no release follows.
  send(InputEvent::leftMouseDown);  // the real button no longer counts once a glide exists
  EXPECT_EQ(tracker->glide({300, 400}, Action::click, 0.0, frame), 0);
  const std::pair<double, bool> cases[] = {
      {100.0, true}, {100.06, true}, {100.119, true}, {100.125, false}, {100.5, false},
  };
  for (auto [at, down] : cases) tickAt(at);
  auto samples = stop();
  ASSERT_EQ(samples.size(), std::size(cases));
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].down, cases[i].second) << cases[i].first;
    EXPECT_EQ(samples[i].x, 200);
    EXPECT_EQ(samples[i].y, 160);
  }

  // With a duration, the button goes down only on arrival.
  startAt(200);
  tracker->glide({300, 400}, Action::click, 0.5, frame);
  // The arrival is at 200.5 and the hold ends at 200.62, so 200.6 is down and 200.625 is up again.
  for (double at : {200.25, 200.49, 200.5, 200.6, 200.625}) tickAt(at);
  std::vector<bool> down;
  for (const Sample& s : stop()) down.push_back(s.down);
  EXPECT_EQ(down, (std::vector<bool>{false, false, true, true, false}));
}

// The mark belongs to the first sample at or after the end, however late it comes: the first glide
// ends at 100.2 and marks 100.25. The second ends at 100.6 and marks 100.65, so a new glide can
// mark again.
TEST_F(CursorTrackerTest, ATypeGlideMarksExactlyOneSampleAtOrAfterItsEnd) {
  startAt(100);
  send(InputEvent::keyDown);  // a real key no longer counts once a glide exists
  tracker->glide({300, 400}, Action::type, 0.2, frame);
  for (double at : {100.1, 100.25, 100.3, 100.4}) tickAt(at);
  // Moves the clock without taking a sample, so the second glide begins at 100.5 and the list
  // gains no entry.
  now = 100.5;
  tracker->glide({320, 400}, Action::type, 0.1, frame);
  for (double at : {100.55, 100.65, 100.7}) tickAt(at);
  std::vector<bool> keys;
  for (const Sample& s : stop()) keys.push_back(s.key);
  EXPECT_EQ(keys, (std::vector<bool>{false, true, false, false, false, true, false}));
}

TEST_F(CursorTrackerTest, GlidesStartFromThePointerTheRegionOrTheGlideInFlight) {
  startAt(100);
  // The real pointer lies outside the region: the glide starts from its centre (420, 380).
  input->location = {2000, 2000};
  tracker->glide({620, 380}, Action::move, 1.0, frame);
  tickAt(100.5);
  // Half-way through, a second glide starts from the drawn position, not from the real pointer.
  tracker->glide({520, 480}, Action::move, 2.0, frame);
  // Same time as the tick before: the two samples must agree in x, which shows that changing
  // glides causes no jump.
  tickAt(100.5);
  tickAt(101.5);
  // After a glide, its end stands in for the pointer, and real clicks are not forwarded.
  send(InputEvent::leftMouseDown);
  tickAt(110);
  auto samples = stop();
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0].x, 420);  // 320 + 0.5 x 200
  EXPECT_EQ(samples[1].x, 420);
  EXPECT_EQ(samples[1].y, 180);
  // The second glide runs from (520, 380) to (520, 480). At 101.5 it is at y = 430, which is 560 -
  // 430 = 130 from the top.
  EXPECT_EQ(samples[2].x, 420);  // half-way down
  EXPECT_EQ(samples[2].y, 130);
  EXPECT_EQ(samples[3].x, 420);
  EXPECT_EQ(samples[3].y, 80);
  EXPECT_FALSE(samples[3].down);
  EXPECT_TRUE(clicks.empty());
}

TEST_F(CursorTrackerTest, StopWritesTheFileAndForgetsTheRecording) {
  // The older file is much longer than the new one, so leftovers would show if it were overwritten
  // without being cut short.
  folder.write("cursor.json", std::string(4096, 'x'));
  startAt(100);
  input->location = {100, 560};
  tickAt(100.125);
  EXPECT_EQ(input->installedMonitors(), 1u);
  EXPECT_EQ(tracker->stop(folder.path()), 1u);
  EXPECT_EQ(readFile(folder.file("cursor.json")), R"([{"t":125,"x":0,"y":0,"down":false,"key":false}])");
  EXPECT_EQ(input->installedMonitors(), 0u);
  // Stopping removes the monitor but leaves the answer about the last start as it was.
  EXPECT_TRUE(tracker->clicksAvailable());

  // A stop with no recording behind it is no error: it returns 0 and replaces the file with an
  // empty list.
  EXPECT_EQ(tracker->stop(folder.path()), 0u);
  EXPECT_EQ(readFile(folder.file("cursor.json")), "[]");
}

TEST_F(CursorTrackerTest, AFailedWriteIsReportedAndTheSamplesAreGone) {
  startAt(100);
  tickAt(100.1);
  std::string missing = folder.file("missing");
  try {
    tracker->stop(missing);
    ADD_FAILURE() << "stop wrote into a missing folder";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot write " + missing + "/cursor.json: No such file or directory");
  }
  // The samples were dropped even though they could not be written, so they cannot slip into a
  // later file.
  EXPECT_EQ(tracker->stop(folder.path()), 0u);
}

TEST_F(CursorTrackerTest, SamplesOfARecordingNeverStoppedDoNotReachTheNextOne) {
  startAt(100);
  tracker->glide({300, 400}, Action::move, 0.0, frame);
  for (double at : {100.1, 100.2, 100.3}) tickAt(at);
  send(InputEvent::keyDown);
  // The stop of that recording failed before it reached the tracker; the next recording starts.
  input->location = {100, 560};
  startAt(200);
  // Starting again replaces the monitor instead of adding another, which would report an event
  // twice.
  EXPECT_EQ(input->installedMonitors(), 1u);
  tickAt(200.125);
  auto samples = stop();
  ASSERT_EQ(samples.size(), 1u);
  // Nor does its glide or its key.
  EXPECT_EQ(samples[0], (Sample{125, 0, 0, false, false}));
}

// A glide ordered while nothing is being recorded outlives the start, unlike one left over from an
// earlier recording. It keeps its own clock: begun at 99, it arrives at 99.5, which is 250 ms into
// the recording begun at 99.25. At 99.75 the click's 0.12 s are over.
TEST_F(CursorTrackerTest, AGlideBeforeTheFirstFrameIsPlayedOnceSamplingStarts) {
  now = 99;
  input->location = {100, 560};
  EXPECT_DOUBLE_EQ(tracker->glide({300, 400}, Action::click, 0.5, frame), 0.5);
  startAt(99.25);
  tickAt(99.5);
  tickAt(99.75);
  auto samples = stop();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0], (Sample{250, 200, 160, true, false}));
  EXPECT_EQ(samples[1], (Sample{500, 200, 160, false, false}));
}

// Lacking permission, or failing to install the monitor, must not fail the start. The tracker
// reports it on the error output, says that clicks are unavailable and goes on sampling the
// position.
TEST_F(CursorTrackerTest, WithoutAccessibilityOnlyThePointerIsRecorded) {
  test::CapturedOutput output;
  // Changed after the tracker was created, so the permission has to be asked for at the start of a
  // recording.
  accessibility->answer = false;
  startAt(100);
  EXPECT_EQ(input->installedMonitors(), 0u);
  EXPECT_FALSE(tracker->clicksAvailable());
  tickAt(100.1);
  EXPECT_EQ(stop().size(), 1u);
  EXPECT_NE(output.err().find("accessibility not granted \u2014 clicks and typing will not be recorded"),
            std::string::npos)
      << output.err();

  // Nor when the desktop's input cannot be watched.
  accessibility->answer = true;
  // From here on permission is granted and the monitor itself fails, which takes the second path
  // to the same outcome.
  input->refuseMonitors = true;
  startAt(200);
  EXPECT_FALSE(tracker->clicksAvailable());
  EXPECT_NE(
      output.err().find("clicks and typing will not be recorded: the X server :99 has no input extension"),
      std::string::npos)
      << output.err();
  tickAt(200.1);
  EXPECT_EQ(stop().size(), 1u);
}

// The text is compared whole because the order of the keys is part of the format. The extreme
// values show that integers keep all 64 bits, which a detour through double would lose.
TEST(CursorTrackerEncoding, KeysInOrderCompactIntegers) {
  EXPECT_EQ(CursorTracker::encode({}), "[]");
  EXPECT_EQ(
      CursorTracker::encode(
          {{0, 640, 360, false, false}, {16, -3, 1441, true, true}, {INT64_MAX, INT64_MIN, 0, false, true}}),
      R"([{"t":0,"x":640,"y":360,"down":false,"key":false},)"
      R"({"t":16,"x":-3,"y":1441,"down":true,"key":true},)"
      R"({"t":9223372036854775807,"x":-9223372036854775808,"y":0,"down":false,"key":true}])");
}

TEST(CursorTrackerLoop, TheTimerSamplesOnTheLoopAndHoldsTheTrackerWeakly) {
  test::SlotOverride<platform::AccessibilityService> accessibility(
      std::make_shared<test::FakeAccessibility>());
  auto input = std::make_shared<test::FakeInputMonitor>();
  platform::MainLoop loop;
  // The checks in this test are EXPECTs: returning early would destroy a thread that is still
  // joinable and end the whole process.
  std::thread runner([&] { loop.run(); });
  PauseClock pauses;
  test::TempDir folder;
  std::atomic<int> ticks{0};
  auto frame = [&ticks] {
    ++ticks;
    return Rect{0, 0, 100, 100};
  };

  auto tracker = CursorTracker::create(pauses, {input, &loop, {}});
  loop.invoke([&] { tracker->start(0, frame, 1, {}, {}); });
  EXPECT_TRUE(test::waitUntil([&] { return ticks >= 3; }));
  size_t written = loop.invoke([&] { return tracker->stop(folder.path()); });
  // The region is asked for once per sample and sampling has ended, so both counts must be equal.
  EXPECT_EQ(written, size_t(ticks.load()));

  // A tracker dropped while sampling leaves nothing running in the loop.
  loop.invoke([&] { tracker->start(0, frame, 1, {}, {}); });
  EXPECT_TRUE(test::waitUntil([&] { return ticks > int(written); }));
  // Dropped on the loop's thread, so that the last reference cannot go away in the middle of a
  // tick.
  loop.invoke([&] { tracker.reset(); });
  int after = ticks;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // An empty task that has to pass through the loop, so work queued there before it is done when
  // the count is compared.
  loop.invoke([] {});
  EXPECT_EQ(ticks, after);
  // The loop must be told to stop before the join, or run would not return and the join would wait
  // forever.
  loop.stop();
  runner.join();
}

}  // namespace
}  // namespace muvra
