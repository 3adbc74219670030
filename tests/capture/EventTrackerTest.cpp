/*
 * Checks how clicks and window switches become events.json, first through the static text,
 * encoding and file helpers, then through a whole tracker on fakes. In the second part the test
 * thread sets up a fake accessibility tree and workspace, starts the tracker on a loop thread,
 * hands it clicks or activations and reads back the file that the stop writes. Labelling and
 * window checks run on a queue of the tracker's own, so tests wait for a read of the focused
 * window before they move the clock or stop. Times come from a clock that moves only when a test
 * sets it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "capture/EventTracker.hpp"
#include "support/CapturedOutput.hpp"
#include "support/FakeAccessibilityTree.hpp"
#include "support/FakeInputMonitor.hpp"
#include "support/FakePlatform.hpp"
#include "support/FakeWorkspace.hpp"
#include "support/TempDir.hpp"
#include "support/TestClient.hpp"

namespace muvra {
namespace {

using platform::AxElement;
using platform::Point;
using platform::Rect;
using platform::RunningApplication;
using platform::Size;
using platform::WorkspaceWindow;
using test::adopt;
using test::FakeElementRef;
using Event = EventTracker::Event;
using ::testing::HasSubstr;
using ::testing::Not;

namespace ax = platform::ax;

// Binary mode keeps the bytes as written, so the comparisons are exact. A file that cannot be
// opened reads as an empty string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Attribute values are held in a variant. A bare literal is only a pointer, so the tables pass a
// real std::string to pick the string alternative.
std::string text(const char* value) { return std::string(value); }

RunningApplication application(int32_t pid, std::string name, std::optional<std::string> id = std::nullopt) {
  RunningApplication app;
  app.pid = pid;
  app.name = std::move(name);
  app.bundleIdentifier = std::move(id);
  return app;
}

// The bounds may stay empty in tests that care only about who owns the window.
WorkspaceWindow listedWindow(uint32_t number, int32_t pid, Rect bounds = {}) {
  WorkspaceWindow window;
  window.number = number;
  window.ownerPid = pid;
  window.bounds = bounds;
  window.onScreen = true;
  return window;
}

// ---------------------------------------------------------------------------------------------------
// Texts and the file

TEST(EventTrackerTexts, NormalizedJoinsWordsAndCutsUserPerceivedCharacters) {
  struct Case {
    std::string input;
    size_t limit;
    std::string expected;
  };
  const std::string hundredTwenty(120, 'x');
  // The limit counts what a reader sees as characters, not bytes or code points: "café au lait"
  // cut at 4 keeps five bytes, as the é takes two. An invalid byte turns into U+FFFD instead of
  // ending the text. That last input is written as two literals because a b right after \xFF would
  // be read as a further hex digit.
  const std::vector<Case> cases = {
      {" Save\n ", 80, "Save"},
      {"  Two\n\twords  ", 200, "Two words"},
      {"", 80, ""},
      {"\n\t ", 80, ""},
      // No-break space, line separator, ideographic space: all white space.
      {"a\u00A0b\u2028c\u3000d", 80, "a b c d"},
      // A cut right after a separator leaves no trailing space.
      {"abc def", 4, "abc"},
      {hundredTwenty, 80, std::string(80, 'x')},
      {"abc", 0, ""},
      // An accented letter written as two code points, a flag and a family are one character each.
      {"e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301"},
      {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 1, "\U0001F1EB\U0001F1F7"},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467x", 1, "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
      {"caf\xC3\xA9 au lait", 4, "caf\u00E9"},
      {"a\xFF"
       "b",
       80, "a\uFFFDb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(EventTracker::normalized(c.input, c.limit), c.expected);
  }
}

TEST(EventTrackerTexts, HumanizedRoleSplitsWordsAndLowerCases) {
  // A leading AX is dropped and a new word begins at a capital, but a run of capitals stays
  // together: AXURLField loses AX, splits into URL and Field and becomes "url field". A role that
  // is nothing but the prefix ends up empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AXTextField", "text field"},
      {"AXPopUpButton", "pop up button"},
      {"AXURLField", "url field"},
      {"AXButton", "button"},
      {"AXStaticText", "static text"},
      {"Link", "link"},
      {"AX", ""},
      {"", ""},
      {"AXMenuBarItem", "menu bar item"},
  };
  for (const auto& [role, words] : cases) EXPECT_EQ(EventTracker::humanizedRole(role), words) << role;
}

TEST(EventTrackerTexts, OnlyChromiumBrowsersAndElectronBundlesNeedTheirTreeSwitchedOn) {
  test::TempDir bundles;
  auto electron = bundles.path() / "Chat.app";
  // Empty directories are enough here, since it is the presence of the framework folder that marks
  // an Electron bundle.
  std::filesystem::create_directories(electron / "Contents/Frameworks/Electron Framework.framework");
  std::filesystem::create_directories(bundles.path() / "Plain.app/Contents");

  struct Case {
    std::optional<std::string> id;
    std::optional<std::string> bundle;
    bool expected;
  };
  // The identifier can overrule the bundle: muvra.app and com.github.Electron point at the same
  // folder as com.example.chat, yet only the last one needs the switch. The browsers are known by
  // identifier alone, without any bundle path.
  const std::vector<Case> cases = {
      {"com.google.Chrome", std::nullopt, true},
      {"com.google.Chrome.canary", std::nullopt, true},
      {"com.vivaldi.Vivaldi", std::nullopt, true},
      {"muvra.app", electron.string(), false},
      {"com.github.Electron", electron.string(), false},
      {"com.example.chat", electron.string(), true},
      {"com.example.plain", (bundles.path() / "Plain.app").string(), false},
      // What an X11 desktop offers: WM_CLASS names and no bundles.
      {"Google-chrome", std::nullopt, false},
      {"Chromium", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    RunningApplication app = application(7, "App", c.id);
    app.bundlePath = c.bundle;
    EXPECT_EQ(EventTracker::needsManualAccessibility(app), c.expected) << c.id.value_or("(none)");
  }
}

TEST(EventTrackerFile, EncodesSortedByTimeWithSortedKeysAndPlainSlashes) {
  // Handed over out of order, at 5, 0, 5 and 3. The two events at 5 must keep their order, so the
  // sort has to be stable.
  std::vector<Event> events = {
      Event::click(5, "button", "Save/Load \"all\"", false),
      Event::window(0, "Files", "a/b\tc\x01 caf\u00E9"),
      Event::click(5, "", "", true),
      Event::window(3, "Mail", ""),
  };
  // The key guarded appears only when it is true. Control characters are escaped, while the é
  // stays as plain UTF-8.
  EXPECT_EQ(EventTracker::encode(events),
            "{\"events\":["
            "{\"app\":\"Files\",\"t\":0,\"title\":\"a/b\\tc\\u0001 caf\u00E9\",\"type\":\"window\"},"
            "{\"app\":\"Mail\",\"t\":3,\"title\":\"\",\"type\":\"window\"},"
            "{\"label\":\"Save/Load \\\"all\\\"\",\"role\":\"button\",\"t\":5,\"type\":\"click\"},"
            "{\"guarded\":true,\"label\":\"\",\"role\":\"\",\"t\":5,\"type\":\"click\"}"
            "],\"version\":1}");
  // No events still make a complete document, which is how a recording without any differs from
  // one that wrote no file.
  EXPECT_EQ(EventTracker::encode({}), "{\"events\":[],\"version\":1}");
}

TEST(EventTrackerFile, ReplacesTheFileWholeAndLogsWhatCannotBeWritten) {
  test::TempDir folder;
  // The longer old text would leave a tail behind the new one if the file were overwritten in
  // place without being cut.
  folder.write("events.json", "old contents that are longer than the new ones, by far, really");
  EventTracker::writeEvents({Event::window(1, "A", "B")}, folder.path());
  EXPECT_EQ(readFile(folder.path() / "events.json"),
            "{\"events\":[{\"app\":\"A\",\"t\":1,\"title\":\"B\",\"type\":\"window\"}],\"version\":1}");
  // Counts the folder's entries: events.json has to be the only one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1) << "no temporary left";

  test::CapturedOutput output;
  // The missing folder is not created and nothing is thrown; the failure shows only in the log.
  EventTracker::writeEvents({}, folder.path() / "missing");
  EXPECT_THAT(output.err(), HasSubstr("could not write events.json: No such file or directory"));
}

// ---------------------------------------------------------------------------------------------------
// The tracker on a fake desktop: a loop of its own, a clock the test moves.

constexpr int32_t editorPid = 4100;
constexpr int32_t mailPid = 4200;
constexpr int32_t notesPid = 4300;

// Puts a tracker between fakes that the test fills and a real loop on its own thread. The fakes
// are read from other threads, so tests that change their maps after construction take the fake's
// mutex.
class EventTrackerTest : public ::testing::Test {
 protected:
  // The thread may start here because runner_ is the last member, so the loop is already built.
  // The tracker is made in the body, once the screen list is set.
  EventTrackerTest() : runner_([this] { loop.run(); }) {
    // The height of 1080 is what turns Cocoa into Quartz coordinates in these tests: a rectangle's
    // Quartz y is 1080 minus its Cocoa y minus its height.
    screens->screenList = std::vector<platform::ScreenInfo>{{1, Rect{0, 0, 1920, 1080}, 1.0}};
    tracker = make();
  }

  ~EventTrackerTest() override {
    // Queued work holds the tracker; it must be gone before the loop and the fakes are.
    std::weak_ptr<EventTracker> gone = tracker;
    tracker.reset();
    // The wait is long because a test may leave a call to a hung application behind, which holds
    // the tracker until it returns.
    EXPECT_TRUE(test::waitUntil([&] { return gone.expired(); }, std::chrono::seconds(30)));
    loop.stop();
    runner_.join();
  }

  std::shared_ptr<EventTracker> make() {
    // The clock goes with the tracker: work of a hung application may still read it after the test.
    return EventTracker::create(pauses,
                                {tree, workspace, input, &loop, [clock = clock_] { return clock->load(); }});
  }

  template <class F>
  auto onLoop(F&& work) {
    // Hands back what the work returned. The callers capture locals by reference, so they depend
    // on the work being done when this returns.
    return loop.invoke(std::forward<F>(work));
  }

  // `ignored` names windows whose focus is not recorded; `captured` is set when one window, not a
  // region, is the target. The region is read from `frame` through a callback, so tests set
  // `frame` before they start.
  void start(std::set<int64_t> ignored = {}, std::optional<uint32_t> captured = std::nullopt) {
    double startedAt = pauses.elapsed(now);
    onLoop([&] {
      tracker->start(
          startedAt, [this] { return frame; }, ignored, captured);
    });
  }

  void click(Point at) { click(at, now); }
  // Takes the time apart from the clock, so that a test can hand over a click that is already old.
  void click(Point at, double hostTime) {
    onLoop([&] { tracker->click(at, hostTime); });
  }

  // Stops and reads the file: null when none was written.
  nlohmann::json stop() {
    tracker->stop(folder.path());
    auto path = folder.path() / "events.json";
    // The folder lasts for the whole test, so a file from an earlier stop would be found as well.
    // Null therefore proves something only at a test's first stop.
    if (!std::filesystem::exists(path)) return nullptr;
    return nlohmann::json::parse(readFile(path));
  }

  // The application `pid`, whose focused window has `bounds` (Quartz) and `title`.
  void addApp(int32_t pid, const std::string& name, Rect bounds, const std::string& title) {
    // Builds the two levels that a window check walks: the application's element points to its
    // focused window, and that one carries position, size and title. Both belong to `pid`.
    auto window = tree->element({{"AXRole", text("AXWindow")},
                                 {"AXPosition", Point{bounds.x, bounds.y}},
                                 {"AXSize", Size{bounds.width, bounds.height}},
                                 {"AXTitle", title}},
                                pid);
    auto element = tree->element({{"AXFocusedWindow", AxElement(window)}}, pid);
    {
      // Each fake has its own mutex, and the two are taken one after the other, never together.
      std::lock_guard lock(tree->mutex);
      tree->applications[pid] = element;
    }
    std::lock_guard lock(workspace->mutex);
    // A second call for the same `pid` replaces its window, which is how a test moves or resizes
    // one.
    workspace->applications[pid] = application(pid, name);
  }

  // The application must have been added before, as the optional is dereferenced without a check.
  RunningApplication app(int32_t pid) { return *workspace->application(pid); }

  // Waits until the queue has looked at one more focused window than before.
  void activate(int32_t pid) {
    // Counted before the activation; counted after it, a quick check could already be included and
    // the wait would run out. A failed assertion here leaves only this helper, not the test that
    // called it.
    int before = tree->reads("AXFocusedWindow");
    workspace->activate(app(pid));
    ASSERT_TRUE(test::waitUntil([&] { return tree->reads("AXFocusedWindow") > before; }));
  }

  static std::vector<nlohmann::json> ofType(const nlohmann::json& file, const std::string& type) {
    std::vector<nlohmann::json> found;
    for (const auto& event : file["events"]) {
      if (event["type"] == type) found.push_back(event);
    }
    return found;
  }

  PauseClock pauses;
  std::shared_ptr<test::FakeAccessibilityTree> tree = std::make_shared<test::FakeAccessibilityTree>();
  std::shared_ptr<test::FakeWorkspace> workspace = std::make_shared<test::FakeWorkspace>();
  std::shared_ptr<test::FakeInputMonitor> input = std::make_shared<test::FakeInputMonitor>();
  std::shared_ptr<test::FakeScreenService> screens = std::make_shared<test::FakeScreenService>();
  test::SlotOverride<platform::ScreenService> screenSlot{screens};
  // Starts at 100, so an event's time is the clock's distance from 100 less any pauses, in
  // milliseconds: at 102 without a pause it is 2000.
  std::shared_ptr<std::atomic<double>> clock_ = std::make_shared<std::atomic<double>>(100);
  // Refers to what clock_ points to and so has to stay declared after it.
  std::atomic<double>& now = *clock_;
  Rect frame{0, 0, 1920, 1080};  // Cocoa
  test::TempDir folder;
  platform::MainLoop loop;
  std::shared_ptr<EventTracker> tracker;

 private:
  std::thread runner_;
};

TEST_F(EventTrackerTest, LabelsClicksFromTheElementUnderThem) {
  struct Case {
    std::string name;
    // Fills the fake and sets `hit`, the element found under the click.
    std::function<void(test::FakeAccessibilityTree&)> build;
    std::string role;
    std::string label;
    bool guarded;
  };
  const std::string longText =
      "A plain text of one hundred and twenty characters, far longer than any label should be, so that it "
      "is cut at eighty.";
  const std::vector<Case> cases = {
      {"button titled with spaces and a line break",
       [](auto& fake) {
         fake.hit = fake.element({{"AXRole", text("AXButton")}, {"AXTitle", text(" Save\n ")}});
       },
       "button", "Save", false},
      {"titled text field",
       [](auto& fake) {
         // A field's title is its name and may be written, although the field itself is editable.
         fake.hit = fake.element({{"AXRole", text("AXTextField")}, {"AXTitle", text("Subject")}});
       },
       "text field", "Subject", false},
      {"text field without title or description",
       [](auto& fake) {
         // The value is what the user typed. It stays out of the file, and guarded says that a
         // label was withheld.
         fake.hit = fake.element({{"AXRole", text("AXTextField")}, {"AXValue", text("typed")}});
       },
       "text field", "", true},
      {"long plain text",
       [&](auto& fake) {
         // Plain text has no other name, so its value becomes the label, cut to 80 characters.
         fake.hit = fake.element({{"AXRole", text("AXStaticText")}, {"AXValue", longText}});
       },
       "static text", EventTracker::normalized(longText, 80), false},
      {"plain text two levels inside a text area",
       [](auto& fake) {
         // The text would be a label on its own, as in the case before. The text area two parents
         // up makes it part of something being written, so the search must go beyond the direct
         // parent.
         auto area = fake.element({{"AXRole", text("AXTextArea")}});
         auto group = fake.element({{"AXRole", text("AXGroup")}});
         fake.hit = fake.element({{"AXRole", text("AXStaticText")}, {"AXValue", text("Dear Ann")}});
         adopt(area, group);
         adopt(group, fake.hit);
       },
       "static text", "", true},
      {"titled element over an editable one",
       [](auto& fake) {
         // The editable element is the second child, so looking at the first one alone would let
         // the title through.
         fake.hit = fake.element(
             {{"AXRole", text("AXGroup")}, {"AXTitle", text("Compose")}, {"AXEditableAncestor", {}}});
         adopt(fake.hit, fake.element({{"AXRole", text("AXGroup")}}));
         adopt(fake.hit, fake.element({{"AXRole", text("AXTextArea")}}));
       },
       "group", "", true},
      {"web area over an editable element",
       [](auto& fake) {
         fake.hit = fake.element(
             {{"AXRole", text("AXWebArea")}, {"AXTitle", text("Page")}, {"AXEditableAncestor", {}}});
         adopt(fake.hit, fake.element({{"AXRole", text("AXTextField")}}));
       },
       "web area", "", true},
      {"web area without anything editable",
       [](auto& fake) {
         // Even with nothing editable below, the page title is not used as a label; guarded stays
         // off because nothing was held back for being editable.
         fake.hit = fake.element({{"AXRole", text("AXWebArea")}, {"AXTitle", text("Page")}});
       },
       "web area", "", false},
      {"image inside a titled button",
       [](auto& fake) {
         // An image without a name of its own borrows the title of the button around it.
         auto button = fake.element({{"AXRole", text("AXButton")}, {"AXTitle", text("Send")}});
         fake.hit = fake.element({{"AXRole", text("AXImage")}});
         adopt(button, fake.hit);
       },
       "image", "Send", false},
      {"image right inside a window",
       [](auto& fake) {
         // Borrowing ends at the window: its title names the document, not the thing clicked.
         auto window = fake.element({{"AXRole", text("AXWindow")}, {"AXTitle", text("Document")}});
         fake.hit = fake.element({{"AXRole", text("AXImage")}});
         adopt(window, fake.hit);
       },
       "image", "", false},
      {"empty desktop", [](auto& fake) { fake.hit = nullptr; }, "", "", false},
      {"element search not answered",
       [](auto& fake) {
         fake.hit = fake.element({{"AXRole", text("AXButton")}});
         // The element is set but the search fails, so the click must come out as if nothing had
         // been found.
         fake.hitCode = ax::cannotComplete;
       },
       "", "", false},
      {"role not answered",
       [](auto& fake) {
         fake.hit = fake.element({});
         // Without a role nothing more is claimed about the element: both texts stay empty and
         // guarded stays off.
         fake.hit->failures["AXRole"] = ax::cannotComplete;
       },
       "", "", false},
      {"title not answered",
       [](auto& fake) {
         fake.hit = fake.element({{"AXRole", text("AXButton")}});
         // Here the role is known and only the title is missing. As it cannot be told whether a
         // label was withheld, the click counts as guarded.
         fake.hit->failures["AXTitle"] = ax::cannotComplete;
       },
       "button", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have left a failure code on the shared tree.
    tree->hitCode = ax::success;
    c.build(*tree);
    // Each case gets a fresh tracker, and its stop replaces the file of the case before.
    tracker = make();
    start();
    click({500, 500});
    auto clicks = ofType(stop(), "click");
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0]["role"], c.role);
    EXPECT_EQ(clicks[0]["label"], c.label);
    // The key is absent for clicks that are not guarded, hence the default.
    EXPECT_EQ(clicks[0].value("guarded", false), c.guarded);
  }
}

TEST_F(EventTrackerTest, RecordsOnlyClicksInsideTheRegionOutsidePausesAndOffItsOwnWindows) {
  frame = Rect{100, 100, 800, 600};  // Cocoa: x 100..900, y 100..700
  // The fake is keyed by the very point the click carries, in Cocoa coordinates and not flipped.
  input->windows[{300, 300}] = 77;
  {
    std::lock_guard lock(workspace->mutex);
    // Window 77 belongs to the parent of the test process, and the tracker treats its parent's
    // windows as its own.
    workspace->windows[77] = listedWindow(77, static_cast<int32_t>(::getppid()));
  }
  tree->hit = tree->element({{"AXRole", text("AXButton")}, {"AXTitle", text("OK")}});
  start();
  // The edges are half open in Quartz coordinates, where the region runs from y 380 up to but not
  // including 980. Cocoa y 700 flips to 380 and is in; Cocoa y 100 flips to 980 and is out.
  click({100, 400});  // left edge: in
  click({900, 400});  // right edge: out
  click({500, 100});  // bottom edge: out
  click({500, 700});  // top edge: in
  click({300, 300});  // the desktop application's own window: out
  now = 101;
  pauses.pause(101);
  click({500, 500});  // paused: out
  pauses.resume(102);
  now = 102.5;
  click({500, 500});  // in, half a second after the start on the recording's timeline

  auto clicks = ofType(stop(), "click");
  ASSERT_EQ(clicks.size(), 3u);
  EXPECT_EQ(clicks[0]["t"], 0);
  EXPECT_EQ(clicks[1]["t"], 0);
  // The click at 102.5 lies 2.5 seconds after the start at 100, and the one paused second is taken
  // out, which leaves 1500.
  EXPECT_EQ(clicks[2]["t"], 1500);
  EXPECT_EQ(clicks[2]["label"], "OK");
}

TEST_F(EventTrackerTest, ForAWindowTargetOnlyClicksOnThatWindowCount) {
  input->windows[{200, 200}] = 5;
  input->windows[{300, 300}] = 6;
  tree->hit = tree->element({{"AXRole", text("AXButton")}, {"AXTitle", text("OK")}});
  // Both points lie inside the region, so only the window under each click, 5 or 6, can tell them
  // apart.
  start({}, 5);
  click({200, 200});
  click({300, 300});
  EXPECT_EQ(ofType(stop(), "click").size(), 1u);
}

TEST_F(EventTrackerTest, ALabellingThatCannotStartInTimeLeavesThePlaceholder) {
  tree->hit = tree->element({{"AXRole", text("AXButton")}, {"AXTitle", text("OK")}});
  start();
  // The click is 0.4 seconds old when it arrives, too late for labelling to begin. It also lies
  // before the start, at 99.6 against 100, and its time is held at 0 instead of going negative.
  click({500, 500}, now - 0.4);
  auto clicks = ofType(stop(), "click");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0],
            nlohmann::json::parse(R"({"guarded":true,"label":"","role":"","t":0,"type":"click"})"));
}

TEST_F(EventTrackerTest, AStopThatCannotWaitForAHungApplicationWritesWhatIsThere) {
  tree->hit = tree->element({{"AXRole", text("AXButton")}, {"AXTitle", text("OK")}});
  // Long enough for both of the stop's half-second waits to run out.
  tree->hang = std::chrono::milliseconds(3000);
  start();
  now = 101;
  click({500, 500});
  test::CapturedOutput output;
  // The stop's waits run in real time while the fake clock stays at 101, so the click keeps its
  // 1000.
  auto file = stop();
  EXPECT_EQ(ofType(file, "click").at(0),
            nlohmann::json::parse(R"({"guarded":true,"label":"","role":"","t":1000,"type":"click"})"));
  // Each wait that runs out has its own message: the first is about the missing labels, the second
  // about handing the trees back.
  EXPECT_THAT(output.err(),
              HasSubstr("an app is not answering accessibility calls \u2014 its clicks stay unlabelled"));
  EXPECT_THAT(
      output.err(),
      HasSubstr("an app is not answering accessibility calls \u2014 its tree goes back once it does"));
}

TEST_F(EventTrackerTest, RecordsEachSwitchBetweenWindowsOnce) {
  addApp(editorPid, "Editor", Rect{0, 0, 800, 600}, "  Draft\n\tone  ");
  addApp(mailPid, "Mail", Rect{100, 100, 800, 600}, "Inbox");
  // Set before the start, so that the tracker's first check finds the editor without any
  // activation.
  workspace->frontmost = app(editorPid);
  start();
  // The first event is expected at 0, so the clock may move only once this check has read its
  // window.
  ASSERT_TRUE(test::waitUntil([&] { return tree->reads("AXFocusedWindow") > 0; }));
  now = 102;
  activate(mailPid);
  now = 103;
  activate(editorPid);
  now = 104;
  activate(editorPid);  // the same window again: nothing new

  auto windows = ofType(stop(), "window");
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0],
            nlohmann::json::parse(R"({"app":"Editor","t":0,"title":"Draft one","type":"window"})"));
  EXPECT_EQ(windows[1], nlohmann::json::parse(R"({"app":"Mail","t":2000,"title":"Inbox","type":"window"})"));
  EXPECT_EQ(windows[2]["t"], 3000);
  // The tracker has to set its own limit on accessibility calls, or a hung application could hold
  // the queue for longer.
  EXPECT_EQ(tree->timeout, EventTracker::messagingTimeout);
}

TEST_F(EventTrackerTest, TwoActivationsWhileTheQueueIsBusyMakeOneEventForTheLaterOne) {
  addApp(editorPid, "Editor", Rect{0, 0, 800, 600}, "Draft");
  addApp(mailPid, "Mail", Rect{0, 0, 800, 600}, "Inbox");
  addApp(notesPid, "Notes", Rect{0, 0, 800, 600}, "List");
  workspace->frontmost = app(editorPid);
  tree->hit = tree->element({{"AXRole", text("AXButton")}, {"AXTitle", text("OK")}});
  // The hang holds up the search for the clicked element, which leaves a second of real time for
  // both activations below.
  tree->hang = std::chrono::milliseconds(1000);
  start();
  ASSERT_TRUE(test::waitUntil([&] { return tree->reads("AXFocusedWindow") > 0; }));
  click({500, 500});  // keeps the queue busy for a second
  workspace->activate(app(mailPid));
  workspace->activate(app(notesPid));
  // The start's check, then one for both activations once the queue is free.
  ASSERT_TRUE(test::waitUntil([&] { return tree->reads("AXFocusedWindow") >= 2; }));

  auto file = stop();
  std::vector<std::string> apps;
  for (const auto& window : ofType(file, "window")) apps.push_back(window["app"]);
  // Mail was in front only while the queue was busy. The later check looks at the application
  // activated last, so Mail leaves no event.
  EXPECT_EQ(apps, (std::vector<std::string>{"Editor", "Notes"}));
}

TEST_F(EventTrackerTest, WindowsOutsideTheRegionOrIgnoredOrDuringAPauseAreNotRecorded) {
  frame = Rect{0, 480, 1000, 600};  // Cocoa; Quartz (0, 0, 1000, 600)
  addApp(editorPid, "Editor", Rect{0, 0, 800, 600}, "Draft");
  addApp(mailPid, "Mail", Rect{1200, 700, 300, 200}, "Inbox");  // beside the region
  addApp(notesPid, "Notes", Rect{10, 10, 200, 100}, "List");
  {
    std::lock_guard lock(workspace->mutex);
    // Half a unit off in x and y and one unit taller than the bounds the accessibility tree
    // reports. The two must still be matched as one window, or ignoring number 900 would have no
    // effect.
    workspace->windows[900] = listedWindow(900, notesPid, Rect{10.5, 9.5, 200, 101});
  }
  workspace->frontmost = app(editorPid);
  start({900});
  ASSERT_TRUE(test::waitUntil([&] { return tree->reads("AXFocusedWindow") > 0; }));
  now = 101;
  activate(mailPid);
  activate(notesPid);
  pauses.pause(102);
  now = 103;
  // activate() is not used here, because it waits for a read of the focused window that a paused
  // recording need not make.
  workspace->activate(app(mailPid));
  // An empty job queued behind the activation, so the loop has dealt with it before the pause
  // ends.
  onLoop([] {});
  // Mail now lies inside the region, so the check after the pause has something to record.
  addApp(mailPid, "Mail", Rect{0, 0, 400, 300}, "Inbox");
  pauses.resume(104);
  now = 105;
  onLoop([&] { tracker->checkWindowNow(); });

  auto windows = ofType(stop(), "window");
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0]["app"], "Editor");
  // The clock shows 105, five seconds after the start, less the two paused from 102 to 104.
  EXPECT_EQ(windows[1], nlohmann::json::parse(R"({"app":"Mail","t":3000,"title":"Inbox","type":"window"})"));
}

TEST_F(EventTrackerTest, ForAWindowTargetOnlyTheCapturedWindowItselfCounts) {
  // The captured window 5 of the editor covers the whole region; the editor may put another window of
  // its own of the same size over it.
  frame = Rect{0, 480, 800, 600};
  Rect bounds{0, 0, 800, 600};
  addApp(editorPid, "Editor", bounds, "Draft");
  {
    std::lock_guard lock(workspace->mutex);
    workspace->windows[5] = listedWindow(5, editorPid, bounds);
  }
  workspace->frontmost = app(editorPid);
  start({}, 5);
  ASSERT_TRUE(test::waitUntil([&] { return tree->reads("AXFocusedWindow") > 0; }));
  EXPECT_EQ(ofType(stop(), "window").size(), 1u);

  {
    std::lock_guard lock(workspace->mutex);
    // Window 6 has the same owner and bounds as 5 and lies above it. The focused window could be
    // either one, so neither is recorded as the captured window.
    workspace->windowsAboveOf[5] = {listedWindow(6, editorPid, bounds)};
  }
  tracker = make();
  start({}, 5);
  // The tree's count goes on from the first tracker, so the second one's check shows only beyond
  // 1.
  ASSERT_TRUE(test::waitUntil([&] { return tree->reads("AXFocusedWindow") > 1; }));
  EXPECT_EQ(ofType(stop(), "window").size(), 0u);
}

TEST_F(EventTrackerTest, TreesOfChromiumBrowsersAreSwitchedOnOnceAndBackAtTheStop) {
  {
    std::lock_guard lock(workspace->mutex);
    workspace->applications[editorPid] = application(editorPid, "Chrome", "com.google.Chrome.beta");
  }
  // The element belongs to the browser's process and has no title, so both clicks end without a
  // label and differ only in guarded.
  tree->hit = tree->element({{"AXRole", text("AXGroup")}}, editorPid);
  // The second labelling runs six seconds after the tree was switched on, past the five in which an
  // empty label may come from a tree still being built.
  int searches = 0;
  // Runs inside the labelling. The clock jumps only when the second search begins, after both
  // clicks were given their time, so both are still recorded at 0.
  tree->onElementAt = [&] {
    if (++searches == 2) now = 106;
  };
  start();
  click({500, 500});
  click({500, 500});
  auto clicks = ofType(stop(), "click");
  ASSERT_EQ(clicks.size(), 2u);
  // Labelled right after the switch at 100: the missing label may be due to an unfinished tree, so
  // the click is guarded. At 106 the same gap is taken as final.
  EXPECT_EQ(clicks[0],
            nlohmann::json::parse(R"({"guarded":true,"label":"","role":"group","t":0,"type":"click"})"));
  EXPECT_EQ(clicks[1], nlohmann::json::parse(R"({"label":"","role":"group","t":0,"type":"click"})"));
  std::lock_guard lock(tree->mutex);
  // Two clicks in one application make a single switch on, and the stop makes the one switch back.
  EXPECT_EQ(tree->switches, (std::vector<std::pair<int32_t, bool>>{{editorPid, true}, {editorPid, false}}));
}

TEST_F(EventTrackerTest, ARefusedSwitchIsLoggedWithTheBundleIdentifier) {
  {
    std::lock_guard lock(workspace->mutex);
    workspace->applications[editorPid] = application(editorPid, "Chrome", "com.google.Chrome");
  }
  tree->hit = tree->element({{"AXRole", text("AXGroup")}}, editorPid);
  tree->setCode = ax::attributeUnsupported;
  test::CapturedOutput output;
  start();
  click({500, 500});
  auto clicks = ofType(stop(), "click");
  EXPECT_THAT(output.err(), HasSubstr("could not ask com.google.Chrome for its accessibility tree: -25205"));
  // A switch that was refused is not undone at the stop, so no second failure may be logged.
  EXPECT_THAT(output.err(), Not(HasSubstr("could not switch")));
  // As no tree is being built, the empty label is final at once and the click is not guarded.
  EXPECT_FALSE(clicks.at(0).contains("guarded"));
}

TEST_F(EventTrackerTest, WithoutTrustNothingIsRecordedAndNoFileWritten) {
  tree->answer = false;
  addApp(editorPid, "Editor", Rect{0, 0, 800, 600}, "Draft");
  workspace->frontmost = app(editorPid);
  tree->hit = tree->element({{"AXRole", text("AXButton")}, {"AXTitle", text("OK")}});
  start();
  click({500, 500});
  // Without trust the tracker does not even register for activations.
  EXPECT_FALSE(workspace->observed());
  EXPECT_EQ(stop(), nullptr);
  EXPECT_EQ(tree->reads("AXFocusedWindow"), 0);
}

TEST_F(EventTrackerTest, AHeldTrackerRecordsNothingButStillWritesItsFile) {
  addApp(editorPid, "Editor", Rect{0, 0, 800, 600}, "Draft");
  workspace->frontmost = app(editorPid);
  // The hold comes before the start and must outlast it; a start that cleared it would record both
  // the editor's window and the click.
  onLoop([&] { tracker->hold(); });
  start();
  click({500, 500});
  // Unlike a tracker without trust, a held one leaves a valid file with an empty list.
  EXPECT_EQ(stop(), nlohmann::json::parse(R"({"events":[],"version":1})"));
}

}  // namespace
}  // namespace muvra
