/*
 * Resolves capture targets against a fake screen service and checks the filter, pixel size, scale,
 * source rect and cursor frame that come out, or the error thrown instead. Each test edits the
 * fake's displays, windows or screens, calls ResolvedTarget::resolve and compares exact values.
 * The fake stays shared after resolving, so a later edit shows which results were fixed and which
 * are read again. Positions in the content count down from the top left, while cursor frames count
 * up from the bottom of the primary display.
 */
#include <gtest/gtest.h>

#include "capture/CaptureTarget.hpp"
#include "support/CapturedOutput.hpp"
#include "support/FakePlatform.hpp"

namespace muvra {
namespace {

using platform::CaptureFilter;
using platform::Rect;
using platform::ScreenInfo;
using Area = CaptureTarget::Rect;

// These three builders pass their optionals on untouched, so a case can leave out the very field
// its kind needs.
CaptureTarget display(std::optional<uint32_t> id) {
  return CaptureTarget{"display", id, std::nullopt, std::nullopt};
}
CaptureTarget window(std::optional<uint32_t> id) {
  return CaptureTarget{"window", std::nullopt, id, std::nullopt};
}
CaptureTarget area(std::optional<uint32_t> id, std::optional<Area> rect) {
  return CaptureTarget{"area", id, std::nullopt, rect};
}

// Two displays side by side, the primary one 1440 points high, and three windows, front to back.
class ResolvedTargetTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, not in the order written here, so screen
  // already holds the fake when guard_ receives it.
  ResolvedTargetTest() : guard_(screen) {
    screen->content.displays = {{69, 2560, 1440, {0, 0, 2560, 1440}, true},
                                {70, 1920, 1080, {2560, 0, 1920, 1080}, false}};
    // Window 13 is under one point wide and high, which lets the pixel sizes reach their lower
    // bound. Window 12 is never named as a target or as excluded, so it must not turn up in a
    // filter.
    screen->content.windows = {{11, "Editor", std::nullopt, "", 0, {100, 200, 400, 300}},
                               {12, "", std::nullopt, "", 0, {0, 0, 10, 10}},
                               {13, "Tiny", std::nullopt, "", 0, {2600, 40, 0.8, 0.8}}};
  }

  // The screens of the content at the given scales.
  void scales(double primary, double side) {
    // The ids match those of the displays, because a display finds its screen by id. Only the
    // scale varies here; the sizes in points stay as the content gives them.
    screen->screenList =
        std::vector<ScreenInfo>{{69, {0, 0, 2560, 1440}, primary}, {70, {2560, 0, 1920, 1080}, side}};
  }

  std::shared_ptr<test::FakeScreenService> screen = std::make_shared<test::FakeScreenService>();

 private:
  // Must stay declared after screen: it is then built after the fake and destroyed before it.
  test::SlotOverride<platform::ScreenService> guard_;
};

// The cases also pin the order of the checks: the kind, the fields it needs, the least size, the
// display lookup, and last the size against that display.
TEST_F(ResolvedTargetTest, RefusesTargetsThatAreMalformedOrNameNothing) {
  // Far beyond the range of an int, so the size has to be refused while it is still a double;
  // converting it first would be undefined.
  const double huge = 1e300;
  struct Case {
    CaptureTarget target;
    const char* message;
  };
  const Case cases[] = {
      {{"Display", 69, std::nullopt, std::nullopt}, "Invalid capture target: unknown kind Display"},
      {{"", 69, 11, std::nullopt}, "Invalid capture target: unknown kind "},
      {display(std::nullopt), "Invalid capture target: display needs displayId"},
      // Each kind reads only its own fields.
      {{"display", std::nullopt, 11, Area{0, 0, 10, 10}}, "Invalid capture target: display needs displayId"},
      {display(99), "Display 99 not found"},
      {area(69, std::nullopt), "Invalid capture target: area needs displayId and a rect"},
      {area(std::nullopt, Area{0, 0, 100, 100}), "Invalid capture target: area needs displayId and a rect"},
      // Both given, but too small for a picture: the text says so, with the size.
      {area(69, Area{0, 0, 1.5, 300}),
       "Invalid capture target: the area is too small (1.5 x 300 points; at least 2 x 2)"},
      {area(69, Area{0, 0, 300, 1.99}),
       "Invalid capture target: the area is too small (300 x 1.99 points; at least 2 x 2)"},
      {area(69, Area{0, 0, -300, 300}),
       "Invalid capture target: the area is too small (-300 x 300 points; at least 2 x 2)"},
      {area(69, Area{0, 0, 0, 0}),
       "Invalid capture target: the area is too small (0 x 0 points; at least 2 x 2)"},
      // The rect is checked before the display is looked up.
      {area(99, Area{0, 0, 1, 1}),
       "Invalid capture target: the area is too small (1 x 1 points; at least 2 x 2)"},
      {area(99, Area{0, 0, 2, 2}), "Display 99 not found"},
      // Larger than its display: nothing lies beyond a display, and no encoder takes such a picture.
      {area(69, Area{0, 0, 1e9, 1e9}),
       "Invalid capture target: the area (1000000000 x 1000000000 points) is larger than display 69 (2560 x "
       "1440)"},
      {area(70, Area{0, 0, 1920, 1080.5}),
       "Invalid capture target: the area (1920 x 1080.5 points) is larger than display 70 (1920 x 1080)"},
      {area(69, Area{0, 0, huge, 300}),
       "Invalid capture target: the area (1e+300 x 300 points) is larger than display 69 (2560 x 1440)"},
      {window(std::nullopt), "Invalid capture target: window needs windowId"},
      {{"window", 69, std::nullopt, std::nullopt}, "Invalid capture target: window needs windowId"},
      {window(77), "Window 77 not found. It may have been closed"},
      {window(4294967295u), "Window 4294967295 not found. It may have been closed"},
  };
  for (const auto& c : cases) {
    try {
      ResolvedTarget::resolve(c.target);
      ADD_FAILURE() << "resolved: " << c.target.encode();
    } catch (const CaptureTargetError& error) {
      // The conversion to std::string makes this compare the characters; two char pointers would
      // be compared by address.
      EXPECT_EQ(std::string(error.what()), c.message) << c.target.encode();
    }
  }
}

TEST_F(ResolvedTargetTest, ErrorsCarryTheirCase) {
  // Returns the error by value, so it outlives the handler that caught it.
  auto caught = [](const CaptureTarget& target) {
    try {
      ResolvedTarget::resolve(target);
    } catch (const CaptureTargetError& error) {
      return error;
    }
    // Reached only when nothing was thrown. It stands outside the try block, and the uncaught
    // logic_error then fails the test.
    throw std::logic_error("resolved");
  };
  auto missingDisplay = caught(display(99));
  EXPECT_EQ(missingDisplay.kind(), CaptureTargetError::Kind::displayNotFound);
  EXPECT_EQ(missingDisplay.id(), 99u);
  auto missingWindow = caught(window(77));
  EXPECT_EQ(missingWindow.kind(), CaptureTargetError::Kind::windowNotFound);
  EXPECT_EQ(missingWindow.id(), 77u);
  auto invalid = caught({"Display", 69, std::nullopt, std::nullopt});
  EXPECT_EQ(invalid.kind(), CaptureTargetError::Kind::invalid);
  // The reason is the bare text, without the "Invalid capture target: " that what() puts before
  // it.
  EXPECT_EQ(invalid.reason(), "unknown kind Display");
}

TEST_F(ResolvedTargetTest, TheContentIsFetchedFirstAndItsFailurePassesUnchanged) {
  screen->fails = true;
  // The malformed target proves the order: were it checked before the content is fetched, a
  // CaptureTargetError would come instead of the service's own failure.
  for (const auto& target : {display(69), CaptureTarget{"Display", 69, std::nullopt, std::nullopt}}) {
    try {
      ResolvedTarget::resolve(target);
      ADD_FAILURE() << "resolved without content";
    } catch (const CaptureTargetError&) {
      ADD_FAILURE() << "checked the target before the content came";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "Cannot open display :99");
    }
  }
}

TEST_F(ResolvedTargetTest, PixelSizes) {
  struct Case {
    CaptureTarget target;
    double scale;  // of both screens
    int width;
    int height;
  };
  // Evening halves the scaled size, rounds, and doubles again. 2.5 x 2.4 points at scale 2 are 5 x
  // 4.8 pixels, halved 2.5 x 2.4, rounded 3 x 2, so 6 x 4. Rounding 4.8 to 5 beforehand would
  // wrongly give 6. Window 13 at scale 1 rounds to 0 and is lifted to 2.
  const Case cases[] = {
      // Displays: points times scale, neither evened nor bounded below.
      {display(69), 1, 2560, 1440},
      {display(69), 2, 5120, 2880},
      {display(70), 1.5, 2880, 1620},
      // Areas and windows: even, at least 2, halves rounded away from zero.
      {area(69, Area{0, 0, 2, 2}), 1, 2, 2},
      {area(69, Area{0, 0, 3, 101}), 1, 4, 102},
      {area(69, Area{0, 0, 2.5, 2.4}), 2, 6, 4},
      {area(69, Area{0, 0, 2.4, 2.6}), 1, 2, 2},
      {area(70, Area{10, 10, 400.5, 300}), 1, 400, 300},
      {area(70, Area{0, 0, 1920, 1080}), 2, 3840, 2160},
      {window(11), 1, 400, 300},
      {window(11), 2, 800, 600},
      {window(13), 1, 2, 2},
      {window(13), 2, 2, 2},
  };
  for (const auto& c : cases) {
    // Both screens get the same scale, so the expected size does not depend on which screen is
    // picked.
    scales(c.scale, c.scale);
    auto resolved = ResolvedTarget::resolve(c.target);
    EXPECT_EQ(std::make_pair(resolved.pixelWidth, resolved.pixelHeight), std::make_pair(c.width, c.height))
        << c.target.encode() << " at scale " << c.scale;
    EXPECT_EQ(resolved.scale, c.scale);
    // The stream configuration has to ask for the same size as the resolved target reports.
    auto configuration = resolved.configuration();
    EXPECT_EQ(std::make_pair(configuration.width, configuration.height), std::make_pair(c.width, c.height));
  }

  // A display of 1512 x 982 points on a scale-2 screen.
  screen->content.displays = {{5, 1512, 982, {0, 0, 1512, 982}, true}};
  // Both lists are replaced together so that display 5 has a screen with its own id; scales()
  // offers only 69 and 70. The size is 1512 x 2 = 3024 by 982 x 2 = 1964.
  screen->screenList = std::vector<ScreenInfo>{{5, {0, 0, 1512, 982}, 2}};
  auto resolved = ResolvedTarget::resolve(display(5));
  EXPECT_EQ(std::make_pair(resolved.pixelWidth, resolved.pixelHeight), std::make_pair(3024, 1964));
}

TEST_F(ResolvedTargetTest, AWindowTakesTheScaleOfTheScreenItMostlyCovers) {
  scales(1, 2);
  // The window spans x from 2400 to 2800 and the screens meet at 2560. Its height lies within
  // both, so the width alone decides. The first screen's scale would give 400 x 300 pixels.
  screen->content.windows[0].frame = Rect{2400, 100, 400, 300};  // 160 points on the first, 240 on the side
  auto resolved = ResolvedTarget::resolve(window(11));
  EXPECT_EQ(resolved.scale, 2);
  EXPECT_EQ(std::make_pair(resolved.pixelWidth, resolved.pixelHeight), std::make_pair(800, 600));
}

TEST_F(ResolvedTargetTest, FiltersCropsAndExcludedWindows) {
  // Excluded windows keep the content's order; numbers of no window drop out.
  const std::vector<uint32_t> excluding = {13, 999, 11};
  // The content lists 11, 12, 13, so asking for 13, 999, 11 yields 11, 13.
  auto whole = ResolvedTarget::resolve(display(70), excluding);
  EXPECT_EQ(whole.filter.kind, CaptureFilter::Kind::display);
  EXPECT_EQ(whole.filter.displayId, 70u);
  EXPECT_EQ(whole.filter.excludedWindowIds, (std::vector<uint32_t>{11, 13}));
  EXPECT_EQ(whole.sourceRect, std::nullopt);
  EXPECT_EQ(whole.configuration().sourceRect, std::nullopt);

  auto part = ResolvedTarget::resolve(area(69, Area{10.5, 20, 300, 200}), excluding);
  EXPECT_EQ(part.filter.kind, CaptureFilter::Kind::display);
  EXPECT_EQ(part.filter.displayId, 69u);
  EXPECT_EQ(part.filter.excludedWindowIds, (std::vector<uint32_t>{11, 13}));
  // The source rect stays in points and keeps its fraction; only the pixel size is evened.
  EXPECT_EQ(part.sourceRect, (Rect{10.5, 20, 300, 200}));
  EXPECT_EQ(part.configuration().sourceRect, (Rect{10.5, 20, 300, 200}));

  // Window 11 is on the exclusion list itself, yet it can still be captured: a window filter
  // carries no exclusions.
  auto one = ResolvedTarget::resolve(window(11), excluding);
  EXPECT_EQ(one.filter.kind, CaptureFilter::Kind::window);
  EXPECT_EQ(one.filter.windowId, 11u);
  EXPECT_TRUE(one.filter.excludedWindowIds.empty());
  EXPECT_EQ(one.sourceRect, std::nullopt);

  EXPECT_TRUE(ResolvedTarget::resolve(display(69)).filter.excludedWindowIds.empty());
}

TEST_F(ResolvedTargetTest, CursorFramesOfDisplaysAndAreasAreFixedInCocoaSpace) {
  EXPECT_EQ(ResolvedTarget::resolve(display(69)).cursorFrame(), (Rect{0, 0, 2560, 1440}));
  // The side display is 1080 high with its top at the primary's top: its bottom lies 360 up.
  EXPECT_EQ(ResolvedTarget::resolve(display(70)).cursorFrame(), (Rect{2560, 360, 1920, 1080}));
  // The area is relative to its display: x is 2560 + 10, and y is the primary's height less top
  // and height, 1440 - 20 - 50 = 1370.
  EXPECT_EQ(ResolvedTarget::resolve(area(70, Area{10, 20, 100, 50})).cursorFrame(),
            (Rect{2570, 1370, 100, 50}));

  screen->content.displays = {{1, 1440, 900, {0, 0, 1440, 900}, true}};
  auto part = ResolvedTarget::resolve(area(1, Area{100, 50, 400, 300}));
  // With a primary display 900 high, y is 900 - 50 - 300 = 550.
  EXPECT_EQ(part.cursorFrame(), (Rect{100, 550, 400, 300}));
  // Fixed at resolution: the screens changing later does not move it.
  screen->content.displays[0].frame = Rect{0, 0, 1440, 1000};
  // Computed again from the new height, y would be 1000 - 50 - 300 = 650.
  EXPECT_EQ(part.cursorFrame(), (Rect{100, 550, 400, 300}));
}

TEST_F(ResolvedTargetTest, TheCursorFrameOfAWindowFollowsItUntilItIsGone) {
  auto resolved = ResolvedTarget::resolve(window(11));
  // 1440 - 200 - 300 = 940.
  EXPECT_EQ(resolved.cursorFrame(), (Rect{100, 940, 400, 300}));
  screen->content.windows[0].frame = Rect{300, 400, 500, 200};
  // The cursor frame is a callable, and a copy of it must follow the window too: after the move y
  // is 1440 - 400 - 200 = 840.
  auto copy = resolved.cursorFrame;
  EXPECT_EQ(copy(), (Rect{300, 840, 500, 200}));
  // Window 12 now comes first in the list, so a lookup by position would return its frame. With 11
  // gone, the answer is the frame from resolution, not the place the copy saw since.
  screen->content.windows.erase(screen->content.windows.begin());
  EXPECT_EQ(resolved.cursorFrame(), (Rect{100, 940, 400, 300}));
}

TEST_F(ResolvedTargetTest, ADisplayWithoutAScreenUsesTheMainScreen) {
  screen->screenList = std::vector<ScreenInfo>{{69, {0, 0, 2560, 1440}, 2}};
  // Has to exist before the call to resolve, or the warning would be missed.
  test::CapturedOutput output;
  auto resolved = ResolvedTarget::resolve(display(70));
  EXPECT_EQ(resolved.scale, 2);
  // The main screen lends only its scale here: the size is display 70's own 1920 x 1080 points
  // times 2. The cursor frame, however, is the main screen's whole frame.
  EXPECT_EQ(std::make_pair(resolved.pixelWidth, resolved.pixelHeight), std::make_pair(3840, 2160));
  EXPECT_EQ(resolved.cursorFrame(), (Rect{0, 0, 2560, 1440}));
  // The whole error output is compared, so a second warning would fail the test.
  EXPECT_EQ(output.err(), "[recorder] no NSScreen matches display 70 \u2014 cursor coordinates may be off\n");
}

}  // namespace
}  // namespace muvra
