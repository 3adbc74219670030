// The selection view's gestures, targets, placements and animations, driven directly.
#include <gtest/gtest.h>

#include "overlay/SelectionView.hpp"
#include "support/FakeOverlayDesktop.hpp"

namespace muvra {
namespace {

using platform::Point;
using platform::Rect;
using Handle = SelectionView::Handle;

// A 1440 × 900 screen whose visible frame leaves 25 points at the top for a panel.
const OverlayScreen screen{7, {0, 0, 1440, 900}, {0, 0, 1440, 875}, 1, {0, 0, 1440, 900}};

class SelectionViewTest : public ::testing::Test {
 protected:
  std::shared_ptr<SelectionView> make(const std::string& mode, std::vector<WindowList::Entry> windows = {},
                                      const OverlayScreen& on = screen) {
    return std::make_shared<SelectionView>(
        context, on, mode, "Capture", std::move(windows),
        [this](std::optional<uint32_t> id) { picks.push_back(id); },
        [this](std::optional<CaptureTarget> target) { done.push_back(std::move(target)); });
  }

  // A drag from one point to another in one view, as the pointer makes it.
  static void drag(SelectionView& view, Point from, Point to) {
    view.mouseDown(from, 1);
    view.mouseDragged(to);
    view.mouseUp(to);
  }

  platform::MainLoop loop;
  double now = 100;
  std::shared_ptr<OverlayContext> context = std::make_shared<OverlayContext>(
      loop, [this] { return now; }, nullptr);
  std::vector<std::optional<uint32_t>> picks;
  std::vector<std::optional<CaptureTarget>> done;
};

TEST_F(SelectionViewTest, HandlesAnswerNearCornersAndEdges) {
  const Rect area{100, 100, 200, 100};  // top edge at y = 200
  struct Case {
    Point p;
    std::optional<Handle> handle;
  };
  const Case cases[] = {
      {{90, 190}, Handle::nw},    // 10 left of the left edge, 10 below the top-left corner
      {{95, 180}, Handle::w},     // 5 left, 20 below
      {{90, 180}, std::nullopt},  // 10 left, 20 below
      {{310, 195}, Handle::ne},   {{105, 95}, Handle::sw}, {{300, 100}, Handle::se},
      {{200, 205}, Handle::n},    {{200, 94}, Handle::s},  {{306, 150}, Handle::e},
      {{200, 150}, std::nullopt},  // inside, away from the edges
      {{200, 215}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SelectionView::handle(c.p, area), c.handle) << c.p.x << "," << c.p.y;
  }
  // On an area narrower than both reaches the left corner wins, and the top over the bottom.
  EXPECT_EQ(SelectionView::handle({105, 105}, Rect{100, 100, 10, 10}), Handle::nw);
}

TEST_F(SelectionViewTest, TheTargetIsTheAreaInDisplayPointsFromTheTopLeft) {
  auto view = make("area");
  view->setArea({10.5, 900 - 70.25, 100.5, 50});
  EXPECT_EQ(view->area(), (Rect{10.5, 20.25, 100.5, 50}));
  EXPECT_EQ(view->currentTarget(),
            (CaptureTarget{"area", 7, std::nullopt, CaptureTarget::Rect{11, 830, 101, 50}}));

  // Smaller than 8 points on a side, or another mode, gives none.
  view->setArea({0, 0, 7.9, 100});
  EXPECT_FALSE(view->currentTarget());
  auto display = make("display");
  display->setArea({0, 0, 300, 300});
  EXPECT_FALSE(display->currentTarget());
}

TEST_F(SelectionViewTest, GesturesDrawMoveAndResizeTheAreaWithinTheScreen) {
  struct Case {
    const char* what;
    std::optional<Rect> start;  // view coordinates, y up
    Point from;
    Point to;
    std::optional<Rect> area;
  };
  const Case cases[] = {
      {"draw beyond the right edge", std::nullopt, {100, 100}, {1700.4, 300.6}, Rect{100, 100, 1340, 201}},
      {"draw up-left", std::nullopt, {500, 400}, {300, 600}, Rect{300, 400, 200, 200}},
      {"draw down-right", std::nullopt, {300, 600}, {500, 400}, Rect{300, 400, 200, 200}},
      {"move against the left edge",
       Rect{100, 100, 300, 200},
       {200, 200},
       {-500, 250},
       Rect{0, 150, 300, 200}},
      {"right edge far left", Rect{300, 100, 100, 200}, {400, 200}, {200, 200}, Rect{300, 100, 8, 200}},
      {"left edge past the right one",
       Rect{300, 100, 100, 200},
       {300, 200},
       {700, 200},
       Rect{392, 100, 8, 200}},
      {"corner out of the screen",
       Rect{300, 100, 100, 200},
       {400, 300},
       {2000, 2000},
       Rect{300, 100, 1140, 800}},
      {"a click leaves nothing", std::nullopt, {100, 100}, {100, 100}, std::nullopt},
      {"too thin to keep", std::nullopt, {100, 100}, {107.4, 300}, std::nullopt},
      {"just big enough", std::nullopt, {100, 100}, {108, 108}, Rect{100, 100, 8, 8}},
  };
  for (const auto& c : cases) {
    auto view = make("area");
    if (c.start)
      view->setArea({c.start->x, 900 - c.start->y - c.start->height, c.start->width, c.start->height});
    drag(*view, c.from, c.to);
    EXPECT_EQ(view->area(), c.area) << c.what;
    EXPECT_EQ(view->dragMode().kind, SelectionView::DragKind::none) << c.what;
  }
}

TEST_F(SelectionViewTest, ClicksEndOrPickByMode) {
  const WindowList::Entry a{21, {100, 100, 400, 300}, 50, "Mail \u00B7 Inbox"};
  const WindowList::Entry b{22, {600, 100, 400, 300}, 51, "Notes"};

  auto display = make("display");
  display->mouseDown({5, 5}, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done.back(), (CaptureTarget{"display", 7, std::nullopt, std::nullopt}));

  // Window mode: a click picks what is under the pointer; a double click confirms only the picked one.
  auto window = make("window", {a, b});
  window->mouseMoved({200, 200});
  window->mouseDown({200, 200}, 1);
  EXPECT_EQ(picks.back(), 21u);
  window->show(a, true);
  window->mouseMoved({700, 200});
  window->mouseDown({700, 200}, 2);
  EXPECT_EQ(picks.back(), 22u) << "a double click on another window picks it";
  EXPECT_EQ(done.size(), 1u);
  window->show(b, true);
  window->mouseDown({700, 200}, 2);
  EXPECT_EQ(done.back(), (CaptureTarget{"window", std::nullopt, 22, std::nullopt}));
  window->mouseMoved({1300, 800});
  window->mouseDown({1300, 800}, 1);
  EXPECT_EQ(picks.back(), std::nullopt) << "empty space unpicks";

  // Area mode: a double click anywhere confirms an area there is.
  auto area = make("area");
  area->setArea({100, 100, 300, 200});
  area->mouseDown({1000, 50}, 2);
  EXPECT_EQ(done.back(), (CaptureTarget{"area", 7, std::nullopt, CaptureTarget::Rect{100, 100, 300, 200}}));

  // Any other mode takes the clicks of area mode but never answers a target.
  auto other = make("screen");
  drag(*other, {100, 100}, {400, 400});
  other->mouseDown({200, 200}, 2);
  EXPECT_FALSE(other->currentTarget());
  EXPECT_EQ(done.size(), 3u);

  // A right click cancels in every mode.
  for (const char* mode : {"display", "window", "area", "screen"}) {
    make(mode)->rightMouseDown({10, 10});
    EXPECT_EQ(done.back(), std::nullopt) << mode;
  }
  EXPECT_EQ(done.size(), 7u);
}

TEST_F(SelectionViewTest, ThePickedHighlightFadesInThenSlidesExactlyToTheNextWindow) {
  // Frames whose arithmetic does not land on the target by itself.
  const WindowList::Entry a{21, {100.1, 100.7, 400.3, 300.9}, 50, "A"};
  const WindowList::Entry b{22, {600.3, 200.9, 333.3, 222.2}, 51, "B"};
  auto view = make("window", {a, b});

  view->show(a, true);
  EXPECT_EQ(view->shownFrame(), a.frame);
  EXPECT_EQ(view->appear(), 0);
  EXPECT_TRUE(view->animating());
  now += 0.09;
  view->step();
  EXPECT_GT(view->appear(), 0.5);
  EXPECT_LT(view->appear(), 1);
  now += 0.1;
  view->step();
  EXPECT_EQ(view->appear(), 1);
  EXPECT_FALSE(view->animating());

  view->show(b, true);
  EXPECT_EQ(view->shownFrame(), a.frame) << "the slide starts where the highlight is";
  now += 0.12;
  view->step();
  Rect half = *view->shownFrame();
  EXPECT_GT(half.x, a.frame.x);
  EXPECT_LT(half.x, b.frame.x);
  now += 0.2;
  view->step();
  EXPECT_EQ(view->shownFrame(), b.frame);
  EXPECT_FALSE(view->animating());

  // A pick on another screen only drops the highlight here.
  const WindowList::Entry far{23, {3000, 100, 400, 300}, 52, "Far"};
  view->show(far, false);
  EXPECT_EQ(view->shownFrame(), std::nullopt);
  EXPECT_EQ(view->pickedID(), 23u);
  EXPECT_FALSE(view->picked());
  EXPECT_FALSE(view->controlsHere());
}

TEST_F(SelectionViewTest, AGridFadeReversedHalfWayTurnsBackFromWhereItIs) {
  auto view = make("area");
  view->mouseDown({100, 100}, 1);
  now += 0.04;
  view->step();
  double reached = view->gridAlpha();
  EXPECT_GT(reached, 0);
  EXPECT_LT(reached, 1);
  view->mouseUp({100, 100});
  now += 0.01;
  view->step();
  EXPECT_LT(view->gridAlpha(), reached);
  now += 0.2;
  view->step();
  EXPECT_EQ(view->gridAlpha(), 0);
  EXPECT_FALSE(view->animating());
}

TEST_F(SelectionViewTest, TheConfirmBarMovesOnlyWhenTheAreaComesNearItsSpot) {
  auto view = make("area");
  platform::Size size = view->confirmBar().intrinsicContentSize();
  Rect spot = view->defaultFrame(size, ConfirmBar::margin);
  EXPECT_EQ(spot.y, 48 - ConfirmBar::margin);
  EXPECT_NEAR(spot.x + spot.width / 2, 720, 1);

  struct Case {
    const char* what;
    Rect area;    // view coordinates
    double barY;  // of the drawn bar
  };
  const Case cases[] = {
      {"far from the spot", {300, 400, 600, 300}, 48},
      {"close above the spot", {300, 110, 600, 300}, 110 - 16 - ConfirmBar::height},
      {"reaching the bottom: above", {300, 20, 600, 300}, 320 + 16},
      {"filling the screen: inside", {0, 0, 1440, 900}, 12 + 16},
  };
  for (const auto& c : cases) {
    view->setArea({c.area.x, 900 - c.area.y - c.area.height, c.area.width, c.area.height});
    Rect frame = view->confirmBarFrame(size);
    EXPECT_EQ(frame.y + ConfirmBar::margin, c.barY) << c.what;
    EXPECT_EQ(view->confirmBar().frame(), frame) << c.what;
  }
}

TEST_F(SelectionViewTest, TheDefaultAreaIsCentredWithItsCornerRoundedDown) {
  struct Case {
    platform::Size box;
    Rect area;
  };
  const Case cases[] = {
      {{1440, 900}, {360, 247, 720, 405}},
      {{3000, 1000}, {966, 200, 1067, 600}},
      {{2560, 1440}, {640, 360, 1280, 720}},
      // An odd width: the spare point goes right of the box, as for every other control.
      {{1443, 901}, {360, 247, 722, 406}},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultArea(c.box), c.area) << c.box.width << "x" << c.box.height;
}

}  // namespace
}  // namespace muvra
