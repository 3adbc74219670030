// The drawing kits of the overlay: their measurements, placements and what they paint.
#include <gtest/gtest.h>

#include <cmath>

#include "overlay/AreaPaint.hpp"
#include "overlay/CapturePaint.hpp"
#include "support/Canvas.hpp"

namespace muvra {
namespace {

using platform::Rect;
using platform::draw::Colour;
using platform::draw::FontWeight;
using test::Canvas;

// Checks the overlay's drawing helpers in two ways: sizes and placements are compared with sums of
// text measurements and fixed insets, and painted results are read back as single pixels from a
// small Canvas. Text widths are measured in the test as well, so the expected sizes do not depend
// on the font the machine has.
TEST(CapturePaintTest, SizesFollowFromTheTextTheyHold) {
  auto text = platform::draw::measureText("esc", CapturePaint::keyFont);
  auto keycap = CapturePaint::keycapSize("esc");
  EXPECT_EQ(keycap.width, std::ceil(text.width) + 12);
  EXPECT_EQ(keycap.height, std::ceil(text.height) + 4);

  auto font = CapturePaint::systemFont(13, FontWeight::semibold);
  auto title = CapturePaint::textSize("Record", font).width;
  auto returnKey = CapturePaint::keycapSize(CapturePaint::returnSymbol);
  auto plain = CapturePaint::buttonSize("Record", font, false);
  auto dotted = CapturePaint::buttonSize("Record", font, true);
  EXPECT_DOUBLE_EQ(plain.width, title + 16 + 8 + returnKey.width + 12);
  EXPECT_DOUBLE_EQ(dotted.width - plain.width, 15);
  EXPECT_EQ(plain.height, returnKey.height);
}

TEST(CapturePaintTest, TextAndKeycapsAnswerWhereTheirTextEnds) {
  Canvas canvas(200, 40);
  auto painter = canvas.painter();
  auto font = CapturePaint::systemFont(12.5, FontWeight::regular);
  double width = CapturePaint::textSize("Cancel", font).width;
  EXPECT_DOUBLE_EQ(CapturePaint::drawText(painter, "Cancel", font, Colour::white(), 10, 20), 10 + width);
  double esc = CapturePaint::textSize("esc", CapturePaint::keyFont).width;
  // The answer is the end of the text, not of the cap: 6 is the left half of the 12 points that
  // keycapSize adds to the width.
  EXPECT_DOUBLE_EQ(CapturePaint::drawKeycap(painter, "esc", Colour::white(0.08), Colour::white(), 100, 20),
                   100 + 6 + esc);
}

TEST(CapturePaintTest, ADisabledButtonFadesAsAWholeAndIgnoresHover) {
  auto font = CapturePaint::systemFont(13, FontWeight::semibold);
  const Rect button{20, 20, 160, 38};
  auto paint = [&](bool dot, bool enabled, double hover) {
    Canvas canvas(220, 80);
    auto painter = canvas.painter();
    CapturePaint::drawButton(painter, "Capture", font, dot, enabled, button, hover);
    return canvas;
  };
  // A point of the body that no text reaches: right of the keycap, on the middle line.
  const int bx = 172;
  const int by = 39;
  Canvas enabled = paint(false, true, 0);
  Canvas disabled = paint(false, false, 0);
  Canvas disabledHover = paint(false, false, 0.2);
  EXPECT_EQ(enabled.alphaAt(bx, by), 255);
  // 102 is 0.4 of 255, so a disabled button is drawn at 40% opacity.
  EXPECT_NEAR(disabled.alphaAt(bx, by), 102, 1);
  EXPECT_EQ(disabled.at(bx, by), disabledHover.at(bx, by));

  // Hover lightens the body with white at its strength.
  Canvas hovered = paint(false, true, 0.2);
  auto base = enabled.at(bx, by);
  auto light = hovered.at(bx, by);
  EXPECT_NEAR(light.r, base.r + (255 - base.r) * 0.2, 2);
  EXPECT_NEAR(light.b, base.b + (255 - base.b) * 0.2, 2);

  // The dot sits 16 points in, in cream; without it the title starts there.
  Canvas dotted = paint(true, true, 0);
  // x = 40 is 4 points into the dot: 20 for the button's edge and 16 for the inset come first.
  auto dot = dotted.at(20 + 16 + 4, 39);
  EXPECT_EQ(dot, (platform::Rgba{255, 244, 214, 255}));
}

TEST(AreaPaintTest, BracketsAndTicksFollowTheAreaAndStayInsideTheBounds) {
  const Rect bounds{0, 0, 1000, 800};
  struct Case {
    Rect area;
    AreaPaint::Marks expected;
  };
  // Lines run 2 points outside the area, so x = 100 and width 30 give 98 and 132. The arm is 20
  // points but at most half of the shorter side, hence 15 in the first case. The 30- and 60-point
  // sides get no tick, the 200-point ones do. In the last case right would be 1002 and top 802;
  // both are pulled back to 2 points inside the bounds.
  const Case cases[] = {
      // A narrow area: short arms, no ticks on its short sides.
      {{100, 100, 30, 200}, {98, 132, 98, 302, 15, false, true}},
      {{100, 100, 200, 60}, {98, 302, 98, 162, 20, true, false}},
      // Against the left and bottom edges the lines move inside the bounds.
      {{0, 0, 400, 300}, {2, 402, 2, 302, 20, true, true}},
      {{600, 500, 400, 300}, {598, 998, 498, 798, 20, true, true}},
  };
  for (const auto& c : cases) {
    auto m = AreaPaint::marks(c.area, bounds);
    EXPECT_EQ(m.left, c.expected.left);
    EXPECT_EQ(m.right, c.expected.right);
    EXPECT_EQ(m.bottom, c.expected.bottom);
    EXPECT_EQ(m.top, c.expected.top);
    EXPECT_EQ(m.arm, c.expected.arm);
    EXPECT_EQ(m.topAndBottomTicks, c.expected.topAndBottomTicks);
    EXPECT_EQ(m.sideTicks, c.expected.sideTicks);
  }
}

TEST(AreaPaintTest, SizeLabelShowsPixelsAndFindsItsPlace) {
  // Points times scale, rounded: 200.25 × 2 = 400.5 becomes 401, and 100.5 × 2 is exactly 201.
  EXPECT_EQ(AreaPaint::sizeLabelText({10, 10, 200.25, 100.5}, 2), "401 \u00D7 201");
  EXPECT_EQ(AreaPaint::sizeLabelText({10, 10, 640, 360}, 1), "640 \u00D7 360");

  const Rect bounds{0, 0, 1440, 900};
  struct Case {
    const char* what;
    Rect area;
    std::optional<Rect> avoiding;
    double y;
  };
  // Under the area comes first, then over it, then inside. With the area at y = 10, under would
  // give 10 - 12 - 24 = -26, off the screen, so the pill goes to 222. A full-screen area leaves no
  // room for either, and y = 12 inside would cross a bar that reaches up to 60, so the last case
  // moves to 864.
  const Case cases[] = {
      {"under", {300, 300, 400, 200}, std::nullopt, 300 - 12 - 24},
      {"over, at the bottom of the screen", {300, 10, 400, 200}, std::nullopt, 210 + 12},
      {"inside at the bottom, filling the screen", {0, 0, 1440, 900}, std::nullopt, 12},
      {"inside at the top, clear of the bar", {0, 0, 1440, 900}, Rect{500, 0, 440, 60}, 900 - 12 - 24},
  };
  for (const auto& c : cases) {
    Rect pill = AreaPaint::sizeLabelFrame(c.area, 1, bounds, c.avoiding);
    EXPECT_EQ(pill.y, c.y) << c.what;
    EXPECT_EQ(pill.height, 24) << c.what;
    EXPECT_NEAR(pill.x + pill.width / 2, c.area.x + c.area.width / 2, 1) << c.what;
  }
  // Kept 8 points inside the bounds sideways.
  Rect edge = AreaPaint::sizeLabelFrame({0, 300, 20, 200}, 1, bounds, std::nullopt);
  // Centred on the area, at x = 10, the pill would start left of 8.
  EXPECT_EQ(edge.x, 8);
}

TEST(AreaPaintTest, TheGridComesWithItsStrength) {
  // The thirds of the span from 30 to 120 fall at 60 and 90, so the probe at {60, 45} sits on a
  // grid line, 15 points from both the border and the nearest crossing line.
  const Rect area{30, 30, 90, 90};
  auto gridAlphaAt = [&](double strength) {
    Canvas canvas(150, 150);
    auto painter = canvas.painter();
    AreaPaint::drawFrame(painter, area, strength, {0, 0, 150, 150});
    // On the first vertical third line, away from the horizontal ones and the border.
    return int(canvas.alphaAt(60, 45));
  };
  EXPECT_EQ(gridAlphaAt(0), 0);
  int full = gridAlphaAt(1);
  EXPECT_GT(full, 40);
  EXPECT_NEAR(gridAlphaAt(0.5), full / 2.0, 5);
}

}  // namespace
}  // namespace muvra
