// The confirm bar, the window confirm button and the hint: sizes, clicks and their show and hide.
#include <gtest/gtest.h>

#include "overlay/CapturePaint.hpp"
#include "overlay/ConfirmBar.hpp"
#include "overlay/WindowConfirm.hpp"

namespace muvra {
namespace {

using platform::Point;
using platform::Rect;

// Drives the confirm controls with made-up mouse points and a hand-moved clock. A test's controls
// share one OverlayContext whose clock reads `now`, so time passes only through pass(), which also
// ticks the animator. Callbacks bump `confirms` and `cancels`, which add up over a test. A
// control's frame changes at once, while its presented frame and alpha catch up as time passes.
class ControlsTest : public ::testing::Test {
 protected:
  std::shared_ptr<ConfirmBar> bar(const std::string& action) {
    auto made = std::make_shared<ConfirmBar>(
        context, action, [this] { ++confirms; }, [this] { ++cancels; });
    auto size = made->intrinsicContentSize();
    made->setFrame({100, 100, size.width, size.height});
    return made;
  }

  // Lets `seconds` pass, with the animation frames the timer would make.
  void pass(double seconds) {
    // The clock moves before each tick, so the first frame already sees time gone by; pass(0.05)
    // makes at least three frames.
    for (double t = 0; t < seconds; t += 1.0 / 60) {
      now += 1.0 / 60;
      context->animator.tick();
    }
  }

  static Point centre(const Rect& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

  platform::MainLoop loop;
  double now = 50;
  // Declared after `loop` and `now` because it uses both, and members are built in this order.
  std::shared_ptr<OverlayContext> context = std::make_shared<OverlayContext>(
      loop, [this] { return now; }, nullptr);
  int confirms = 0;
  int cancels = 0;
};

TEST_F(ControlsTest, ConfirmBarFiresOnlyWhereTheMouseWentDownAndUp) {
  auto b = bar("Capture");
  const Point cancel = centre(b->rect(ConfirmBar::Part::cancel));
  const Point confirm = centre(b->rect(ConfirmBar::Part::confirm));
  // Points are in the bar's own coordinates: {5, 5} is near its corner although the frame starts
  // at {100, 100}.
  const Point margin{5, 5};

  b->mouseDown(cancel, 1);
  EXPECT_EQ(b->pressed(), ConfirmBar::Part::cancel);
  b->mouseUp(margin);
  EXPECT_EQ(cancels, 0) << "released off the button";
  EXPECT_EQ(b->pressed(), std::nullopt);

  b->mouseDown(confirm, 1);
  b->mouseUp(confirm);
  EXPECT_EQ(confirms, 0) << "nothing to confirm yet";
  b->setCanConfirm(true);
  b->mouseDown(cancel, 1);
  b->mouseUp(confirm);
  EXPECT_EQ(confirms + cancels, 0) << "down on one button, up on the other";
  b->mouseDown(confirm, 1);
  b->mouseUp(confirm);
  EXPECT_EQ(confirms, 1);
  b->mouseDown(cancel, 1);
  b->mouseUp(cancel);
  EXPECT_EQ(cancels, 1);

  b->mouseDown(margin, 1);
  b->mouseUp(margin);
  EXPECT_EQ(confirms + cancels, 2) << "the margin is no button";
  // A right click acts on the press alone, so `cancels` goes from 1 to 2 without a mouseUp.
  b->rightMouseDown(margin);
  EXPECT_EQ(cancels, 2) << "a right click anywhere cancels";

  b->mouseMoved(confirm);
  EXPECT_EQ(b->hovered(), ConfirmBar::Part::confirm);
  b->mouseExited(confirm);
  EXPECT_EQ(b->hovered(), std::nullopt);
}

TEST_F(ControlsTest, ConfirmBarKeepsItsWidthAndDrawsTheDotForRecordOnly) {
  auto b = bar("Capture");
  auto before = b->intrinsicContentSize();
  b->setCanConfirm(true);
  EXPECT_EQ(b->intrinsicContentSize(), before);
  EXPECT_EQ(before.height, 88);
  auto font = CapturePaint::systemFont(13, platform::draw::FontWeight::semibold);
  EXPECT_DOUBLE_EQ(bar("Record")->rect(ConfirmBar::Part::confirm).width,
                   CapturePaint::buttonSize("Record", font, true).width);
  EXPECT_DOUBLE_EQ(b->rect(ConfirmBar::Part::confirm).width,
                   CapturePaint::buttonSize("Capture", font, false).width);
}

TEST_F(ControlsTest, ConfirmBarSlidesInOnceAndSurvivesAQuickHideAndShow) {
  auto b = bar("Capture");
  const Rect placed = b->frame();
  EXPECT_TRUE(b->isHidden());
  b->setShown(true);
  EXPECT_FALSE(b->isHidden());
  EXPECT_EQ(b->frame(), placed);
  // With y pointing up, 6 less is lower on the screen. The frame itself is already final; only the
  // presented one still moves.
  EXPECT_EQ(b->presentedFrame().y, placed.y - 6) << "it rises from 6 points lower";
  pass(0.3);
  EXPECT_EQ(b->presentedFrame(), placed);
  EXPECT_EQ(b->presentedAlpha(), 1);

  // Shown already: neither moved nor faded again.
  b->setShown(true);
  EXPECT_EQ(b->presentedFrame(), placed);
  EXPECT_FALSE(context->animator.running(b.get(), 0));

  // This hide is cut short after about 0.05 s. Its end must not hide the bar once the new show has
  // taken over, hence the check 0.3 s later.
  b->setShown(false);
  pass(0.05);
  b->setShown(true);
  pass(0.3);
  EXPECT_FALSE(b->isHidden());
  EXPECT_EQ(b->presentedAlpha(), 1);

  b->setShown(false);
  pass(0.2);
  EXPECT_TRUE(b->isHidden());
  EXPECT_EQ(b->presentedAlpha(), 0);
}

TEST_F(ControlsTest, WindowConfirmSitsUnderTheWindowOrInsideItAndStaysOnScreen) {
  const Rect visible{0, 0, 1440, 875};
  // The frame has an 18-point margin around the drawn row, (300 - 264) / 2 and (86 - 50) / 2, so
  // each expected origin is the row's origin less 18.
  const platform::Size size{300, 86};  // drawn row 264 × 50
  struct Case {
    const char* what;
    Rect window;
    Rect frame;
  };
  // In the first case the window's centre is x = 600, so the row starts at 600 - 132 = 468. For
  // the window at y = 20 a row underneath would start at 20 - 16 - 50 = -46, so it goes inside.
  // Sideways the row, not the frame, keeps 12 points from the edge: the last frame starts at -6.
  const Case cases[] = {
      {"below the window", {400, 300, 400, 300}, {468 - 18, 300 - 16 - 50 - 18, 300, 86}},
      {"inside above its bottom edge", {400, 20, 400, 300}, {468 - 18, 20 + 16 - 18, 300, 86}},
      {"wider than the screen", {-100, 300, 3000, 300}, {1440 - 12 - 264 - 18, 300 - 66 - 18, 300, 86}},
      {"at the left edge", {-300, 300, 400, 300}, {12 - 18, 300 - 66 - 18, 300, 86}},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowConfirm::placement(size, c.window, visible), c.frame) << c.what;
}

TEST_F(ControlsTest, WindowConfirmLabelsGlidesAndTakesItsClicks) {
  auto record = std::make_shared<WindowConfirm>(
      context, "Record", [] {}, [] {});
  EXPECT_EQ(record->label(), "Record this window");
  EXPECT_TRUE(record->dot());
  auto button = std::make_shared<WindowConfirm>(
      context, "Capture", [this] { ++confirms; }, [this] { ++cancels; });
  EXPECT_EQ(button->label(), "Capture this window");
  EXPECT_FALSE(button->dot());

  const Rect first{100, 100, 300, 86};
  const Rect second{700, 300, 300, 86};
  button->show(first);
  pass(0.25);
  EXPECT_EQ(button->presentedAlpha(), 1);
  button->show(second);
  EXPECT_EQ(button->frame(), second);
  pass(0.12);
  EXPECT_GT(button->presentedFrame().x, first.x);
  EXPECT_LT(button->presentedFrame().x, second.x);
  EXPECT_EQ(button->presentedAlpha(), 1) << "a glide, not a fade";
  pass(0.2);
  EXPECT_EQ(button->presentedFrame(), second);

  button->hide();
  pass(0.05);
  button->show(second);
  pass(0.3);
  EXPECT_FALSE(button->isHidden());

  // Half of the 50-point row is 25, so y = 43 is its middle line; the cross is taken 25 points in
  // from the row's right end.
  const Point pill{18 + 20, 18 + 25};
  const Point cross{button->intrinsicContentSize().width - 18 - 25, 18 + 25};
  EXPECT_EQ(button->part(pill), WindowConfirm::Part::confirm);
  EXPECT_EQ(button->part(cross), WindowConfirm::Part::cancel);
  EXPECT_EQ(button->part({5, 5}), std::nullopt);
  button->mouseDown(pill, 1);
  button->mouseUp(pill);
  // Down on the cross and up on the pill fires neither, so the one cancel counted below comes from
  // the right click.
  button->mouseDown(cross, 1);
  button->mouseUp(pill);
  button->rightMouseDown({5, 5});
  EXPECT_EQ(confirms, 1);
  EXPECT_EQ(cancels, 1);
}

TEST_F(ControlsTest, TheHintLetsEveryClickThrough) {
  auto hint = std::make_shared<WindowHint>(context);
  auto size = hint->intrinsicContentSize();
  EXPECT_EQ(size.height, 76);
  hint->setFrame({0, 0, size.width, size.height});
  hint->setShown(true);
  // The hint is shown and {10, 10} lies within its frame, so the nullptr is not due to a hidden
  // view or a miss.
  EXPECT_EQ(hint->hitTest({10, 10}), nullptr);
}

}  // namespace
}  // namespace muvra
