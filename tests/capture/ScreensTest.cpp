/*
 * Checks the conversion between the two global coordinate spaces, the choice of scale for a
 * rectangle, and the lookup of displays and windows. The fixture puts a fake screen service in the
 * platform's slot, and each test fills its screen list before calling the static functions of
 * Screens, which read that list. The height of the first screen in the list drives the
 * conversions, so the order of the entries matters as much as their sizes.
 */
#include <gtest/gtest.h>

#include "capture/Screens.hpp"
#include "support/CapturedOutput.hpp"
#include "support/FakePlatform.hpp"

namespace muvra {
namespace {

using platform::Rect;
using platform::ScreenInfo;

class ScreensTest : public ::testing::Test {
 protected:
  // The guard takes the fake service, so screen must stay declared above guard_: members are built
  // in declaration order, whatever the initialiser list says.
  ScreensTest() : guard_(screen) {}

  void useScreens(std::vector<ScreenInfo> list) { screen->screenList = std::move(list); }

  std::shared_ptr<test::FakeScreenService> screen = std::make_shared<test::FakeScreenService>();

 private:
  test::SlotOverride<platform::ScreenService> guard_;
};

TEST_F(ScreensTest, FlipsBetweenTheGlobalSpacesWithTheFirstScreensHeight) {
  struct Case {
    std::vector<ScreenInfo> screens;
    Rect in;
    Rect out;
  };
  const Case cases[] = {
      {{{1, {0, 0, 1920, 1080}, 1}}, {10, 20, 100, 50}, {10, 1010, 100, 50}},
      {{}, {10, 20, 100, 50}, {10, -70, 100, 50}},
      // Only the first screen counts, however tall the others are.
      {{{1, {0, 0, 1920, 1080}, 1}, {2, {1920, 0, 1000, 3000}, 2}}, {0, 0, 1, 1}, {0, 1079, 1, 1}},
      // A rectangle of negative size is standardised first.
      {{{1, {0, 0, 1920, 1080}, 1}}, {110, 70, -100, -50}, {10, 1010, 100, 50}},
  };
  for (const auto& c : cases) {
    useScreens(c.screens);
    // The new y is the first screen's height minus y minus the rectangle's height: 1080 - 20 - 50
    // = 1010, and without screens 0 - 20 - 50 = -70.
    EXPECT_EQ(Screens::flip(c.in), c.out) << c.in.x << "," << c.in.y;
    // Flipping twice restores the standardised rectangle, not always the input, so the case of
    // negative size is compared through c.out.
    EXPECT_EQ(Screens::flip(Screens::flip(c.in)), Screens::flip(c.out));
  }
  useScreens({{1, {0, 0, 1440, 900}, 2}});
  EXPECT_EQ(Screens::flip(platform::Point{3, 100}), (platform::Point{3, 800}));
  EXPECT_EQ(Screens::primaryHeight(), 900);
  useScreens({});
  EXPECT_EQ(Screens::primaryHeight(), 0);
}

TEST_F(ScreensTest, ScaleComesFromTheScreenOverlappingMost) {
  const ScreenInfo left{1, {0, 0, 100, 100}, 1};
  const ScreenInfo right{2, {100, 0, 100, 100}, 2};
  struct Case {
    std::vector<ScreenInfo> screens;
    Rect quartz;
    double scale;
  };
  const Case cases[] = {
      {{left, right}, {60, 10, 80, 10}, 1},  // equal overlap: the earlier screen
      {{right, left}, {60, 10, 80, 10}, 2},   {{left, right}, {90, 10, 80, 10}, 2},  // mostly on the right
      {{left, right}, {500, 500, 10, 10}, 1},  // on no screen: the first
      {{right, left}, {500, 500, 10, 10}, 2}, {{}, {0, 0, 10, 10}, 1},
  };
  for (const auto& c : cases) {
    // At x 60 and width 80 both screens hold 40 pixels of the width; at x 90 the left holds 10 and
    // the right 70.
    useScreens(c.screens);
    EXPECT_EQ(Screens::scale(c.quartz), c.scale)
        << c.quartz.x << " first scale " << (c.screens.empty() ? 0 : c.screens[0].scale);
  }
}

TEST_F(ScreensTest, TheScreenOfADisplayIsInCocoaSpace) {
  useScreens({{69, {0, 0, 2560, 1440}, 1}, {70, {2560, 100, 1920, 1080}, 2}});
  EXPECT_EQ(Screens::info(69), (Screens::Info{{0, 0, 2560, 1440}, 1}));
  // The y is 1440 - 100 - 1080 = 260, using the first screen's height, not the display's own.
  EXPECT_EQ(Screens::info(70), (Screens::Info{{2560, 260, 1920, 1080}, 2}));
}

TEST_F(ScreensTest, AnUnknownDisplayFallsBackToTheMainScreenWithAWarning) {
  useScreens({{69, {0, 0, 1440, 900}, 2}});
  {
    test::CapturedOutput output;
    // This id does not fit a signed 32-bit integer, so the warning must print it unsigned.
    EXPECT_EQ(Screens::info(4000000000u), (Screens::Info{{0, 0, 1440, 900}, 2}));
    EXPECT_EQ(output.err(),
              "[recorder] no NSScreen matches display 4000000000 \u2014 cursor coordinates may be off\n");
  }
  useScreens({});
  test::CapturedOutput output;
  // With no screen to fall back to, the result is an empty rectangle at scale 1, and the warning
  // still appears.
  EXPECT_EQ(Screens::info(69), (Screens::Info{{0, 0, 0, 0}, 1}));
  EXPECT_NE(output.err().find("display 69 "), std::string::npos);
}

TEST_F(ScreensTest, WindowBoundsAndFrameUntilTheWindowIsGone) {
  useScreens({{69, {0, 0, 2560, 1440}, 1}});
  screen->content.windows = {{11, "Editor", std::nullopt, "", 0, {100, 200, 400, 300}}};
  EXPECT_EQ(Screens::windowBounds(11), (Rect{100, 200, 400, 300}));
  // The frame is the bounds flipped: 1440 - 200 - 300 = 940.
  EXPECT_EQ(Screens::windowFrame(11), (Rect{100, 940, 400, 300}));
  EXPECT_EQ(Screens::windowBounds(12), std::nullopt);
  EXPECT_EQ(Screens::windowFrame(12), std::nullopt);
}

}  // namespace
}  // namespace muvra
