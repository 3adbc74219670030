// Targets resolved against the monitors and windows of the headless test desktop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "capture/CaptureTarget.hpp"
#include "capture/Screens.hpp"
#include "services/Enumerate.hpp"
#include "support/TestClient.hpp"
#include "support/WindowClient.hpp"

namespace muvra {
namespace {

using platform::Rect;
using test::ClientWindow;
using test::waitUntil;
using test::WindowClient;

// The fields are kind, display id, window id and rect, in that order; a target fills only those
// its kind needs.
CaptureTarget display(uint32_t id) { return CaptureTarget{"display", id, std::nullopt, std::nullopt}; }
CaptureTarget window(uint32_t id) { return CaptureTarget{"window", std::nullopt, id, std::nullopt}; }

// Fetches a new listing at each call, so polling it sees a window move or vanish; nothing is
// returned while the window is not listed.
std::optional<Rect> listedFrame(uint32_t id) {
  auto content = Enumerate::shareableContent();
  for (const auto& listed : content.windows) {
    if (listed.id == id) return listed.frame;
  }
  return std::nullopt;
}

// The listed frame once the window manager has decorated the window and placed it past `minX`.
Rect settledFrame(uint32_t id, double minX, double clientWidth) {
  std::optional<Rect> frame;
  // Both conditions are needed: a frame wider than the client area shows that the decoration is
  // on, and `minX` tells a finished move from the old place, which is just as wide.
  EXPECT_TRUE(waitUntil([&] {
    frame = listedFrame(id);
    return frame && frame->width > clientWidth && frame->x >= minX;
  })) << "window "
      << id << " never settled";
  // After a timeout the failure is already recorded, and the empty rect lets the test run on
  // without reading an empty optional.
  return frame.value_or(Rect{});
}

TEST(ResolvedTargetDesktopTest, DisplaysAndAreasResolveAgainstTheMonitors) {
  auto content = Enumerate::shareableContent();
  // An assertion rather than an expectation, because the next lines index both displays.
  ASSERT_EQ(content.displays.size(), 2u);
  uint32_t primary = content.displays[0].id;
  uint32_t side = content.displays[1].id;

  auto whole = ResolvedTarget::resolve(display(primary));
  EXPECT_EQ(whole.filter.displayId, primary);
  EXPECT_EQ(std::make_pair(whole.pixelWidth, whole.pixelHeight), std::make_pair(2560, 1440));
  EXPECT_EQ(whole.scale, 1);
  EXPECT_EQ(whole.cursorFrame(), (Rect{0, 0, 2560, 1440}));

  // The side monitor's top is level with the primary's, so in Cocoa space its bottom lies 360 up.
  auto right = ResolvedTarget::resolve(display(side));
  EXPECT_EQ(std::make_pair(right.pixelWidth, right.pixelHeight), std::make_pair(1920, 1080));
  EXPECT_EQ(right.cursorFrame(), (Rect{2560, 360, 1920, 1080}));

  auto part = ResolvedTarget::resolve(
      CaptureTarget{"area", side, std::nullopt, CaptureTarget::Rect{100, 50, 401, 300}});
  EXPECT_EQ(part.filter.displayId, side);
  // The pixel width is made even: 401 / 2 = 200.5 rounds to 201, and doubled gives 402. The crop
  // below keeps the 401 points that were asked for.
  EXPECT_EQ(std::make_pair(part.pixelWidth, part.pixelHeight), std::make_pair(402, 300));
  EXPECT_EQ(part.configuration().sourceRect, (Rect{100, 50, 401, 300}));
  // The area is placed from its display's top left corner, then flipped on the primary's height: x
  // = 2560 + 100 and y = 1440 - 50 - 300 = 1090.
  EXPECT_EQ(part.cursorFrame(), (Rect{2660, 1090, 401, 300}));

  EXPECT_EQ(Screens::primaryHeight(), 1440);
  try {
    ResolvedTarget::resolve(display(0xfffffff0u));
    ADD_FAILURE() << "resolved a display that is not there";
  } catch (const CaptureTargetError& error) {
    EXPECT_EQ(std::string(error.what()), "Display 4294967280 not found");
  }
}

TEST(ResolvedTargetDesktopTest, AWindowResolvesToItsDecoratedFrame) {
  WindowClient client({ClientWindow("Muvra Target", 401, 301).at(200, 150)}, "muvra-target");
  uint32_t id = static_cast<uint32_t>(client.xid(0));
  Rect frame = settledFrame(id, 0, 401);

  auto resolved = ResolvedTarget::resolve(window(id));
  EXPECT_EQ(resolved.filter.kind, platform::CaptureFilter::Kind::window);
  EXPECT_EQ(resolved.filter.windowId, id);
  EXPECT_EQ(resolved.scale, 1);
  // Repeats the rounding on the listed frame, since the window manager decides how much the
  // decoration adds. Points equal pixels here because the scale is 1.
  auto even = [](double points) { return std::max(2, 2 * static_cast<int>(std::round(points / 2))); };
  EXPECT_EQ(std::make_pair(resolved.pixelWidth, resolved.pixelHeight),
            std::make_pair(even(frame.width), even(frame.height)));
  // The listing measures y downwards from the top, the pointer frame upwards from the primary's
  // bottom edge. A frame at y 150 and 330 high would land at 1440 - 150 - 330 = 960.
  EXPECT_EQ(resolved.cursorFrame(),
            (Rect{frame.x, 1440 - frame.y - frame.height, frame.width, frame.height}));

  // A display capture can leave the window out.
  uint32_t primary = Enumerate::shareableContent().displays[0].id;
  // Number 1 is expected to name no listed window, so it drops out and only the real one stays
  // excluded.
  auto withoutIt = ResolvedTarget::resolve(display(primary), {id, 1});
  EXPECT_EQ(withoutIt.filter.excludedWindowIds, std::vector<uint32_t>{id});
}

TEST(ResolvedTargetDesktopTest, ThePointerFrameFollowsAMovingWindowAndKeepsItsLastPlaceWhenItCloses) {
  WindowClient client({ClientWindow("Muvra Mover", 400, 300).at(100, 100)}, "muvra-mover");
  uint32_t id = static_cast<uint32_t>(client.xid(0));
  Rect before = settledFrame(id, 0, 400);
  auto resolved = ResolvedTarget::resolve(window(id));
  // Taken before the move, because this is the frame expected again once the window has closed.
  Rect atStart = resolved.cursorFrame();
  EXPECT_EQ(atStart, (Rect{before.x, 1440 - before.y - before.height, before.width, before.height}));

  client.command("move 0 2800 300");
  // The side monitor begins at x = 2560, so a listing that still shows the old place does not
  // count as settled.
  Rect after = settledFrame(id, 2560, 400);
  // Nothing is resolved again: the target made before the move must report the new place by
  // itself.
  EXPECT_TRUE(waitUntil([&] { return resolved.cursorFrame().x >= 2560; }));
  EXPECT_EQ(resolved.cursorFrame(),
            (Rect{after.x, 1440 - after.y - after.height, after.width, after.height}));
  EXPECT_EQ(Screens::windowBounds(id), after);

  client.command("close 0");
  // The close has to take effect first; until then the pointer frame could still report the live
  // window.
  EXPECT_TRUE(waitUntil([&] { return !Screens::windowBounds(id); }));
  EXPECT_EQ(Screens::windowFrame(id), std::nullopt);
  // The fallback is the frame from the time of resolution, on the primary monitor, not the place
  // the window was moved to.
  EXPECT_EQ(resolved.cursorFrame(), atStart);

  try {
    // A new resolve needs the window to exist, while the target resolved earlier goes on answering
    // with its stored frame.
    ResolvedTarget::resolve(window(id));
    ADD_FAILURE() << "resolved a closed window";
  } catch (const CaptureTargetError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Window " + std::to_string(id) + " not found. It may have been closed");
  }
}

}  // namespace
}  // namespace muvra
