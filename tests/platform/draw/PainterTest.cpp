// The painter on real Cairo and Pango, read back pixel by pixel.
#include <gtest/gtest.h>

#include "platform/draw/Painter.hpp"
#include "support/Canvas.hpp"

namespace muvra::platform::draw {
namespace {

using test::Canvas;

// The veil covers the whole canvas and the inner rectangle is a second outline in the same path.
// Under the even-odd rule a point inside both is crossed twice and stays empty, so (15, 10) is
// clear while (25, 10) is veiled.
TEST(PainterTest, UserSpaceRunsUpFromTheBottomLeftAndEvenOddCutsHoles) {
  Canvas canvas(40, 30);
  {
    // The painter lives only in this block, so it is gone before any pixel is read; the other
    // tests do the same.
    auto painter = canvas.painter();
    Path veil = Path::rect({0, 0, 40, 30});
    veil.append(Path::rect({10, 5, 10, 10}));
    veil.setEvenOdd(true);
    painter.fill(veil, Colour::black(0.5));
    painter.fillRect({0, 0, 4, 4}, Colour::rgb255(255, 0, 0));
  }
  EXPECT_EQ(canvas.at(1, 1), (Rgba{255, 0, 0, 255}));  // bottom-left corner
  // Half of 255 is 127.5, which rounds to 128.
  EXPECT_EQ(canvas.at(1, 28).a, 128);                  // the veil
  EXPECT_EQ(canvas.at(15, 10).a, 0);                   // the hole
  EXPECT_EQ(canvas.at(25, 10).a, 128);
}

TEST(PainterTest, ShadowsFallWhereTheirOffsetPointsAndFadeWithDistance) {
  Canvas canvas(80, 80);
  {
    auto painter = canvas.painter();
    painter.save();
    // The offset moves the shadow 10 down: the shape spans y 40 to 60, its shadow 30 to 50 before
    // blurring. So y 35 lies well inside the shadow, while y 65, equally far from the shape on the
    // other side, must be empty.
    painter.setShadow(Colour::black(1), 8, {0, -10});
    painter.fillRect({30, 40, 20, 20}, Colour::white());
    painter.restore();
    // Restored: no shadow any more.
    painter.fillRect({0, 0, 6, 6}, Colour::white());
  }
  EXPECT_EQ(canvas.at(40, 50), (Rgba{255, 255, 255, 255}));
  // Below the shape (y up: lower y) lies shadow; above it, at the same distance, nothing.
  EXPECT_GT(canvas.alphaAt(40, 35), 100);
  EXPECT_EQ(canvas.alphaAt(40, 65), 0);
  // The blur fades outwards.
  EXPECT_GT(canvas.alphaAt(40, 35), canvas.alphaAt(40, 28));
  // Just right of the small square, where a shadow still in force could show.
  EXPECT_EQ(canvas.alphaAt(8, 3), 0);
}

TEST(PainterTest, ShadowOfMarksFarApartIsTheSameAsEachAlone) {
  // Marks in opposite corners are blurred apart; each must look as when drawn on its own.
  auto draw = [](Canvas& canvas, bool both) {
    auto painter = canvas.painter();
    painter.setShadow(Colour::black(0.35), 3, {0, 0});
    Path marks;
    marks.moveTo({10, 10});
    marks.lineTo({30, 10});
    if (both) {
      marks.moveTo({170, 170});
      marks.lineTo({190, 170});
    }
    painter.stroke(marks, Colour::white(), StrokeStyle{4, LineCap::round});
  };
  Canvas one(200, 200);
  Canvas two(200, 200);
  draw(one, false);
  draw(two, true);
  // Only the corner around the first mark is compared. The mark with its round caps spans x 8 to
  // 32 and y 8 to 12, so this area also holds its blurred shadow, and every pixel must match
  // exactly.
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) ASSERT_EQ(one.at(x, y), two.at(x, y)) << x << "," << y;
  }
  EXPECT_GT(two.alphaAt(180, 170), 0);
  // The stroke is 4 wide around y 170, covering 168 to 172, so any ink at 166 comes from the
  // shadow alone.
  EXPECT_GT(two.alphaAt(180, 166), 0);  // its shadow
}

TEST(PainterTest, ATransparencyLayerLandsAsOnePicture) {
  Canvas canvas(60, 20);
  {
    auto painter = canvas.painter();
    painter.save();
    painter.setAlpha(0.4);
    // The alpha set before the layer applies to the finished layer: 0.4 * 255 = 102 everywhere.
    // Were it applied to each fill, the overlap from x 20 to 40 would reach 1 - 0.6 * 0.6 = 0.64,
    // about 163.
    painter.beginTransparencyLayer({0, 0, 60, 20});
    painter.fillRect({0, 0, 40, 20}, Colour::white());
    painter.fillRect({20, 0, 40, 20}, Colour::white());
    painter.endTransparencyLayer();
    painter.restore();
  }
  // Where the two fills overlap the layer is no denser than where only one lies.
  EXPECT_EQ(canvas.alphaAt(10, 10), 102);
  EXPECT_EQ(canvas.alphaAt(30, 10), 102);
  EXPECT_EQ(canvas.alphaAt(50, 10), 102);
}

TEST(PainterTest, TangentArcsRoundOnlyTheCornersAskedFor) {
  Canvas canvas(50, 40);
  {
    auto painter = canvas.painter();
    // Square bottom, rounded top: the shape of a tab standing on a window.
    Path tab;
    tab.moveTo({0, 0});
    tab.lineTo({50, 0});
    // Each arc takes the corner to round, the point the path heads for next, and the radius. The
    // line up the right side thus turns into the top edge 12 short of the corner at (50, 40).
    tab.arcThrough({50, 40}, {0, 40}, 12);
    tab.arcThrough({0, 40}, {0, 0}, 12);
    tab.close();
    painter.fill(tab, Colour::white());
  }
  EXPECT_EQ(canvas.alphaAt(0, 0), 255);
  EXPECT_EQ(canvas.alphaAt(49, 0), 255);
  // The left arc is centred on (12, 28); this pixel is about 16 away from there, beyond the radius
  // of 12, so it stays empty.
  EXPECT_EQ(canvas.alphaAt(0, 39), 0);
  EXPECT_EQ(canvas.alphaAt(49, 39), 0);
  EXPECT_EQ(canvas.alphaAt(25, 39), 255);
}

TEST(PainterTest, GradientsRunAlongTheirAngle) {
  Canvas canvas(100, 20);
  {
    auto painter = canvas.painter();
    const GradientStop stops[] = {{0, Colour::rgb255(255, 0, 0)}, {1, Colour::rgb255(0, 0, 255)}};
    // Angle 0 runs from left to right, so the middle column is an even mix of both stops, about
    // 128 of red.
    painter.fillGradient(Path::rect({0, 0, 100, 20}), stops, 0);
  }
  EXPECT_GT(canvas.at(2, 10).r, 240);
  EXPECT_GT(canvas.at(97, 10).b, 240);
  EXPECT_NEAR(canvas.at(50, 10).r, 128, 6);
}

TEST(PainterTest, TextMeasuresAsItDrawsAndTabularDigitsShareOneWidth) {
  const Font plain{FontFace::system, 11.5, FontWeight::medium, false};
  const Font tabular{FontFace::system, 11.5, FontWeight::medium, true};
  // Without tabular digits a 1 and a 0 differ in width, which shows that the equality on the next
  // line comes from the tabular setting.
  EXPECT_NE(measureText("1111", plain).width, measureText("0000", plain).width);
  EXPECT_DOUBLE_EQ(measureText("1111", tabular).width, measureText("0000", tabular).width);
  const Font mono{FontFace::monospaced, 10.5, FontWeight::medium, false};
  EXPECT_DOUBLE_EQ(measureText("iiii", mono).width, measureText("MMMM", mono).width);

  Size size = measureText("Capture", plain);
  EXPECT_GT(size.width, 30);
  EXPECT_GT(size.height, 11.5);
  Canvas canvas(100, 30);
  {
    auto painter = canvas.painter();
    painter.drawText("Capture", plain, Colour::white(), {10, 5});
  }
  // Ink lies inside the measured box and nowhere else.
  bool ink = false;
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 100; ++x) {
      if (canvas.alphaAt(x, y) == 0) continue;
      ink = true;
      // The extra pixel on the right and top allows for antialiased edges and fractional sizes.
      EXPECT_TRUE(x >= 10 && x <= 10 + size.width + 1 && y >= 5 && y <= 5 + size.height + 1) << x << "," << y;
    }
  }
  EXPECT_TRUE(ink);
}

TEST(PainterTest, TruncatedTextStaysInsideItsBox) {
  const Font font{FontFace::system, 12.5, FontWeight::semibold, false};
  Canvas canvas(200, 30);
  {
    auto painter = canvas.painter();
    painter.drawTextTruncated("A window title far longer than its box", font, Colour::white(),
                              {10, 5, 60, 20});
  }
  for (int y = 0; y < 30; ++y) {
    // The box ends at x 70; two more columns are tolerated before any ink counts as overflow.
    for (int x = 72; x < 200; ++x) ASSERT_EQ(canvas.alphaAt(x, y), 0) << x << "," << y;
  }
  int ink = 0;
  for (int y = 5; y < 25; ++y) {
    for (int x = 10; x < 70; ++x) ink += canvas.alphaAt(x, y) > 0;
  }
  // Guards against passing by drawing nothing: some of the text must still show inside the box.
  EXPECT_GT(ink, 50);
}

}  // namespace
}  // namespace muvra::platform::draw
