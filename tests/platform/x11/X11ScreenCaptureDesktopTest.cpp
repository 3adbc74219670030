#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/x11/ScreenGrabber.hpp"
#include "platform/x11/X11ScreenCapture.hpp"
#include "support/ColourWindow.hpp"
#include "support/PrivateXServer.hpp"
#include "support/TestClient.hpp"

namespace muvra::platform::x11 {
namespace {

using namespace std::chrono_literals;
using test::ColourWindow;
using test::DesktopMonitor;
using test::RootBox;
using FrameStatus = CapturedFrame::Status;

// The colours are written as 0xRRGGBB, the form pixelAt returns, so a pixel can be compared with
// them directly.
constexpr uint32_t red = 0xff0000;
constexpr uint32_t green = 0x00c000;
constexpr uint32_t blue = 0x0000ff;
constexpr uint32_t grey = 0x808080;

// Reads a pixel stored as blue, green, red and a fourth byte that is ignored. The bytes 00 c0 00
// therefore give 0x00c000, which is green. Rows are stride bytes apart, which may be more than
// four times the width. Both coordinates must lie within the frame, as nothing checks them here.
uint32_t pixelAt(const VideoFrame& frame, int x, int y) {
  const uint8_t* pixel = frame.pixels + y * frame.stride + x * 4;
  return uint32_t(pixel[2]) << 16 | uint32_t(pixel[1]) << 8 | pixel[0];
}

// The even size rule of capture targets: 2 × round(side / 2), at least 2.
int evenSide(int side) { return std::max(2, 2 * ((side + 1) / 2)); }

// What a stream delivered, as its callbacks saw it.
class Delivery {
 public:
  // The handler captures this, so the Delivery has to stay in place until the stream has stopped
  // calling it.
  ScreenCaptureStream::FrameHandler frames() {
    return [this](CapturedFrame frame) {
      std::lock_guard lock(mutex_);
      // A reason already on record means the stream had announced its end before this frame came.
      if (!reasons_.empty()) frameAfterStop_ = true;
      statuses_.push_back(frame.status);
      // Status and time are noted before the frame is moved from below.
      times_.push_back(frame.timing.ptsNs);
      if (frame.status == FrameStatus::complete) {
        lastComplete_ = std::move(frame);
        // The status was pushed just above, so the last index is this frame's number, counted from
        // zero over frames of every status.
        lastCompleteIndex_ = statuses_.size() - 1;
      }
      // Frames without a new picture wake the waiters too, since waitForFrames and
      // waitForIdleFrames count them.
      changed_.notify_all();
    };
  }

  ScreenCaptureStream::StopHandler stops() {
    return [this](const std::string& reason) {
      std::lock_guard lock(mutex_);
      // Reasons are appended rather than overwritten, so a stream that reports its end twice shows
      // up as two entries.
      reasons_.push_back(reason);
      changed_.notify_all();
    };
  }

  // Waits until `condition` holds; it runs under the lock, so it reads the members directly.
  bool wait(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
    // The mutex is not recursive, so a condition that called count() or another locking accessor
    // would deadlock. The result is false when the condition still fails at the timeout.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, condition);
  }

  // Waits for a complete frame, the frame numbered `from` or a later one, whose picture matches.
  bool waitForPicture(const std::function<bool(const VideoFrame&)>& match, size_t from = 0) {
    // Just the latest complete picture is examined, and one replaced before the waiter wakes goes
    // unseen, so a test has to leave its change on screen until it is found. A count() taken
    // before a change works as `from`: after 30 frames the next one has index 30.
    return wait([&] { return lastComplete_ && lastCompleteIndex_ >= from && match(lastComplete_->frame); });
  }

  bool waitForFrames(size_t count) {
    return wait([&] { return statuses_.size() >= count; });
  }

  // Waits until `count` idle frames have followed the last complete one.
  bool waitForIdleFrames(size_t count) {
    // Searching backwards, the distance to the last complete frame is the number of frames after
    // it: complete, idle, idle gives 2. If no frame was complete, the search runs to the end and
    // all of them count.
    return wait([&] {
      auto last = std::find(statuses_.rbegin(), statuses_.rend(), FrameStatus::complete);
      return size_t(last - statuses_.rbegin()) >= count;
    });
  }

  bool waitForStop() {
    return wait([&] { return !reasons_.empty(); });
  }

  // This and the accessors below return copies made under the lock, so a test can go through them
  // while the stream goes on delivering.
  std::vector<FrameStatus> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<int64_t> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  std::vector<std::string> reasons() const {
    std::lock_guard lock(mutex_);
    return reasons_;
  }
  std::optional<CapturedFrame> lastComplete() const {
    std::lock_guard lock(mutex_);
    return lastComplete_;
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return statuses_.size();
  }
  bool frameAfterStop() const {
    std::lock_guard lock(mutex_);
    return frameAfterStop_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FrameStatus> statuses_;
  std::vector<int64_t> times_;
  std::optional<CapturedFrame> lastComplete_;
  size_t lastCompleteIndex_ = 0;
  std::vector<std::string> reasons_;
  bool frameAfterStop_ = false;
};

// The kind keeps its default value here, whereas windowFilter has to set it.
CaptureFilter displayFilter(uint32_t displayId) {
  CaptureFilter filter;
  filter.displayId = displayId;
  return filter;
}

// X resource ids fit in 32 bits although Xlib holds them in an unsigned long, so the cast loses
// nothing.
CaptureFilter windowFilter(unsigned long xid) {
  CaptureFilter filter;
  filter.kind = CaptureFilter::Kind::window;
  filter.windowId = uint32_t(xid);
  return filter;
}

// The source rectangle is measured from the captured monitor's own corner, not from the root
// window's: the tests use x = 290 for a window placed at screen.x + 300. Without one, the whole
// display or window is captured.
StreamConfiguration sized(int width, int height, std::optional<Rect> sourceRect = std::nullopt) {
  StreamConfiguration configuration;
  configuration.width = width;
  configuration.height = height;
  configuration.sourceRect = sourceRect;
  return configuration;
}

// An exception from the constructor or from start() passes through to the caller, and the stream
// is destroyed on the way.
std::unique_ptr<X11ScreenCapture> startCapture(const CaptureFilter& filter,
                                               const StreamConfiguration& configuration, Delivery& delivery,
                                               const std::string& displayName = "") {
  auto stream = std::make_unique<X11ScreenCapture>(filter, configuration, displayName);
  stream->start(delivery.frames(), delivery.stops());
  return stream;
}

// Turns a refused start into its message. A start that succeeds gives "started", which differs
// from each message the tests expect. Exceptions not derived from std::runtime_error, such as
// std::invalid_argument, pass through.
std::string startError(const CaptureFilter& filter, const StreamConfiguration& configuration) {
  Delivery delivery;
  try {
    startCapture(filter, configuration, delivery);
  } catch (const std::runtime_error& error) {
    // A refusal has to come before any frame has been delivered.
    EXPECT_EQ(delivery.count(), 0u);
    return error.what();
  }
  return "started";
}

class ScreenCaptureDesktop : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, which matters because first() and
  // second() index the list without a check.
  void SetUp() override {
    monitors = test::desktopMonitors();
    ASSERT_EQ(monitors.size(), 2u);
  }

  // "A" 2560x1440 at (0, 0) and "B" 1920x1080 at (2560, 0).
  const DesktopMonitor& first() const { return monitors[0]; }
  const DesktopMonitor& second() const { return monitors[1]; }

  std::vector<DesktopMonitor> monitors;
};

TEST_F(ScreenCaptureDesktop, ADisplayCaptureShowsTheMonitorAtTheConfiguredSize) {
  struct Case {
    size_t monitor;
    int width;
    int height;
  };
  // The second case halves the 1920x1080 monitor, so sx and sy are 0.5 there; the other two are
  // captured pixel for pixel.
  for (Case c : {Case{1, 1920, 1080}, Case{1, 960, 540}, Case{0, 2560, 1440}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const RootBox& screen = monitors[c.monitor].box;
    // Windows are placed in root coordinates, hence the monitor's origin is added; the probes
    // below are relative to the monitor.
    ColourWindow window(ColourWindow::Kind::bare, {screen.x + 200, screen.y + 100, 300, 200}, red);
    double sx = double(c.width) / screen.width;
    double sy = double(c.height) / screen.height;

    Delivery delivery;
    auto stream = startCapture(displayFilter(monitors[c.monitor].id), sized(c.width, c.height), delivery);
    // The window covers x 200 to 499 and y 100 to 299 of the monitor, so (350, 200) is its middle
    // and (100, 50) lies outside. At half size these become (175, 100) and (50, 25). The first
    // frames may precede the painting of the window, hence the wait.
    EXPECT_TRUE(delivery.waitForPicture([&](const VideoFrame& frame) {
      return pixelAt(frame, int(350 * sx), int(200 * sy)) == red &&
             pixelAt(frame, int(100 * sx), int(50 * sy)) != red;
    }));
    // Stopping first keeps the statuses and the last picture from changing between the reads
    // below.
    stream->stop();

    ASSERT_FALSE(delivery.statuses().empty());
    // A stream has to open with a picture; an idle frame would have nothing earlier to refer to.
    EXPECT_EQ(delivery.statuses().front(), FrameStatus::complete);
    auto last = delivery.lastComplete();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->frame.width, c.width);
    EXPECT_EQ(last->frame.height, c.height);
    EXPECT_EQ(last->frame.order, PixelOrder::bgra);
    EXPECT_EQ(last->frame.ptsNs, last->timing.ptsNs);
  }
}

// The window starts at (300, 200) on the monitor and the areas at (290, 190), which puts its
// corner at (10, 10) in the picture.
TEST_F(ScreenCaptureDesktop, AnAreaIsExactlyThatPartOfItsMonitor) {
  const RootBox& screen = second().box;
  ColourWindow window(ColourWindow::Kind::bare, {screen.x + 300, screen.y + 200, 100, 80}, red);
  struct Probe {
    int x;
    int y;
    bool red;
  };
  struct Case {
    Rect area;
    int width;  // the target's even size
    int height;
    std::vector<Probe> probes;
  };
  // The window covers (10, 10) to (109, 89) of both areas. The odd one is read one pixel larger each
  // way rather than resampled: its edges stay sharp, and its last pixel is the screen's.
  std::vector<Probe> edges{{10, 10, true}, {9, 10, false}, {10, 9, false}};
  // The first area is even already and ends beyond the window, so its probes check the far edges.
  // For the second, 101 by 51 rounds up to 102 by 52, and (101, 51) is the last pixel of that
  // larger picture, still inside the window.
  std::vector<Case> cases{
      {{290, 190, 120, 100}, 120, 100, {{109, 89, true}, {110, 89, false}, {109, 90, false}}},
      {{290, 190, 101, 51}, 102, 52, {{101, 51, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Delivery delivery;
    auto stream = startCapture(displayFilter(second().id), sized(c.width, c.height, c.area), delivery);
    // This has to be fatal, because the optional read below is empty if no complete frame ever
    // came.
    ASSERT_TRUE(
        delivery.waitForPicture([](const VideoFrame& frame) { return pixelAt(frame, 10, 10) == red; }));
    stream->stop();
    // The frame is copied out, since lastComplete() returns a temporary that is gone after this
    // statement.
    auto frame = delivery.lastComplete()->frame;
    EXPECT_EQ(frame.width, c.width);
    EXPECT_EQ(frame.height, c.height);
    std::vector<Probe> probes = edges;
    probes.insert(probes.end(), c.probes.begin(), c.probes.end());
    for (const Probe& probe : probes) {
      // Comparing two booleans checks both kinds of probe: those that must be red and those that
      // must not.
      EXPECT_EQ(pixelAt(frame, probe.x, probe.y) == red, probe.red) << probe.x << "," << probe.y;
    }
  }
}

TEST_F(ScreenCaptureDesktop, AWindowCaptureFollowsTheWindowWhereverItIs) {
  ColourWindow window(ColourWindow::Kind::managed, {200, 150, 300, 200}, green);
  // The picture covers the whole frame, decoration included, while the colour fills the client
  // area. The probe therefore needs the offset between the two.
  RootBox frame = window.frame();
  RootBox client = window.client();
  ASSERT_GT(frame.height, client.height) << "the window manager decorates the window";
  int width = evenSide(frame.width);
  int height = evenSide(frame.height);
  // The middle of the client area, in the picture of the decorated window.
  int cx = client.x - frame.x + 150;
  // With a title bar of 20 pixels, for instance, the middle of the 200 pixel high client area
  // would be at row 120 of the picture.
  int cy = client.y - frame.y + 100;

  Delivery delivery;
  auto stream = startCapture(windowFilter(window.xid()), sized(width, height), delivery);
  ASSERT_TRUE(delivery.waitForPicture([&](const VideoFrame& f) { return pixelAt(f, cx, cy) == green; }));
  EXPECT_EQ(delivery.lastComplete()->frame.width, width);
  EXPECT_EQ(delivery.lastComplete()->frame.height, height);
  // Five frames without a new picture show that an untouched window settles, before the changes
  // begin.
  EXPECT_TRUE(delivery.waitForIdleFrames(5));

  // Covered by another window, it still shows its own content.
  ColourWindow cover(ColourWindow::Kind::bare, {client.x + 100, client.y + 50, 100, 100}, red);
  // The cover spans 100 to 199 by 50 to 149 of the client area and so hides the probed point (150,
  // 100). A capture of the screen instead of the window would show red there.
  window.fill(blue);
  EXPECT_TRUE(delivery.waitForPicture([&](const VideoFrame& f) { return pixelAt(f, cx, cy) == blue; }));

  // Moved to the other monitor, it is still the window that is captured.
  window.move(second().box.x + 400, 300);
  // The window manager carries out the move in its own time, so the new position is awaited before
  // the next fill.
  ASSERT_TRUE(test::waitUntil([&] { return window.frame().x >= second().box.x; }));
  // The colour has to differ from the last one, or the wait below could be met by a picture from
  // before the move.
  window.fill(green);
  EXPECT_TRUE(delivery.waitForPicture([&](const VideoFrame& f) { return pixelAt(f, cx, cy) == green; }));

  // Twice as wide, it is fitted into the picture: half the height, centred between black bars.
  window.resize(600, 200);
  // The picture keeps its configured size. If the frame grew from 300x220 to 600x220, it would be
  // scaled by 0.5 to 300x110, leaving 55 black rows above and below, so row 2 is black and the
  // middle is green.
  EXPECT_TRUE(delivery.waitForPicture([&](const VideoFrame& f) {
    return f.width == width && f.height == height && pixelAt(f, width / 2, 2) == 0 &&
           pixelAt(f, width / 2, height / 2) == green;
  }));
  stream->stop();
  // Covering, moving and resizing the window, and the test's own stop(), must not be reported as
  // an end of the stream.
  EXPECT_TRUE(delivery.reasons().empty());
}

TEST_F(ScreenCaptureDesktop, AStaticPictureGivesIdleFramesUntilItChanges) {
  const RootBox& screen = second().box;
  ColourWindow inside(ColourWindow::Kind::bare, {screen.x + 300, screen.y + 200, 100, 80}, red);
  ColourWindow outside(ColourWindow::Kind::bare, {first().box.x + 100, first().box.y + 100, 50, 50}, grey);
  Delivery delivery;
  auto stream = startCapture(displayFilter(second().id), sized(120, 100, Rect{290, 190, 120, 100}), delivery);

  // Ten quiet frames make sure the painting of the new windows is over, so that it cannot be taken
  // for a change later.
  ASSERT_TRUE(delivery.waitForIdleFrames(10));
  EXPECT_EQ(delivery.statuses().front(), FrameStatus::complete);

  // A change on the other monitor is none of this capture's business.
  size_t before = delivery.count();
  // The count taken just before the fill is the index of the first frame that could show it.
  outside.fill(blue);
  ASSERT_TRUE(delivery.waitForFrames(before + 20));
  auto statuses = delivery.statuses();
  // At least 20 frames after the fill are looked at, and none may be complete.
  EXPECT_EQ(std::count(statuses.begin() + long(before), statuses.end(), FrameStatus::complete), 0);

  // A change within the area is a complete frame again.
  size_t changedAt = delivery.count();
  // The pixel (50, 40) of the area is (340, 230) on the monitor, inside this window.
  inside.fill(blue);
  EXPECT_TRUE(
      delivery.waitForPicture([](const VideoFrame& f) { return pixelAt(f, 50, 40) == blue; }, changedAt));
  EXPECT_TRUE(delivery.waitForIdleFrames(5));
  stream->stop();

  auto times = delivery.times();
  // The search looks for a neighbouring pair whose first time is greater than or equal to the
  // second, so equal times fail as well as falling ones.
  EXPECT_EQ(std::adjacent_find(times.begin(), times.end(), std::greater_equal<int64_t>()), times.end())
      << "frame times rise";
}

// Whether any pixel of the picture is clearly red (as a red window's are, whatever their shade).
bool showsRed(const VideoFrame& frame) {
  for (int y = 0; y < frame.height; ++y) {
    const uint8_t* row = frame.pixels + y * frame.stride;
    for (int x = 0; x < frame.width; ++x) {
      const uint8_t* pixel = row + x * 4;
      if (pixel[2] > 150 && pixel[1] < 90 && pixel[0] < 90) return true;
    }
  }
  return false;
}

// Counts the complete frames that show red, as they come.
struct RedWatch {
  std::atomic<int> complete{0};
  std::atomic<int> red{0};

  ScreenCaptureStream::FrameHandler around(ScreenCaptureStream::FrameHandler inner) {
    return [this, inner = std::move(inner)](CapturedFrame frame) {
      if (frame.status == FrameStatus::complete) {
        ++complete;
        if (showsRed(frame.frame)) ++red;
      }
      inner(std::move(frame));
    };
  }
};

// A red window left out over a blue one and the desktop, with a menu above it: in every picture the
// red is absent while it moves, resizes, goes and comes back; what it draws gives no frame, what the
// window under it draws does.
TEST_F(ScreenCaptureDesktop, ALeftOutWindowIsAbsentFromEveryPicture) {
  const RootBox& screen = second().box;
  ColourWindow under(ColourWindow::Kind::managed, {screen.x + 100, 100, 400, 300}, blue);
  ColourWindow left(ColourWindow::Kind::managed, {screen.x + 300, 200, 400, 300}, red);
  ColourWindow menu(ColourWindow::Kind::bare, {screen.x + 450, 250, 100, 50}, green);
  const RootBox frame = left.frame();
  ASSERT_GT(frame.x, screen.x + 100);
  ASSERT_LT(frame.x, screen.x + 500);

  CaptureFilter filter = displayFilter(second().id);
  filter.excludedWindowIds = {uint32_t(left.xid())};
  Delivery delivery;
  RedWatch watch;
  X11ScreenCapture stream(filter, sized(1920, 1080));
  stream.start(watch.around(delivery.frames()), delivery.stops());

  // Points in the picture: blue alone, blue under the left-out frame, the desktop under it, the menu.
  const int fx = frame.x - screen.x;
  const int fy = frame.y - screen.y;
  auto shows = [&](uint32_t blueNow) {
    return [=](const VideoFrame& f) {
      const uint32_t desktop = pixelAt(f, 1900, 1060);
      return pixelAt(f, 150, 150) == blueNow && pixelAt(f, fx + 5, 250) == blueNow &&
             pixelAt(f, 480, fy + 2) == blueNow && pixelAt(f, fx + 380, fy + 250) == desktop &&
             pixelAt(f, 600, fy + frame.height - 2) == desktop && pixelAt(f, 500, 275) == green &&
             desktop != blue && desktop != red;
    };
  };
  ASSERT_TRUE(delivery.waitForPicture(shows(blue)));

  left.move(screen.x + 200, 150);
  ASSERT_TRUE(test::waitUntil([&] { return left.frame().x < frame.x; }));
  left.resize(700, 500);
  left.hide();
  size_t from = delivery.count();
  ASSERT_TRUE(delivery.waitForPicture(shows(blue), from));
  left.show();
  ASSERT_TRUE(test::waitUntil([&] { return left.frame().width > 0; }));
  left.move(screen.x + 300, 200);
  ASSERT_TRUE(delivery.waitForIdleFrames(10));

  // The left-out window repainting is no change; the window under it is.
  from = delivery.count();
  for (uint32_t shade : {0xe00000u, 0xff0000u, 0xe00000u}) {
    left.fill(shade);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(delivery.waitForFrames(from + 20));
  auto statuses = delivery.statuses();
  EXPECT_EQ(std::count(statuses.begin() + long(from), statuses.end(), FrameStatus::complete), 0);
  under.fill(0x0000c0);
  EXPECT_TRUE(delivery.waitForPicture(shows(0x0000c0), from));

  // A window that comes later shows, over the left-out one too.
  ColourWindow later(ColourWindow::Kind::bare, {screen.x + 600, 350, 80, 80}, 0xffff00);
  EXPECT_TRUE(delivery.waitForPicture([](const VideoFrame& f) { return pixelAt(f, 640, 390) == 0xffff00; }));
  stream.stop();

  EXPECT_GT(watch.complete.load(), 3);
  EXPECT_EQ(watch.red.load(), 0);
  EXPECT_TRUE(delivery.reasons().empty());
}

// Without a compositing manager the windows have no pictures of their own until the capture asks for
// them; the screen stays as it was drawn.
TEST(ScreenCaptureServer, ALeftOutWindowIsAbsentWithoutACompositingManager) {
  test::PrivateXServer server;
  auto monitors = test::desktopMonitors(server.displayName());
  ASSERT_FALSE(monitors.empty());
  ColourWindow under(ColourWindow::Kind::bare, {100, 100, 300, 200}, blue, server.displayName());
  ColourWindow left(ColourWindow::Kind::bare, {250, 150, 300, 200}, red, server.displayName());
  CaptureFilter filter = displayFilter(monitors[0].id);
  filter.excludedWindowIds = {uint32_t(left.xid())};
  Delivery delivery;
  RedWatch watch;
  X11ScreenCapture stream(filter, sized(640, 480), server.displayName());
  stream.start(watch.around(delivery.frames()), delivery.stops());
  ASSERT_TRUE(delivery.waitForPicture([](const VideoFrame& f) { return pixelAt(f, 300, 200) == blue; }));
  left.move(50, 250);
  EXPECT_TRUE(delivery.waitForPicture([](const VideoFrame& f) { return pixelAt(f, 150, 290) == blue; }));
  stream.stop();
  EXPECT_EQ(watch.red.load(), 0);
}

// Where a left-out window covered the desktop, the wallpaper shows, as the screen shows it.
TEST_F(ScreenCaptureDesktop, TheWallpaperShowsWhereALeftOutWindowCoveredTheDesktop) {
  constexpr uint32_t paper = 0x604020;
  test::Wallpaper wallpaper(paper);
  const RootBox& screen = second().box;
  ColourWindow left(ColourWindow::Kind::bare, {screen.x + 300, 200, 400, 300}, red);
  auto papered = [](int x, int y) { return [=](const VideoFrame& f) { return pixelAt(f, x, y) == paper; }; };
  {
    Delivery delivery;
    auto stream = startCapture(displayFilter(second().id), sized(1920, 1080), delivery);
    ASSERT_TRUE(delivery.waitForPicture(papered(1000, 800))) << "the compositing manager shows the wallpaper";
  }
  CaptureFilter filter = displayFilter(second().id);
  filter.excludedWindowIds = {uint32_t(left.xid())};
  Delivery delivery;
  auto stream = startCapture(filter, sized(1920, 1080), delivery);
  EXPECT_TRUE(delivery.waitForPicture(papered(500, 350)));
}

// Only a left-out window of this display, over the captured part, changes the picture.
TEST_F(ScreenCaptureDesktop, LeavingOutChangesOnlyThePartTheWindowCovers) {
  const RootBox& screen = second().box;
  ColourWindow under(ColourWindow::Kind::bare, {screen.x + 100, 100, 400, 300}, blue);
  ColourWindow left(ColourWindow::Kind::bare, {screen.x + 300, 200, 400, 300}, red);
  ColourWindow elsewhere(ColourWindow::Kind::bare, {first().box.x + 100, 100, 200, 200}, red);
  struct Case {
    std::string name;
    std::vector<uint32_t> excluded;
    std::optional<Rect> area;  // on the second monitor
    bool redShows;
  };
  const std::vector<Case> cases{
      {"an area across the window's edge", {uint32_t(left.xid())}, Rect{200, 150, 200, 200}, false},
      {"an area away from the window", {uint32_t(left.xid())}, Rect{1000, 600, 200, 200}, false},
      {"a window of the other display", {uint32_t(elsewhere.xid())}, std::nullopt, true},
      {"a number of no window", {0x7ffffff0u}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int width = c.area ? int(c.area->width) : 1920;
    const int height = c.area ? int(c.area->height) : 1080;
    CaptureFilter filter = displayFilter(second().id);
    filter.excludedWindowIds = c.excluded;
    Delivery delivery;
    auto stream = startCapture(filter, sized(width, height, c.area), delivery);
    // The blue window's corner at (100, 100) of the monitor.
    const int bx = 150 - (c.area ? int(c.area->x) : 0);
    const int by = 160 - (c.area ? int(c.area->y) : 0);
    ASSERT_TRUE(delivery.waitForPicture([&](const VideoFrame& f) {
      return bx >= 0 && by >= 0 && bx < width && by < height ? pixelAt(f, bx, by) == blue : true;
    }));
    ASSERT_TRUE(delivery.waitForIdleFrames(3));
    const VideoFrame picture = delivery.lastComplete()->frame;
    stream->stop();
    EXPECT_EQ(showsRed(picture), c.redShows);
    if (c.area && c.area->x == 200) {
      EXPECT_EQ(pixelAt(picture, 150, 100), blue) << "under the window";
    }
  }
}

TEST_F(ScreenCaptureDesktop, KeptPicturesStayAsTheyWereWhileTheScreenChangesAndAfterTheStream) {
  // A consumer that keeps every picture, as a stalled encoder does: none may change under it, neither
  // while later ones are read nor once the stream and its connection are gone.
  const RootBox& screen = second().box;
  ColourWindow window(ColourWindow::Kind::bare, {screen.x + 300, screen.y + 200, 100, 80}, red);
  // The handler appends to `kept` while the test thread reads it, so both take this mutex.
  std::mutex mutex;
  std::vector<std::pair<VideoFrame, uint32_t>> kept;
  auto stream = std::make_unique<X11ScreenCapture>(displayFilter(second().id),
                                                   sized(120, 100, Rect{290, 190, 120, 100}));
  stream->start(
      [&](CapturedFrame frame) {
        if (frame.status != FrameStatus::complete) return;
        std::lock_guard lock(mutex);
        // The colour is noted on arrival, as the reference that the same pixels are compared with
        // later.
        kept.emplace_back(frame.frame, pixelAt(frame.frame, 50, 40));
      },
      [](const std::string&) {});
  const uint32_t colours[] = {red, green, blue, grey};
  // Neighbouring colours differ, and each has to arrive before the next fill. Sixteen rounds
  // therefore leave at least sixteen pictures.
  for (int i = 0; i < 16; ++i) {
    const uint32_t colour = colours[i % 4];
    window.fill(colour);
    ASSERT_TRUE(test::waitUntil([&] {
      std::lock_guard lock(mutex);
      return !kept.empty() && kept.back().second == colour;
    }));
  }
  auto stillAsRead = [&] {
    std::lock_guard lock(mutex);
    for (const auto& [frame, colour] : kept) {
      if (pixelAt(frame, 50, 40) != colour) return false;
    }
    // The minimum keeps the check from passing on an empty or short list.
    return kept.size() >= 16;
  };
  // The same check runs while the stream is alive and again after it is destroyed, so pixels that
  // are overwritten or released with the stream would show.
  EXPECT_TRUE(stillAsRead());
  stream->stop();
  stream.reset();
  EXPECT_TRUE(stillAsRead());
}

TEST_F(ScreenCaptureDesktop, AScreenThatChangesFasterThanTheRateGivesOneFrameAnInterval) {
  // Pictures caught between ticks stand for a tick: however fast the screen changes, no more frames come
  // than ticks pass.
  const RootBox& screen = second().box;
  ColourWindow window(ColourWindow::Kind::bare, {screen.x + 300, screen.y + 200, 100, 80}, red);
  StreamConfiguration configuration = sized(120, 100, Rect{290, 190, 120, 100});
  // One frame every 50 ms, far slower than the fills below.
  configuration.minimumFrameInterval = 1.0 / 20;
  Delivery delivery;
  auto stream = startCapture(displayFilter(second().id), configuration, delivery);
  ASSERT_TRUE(delivery.waitForFrames(1));
  // The sleeps alone add up to 900 ms, about 18 intervals, during which the window changes 300
  // times.
  for (int i = 0; i < 300; ++i) {
    window.fill(i % 2 ? red : blue);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  stream->stop();
  auto times = delivery.times();
  auto statuses = delivery.statuses();
  ASSERT_GE(times.size(), 2u);
  const auto complete = std::count(statuses.begin(), statuses.end(), FrameStatus::complete);
  // The span in nanoseconds becomes seconds and then intervals: 900,000,000 ns is 0.9 s or 18
  // ticks, which allows at most 20 complete frames. A span of n ticks holds n + 1 frames counting
  // both ends, and one more is tolerated.
  const double ticks = double(times.back() - times.front()) / 1e9 * 20;
  // Without a lower bound, a stream that missed the changes would pass as well.
  EXPECT_GT(complete, 2);
  EXPECT_LE(double(complete), ticks + 2) << complete << " frames over " << ticks << " ticks";
}

TEST_F(ScreenCaptureDesktop, ClosingTheWindowEndsTheStreamOnce) {
  ColourWindow window(ColourWindow::Kind::managed, {300, 200, 200, 120}, green);
  RootBox frame = window.frame();
  Delivery delivery;
  auto stream = startCapture(windowFilter(window.xid()), sized(evenSide(frame.width), evenSide(frame.height)),
                             delivery);
  ASSERT_TRUE(delivery.waitForFrames(1));

  window.close();
  ASSERT_TRUE(delivery.waitForStop());
  // Comparing the whole list checks the wording and that there is exactly one reason.
  EXPECT_EQ(delivery.reasons(), std::vector<std::string>{"The captured window was closed"});
  // Stopping a stream that has already ended by itself, even twice, must return normally and add
  // no second reason.
  stream->stop();
  stream->stop();
  EXPECT_EQ(delivery.reasons().size(), 1u);
  EXPECT_FALSE(delivery.frameAfterStop());
}

TEST_F(ScreenCaptureDesktop, StopEndsTheDeliveryAndMayBeRepeated) {
  Delivery delivery;
  auto stream = startCapture(displayFilter(second().id), sized(1920, 1080), delivery);
  ASSERT_TRUE(delivery.waitForFrames(3));
  stream->stop();
  // Read after stop() has returned, so a frame still under way at that point would raise the count
  // later.
  size_t delivered = delivery.count();
  stream->stop();
  std::this_thread::sleep_for(100ms);  // time for a stray frame, which must not come
  EXPECT_EQ(delivery.count(), delivered);
  EXPECT_TRUE(delivery.reasons().empty());

  // Neither a stream that never started nor one stopped from several threads at once minds.
  X11ScreenCapture idle(displayFilter(second().id), sized(64, 64));
  // Here stop() comes without any start() before it.
  idle.stop();
  Delivery other;
  auto running = startCapture(displayFilter(second().id), sized(64, 64), other);
  // Both calls have to return, or the joins below would hang.
  std::thread a([&] { running->stop(); });
  std::thread b([&] { running->stop(); });
  a.join();
  b.join();
  // A stream runs once: starting it again after a stop is a logic error, not a new capture.
  EXPECT_THROW(running->start(other.frames(), other.stops()), std::logic_error);
}

TEST_F(ScreenCaptureDesktop, StartRefusesWhatCannotBeCaptured) {
  EXPECT_EQ(startError(displayFilter(12345), sized(64, 64)), "Display 12345 not found");
  // The message gives the id in decimal, and 0x1fffffe is 33554430.
  EXPECT_EQ(startError(windowFilter(0x1fffffe), sized(64, 64)),
            "Window 33554430 not found. It may have been closed");
  // The area starts at x = 5000, beyond the monitor's width of 1920, so the two do not overlap.
  EXPECT_EQ(startError(displayFilter(second().id), sized(100, 100, Rect{5000, 0, 100, 100})),
            "The area lies outside display " + std::to_string(second().id));

  // A zero size or interval is refused by the constructor, before start() is called, and with a
  // different exception type from the errors above.
  EXPECT_THROW(X11ScreenCapture(displayFilter(second().id), sized(0, 100)), std::invalid_argument);
  StreamConfiguration noInterval = sized(64, 64);
  noInterval.minimumFrameInterval = 0;
  EXPECT_THROW(X11ScreenCapture(displayFilter(second().id), noInterval), std::invalid_argument);
}

TEST_F(ScreenCaptureDesktop, OneShotCaptureTakesTheFirstPicture) {
  const RootBox& screen = second().box;
  ColourWindow window(ColourWindow::Kind::bare, {screen.x + 300, screen.y + 200, 100, 80}, red);
  // The compositor paints the new window a moment after it maps.
  VideoFrame frame;
  // Each attempt is a new capture that yields one picture, so the call is repeated until the
  // window shows.
  ASSERT_TRUE(test::waitUntil([&] {
    frame = captureOnce(displayFilter(second().id), sized(120, 100, Rect{290, 190, 120, 100}));
    return pixelAt(frame, 10, 10) == red;
  }));
  EXPECT_EQ(frame.width, 120);
  EXPECT_EQ(frame.height, 100);
  // One pixel up and left of the window's corner at (10, 10), so the area must not be shifted.
  EXPECT_NE(pixelAt(frame, 9, 9), red);
  // A window that cannot be found comes out as an exception rather than as an empty frame.
  EXPECT_THROW(captureOnce(windowFilter(0x1fffffe), sized(64, 64)), std::runtime_error);
}

// Stopping the server would take the shared desktop away from other tests, so this one runs on a
// private server and without the fixture.
TEST(ScreenCaptureServer, LosingTheServerEndsTheStream) {
  test::PrivateXServer server;
  auto monitors = test::desktopMonitors(server.displayName());
  ASSERT_FALSE(monitors.empty());
  Delivery delivery;
  auto stream = startCapture(displayFilter(monitors[0].id), sized(640, 480), delivery, server.displayName());
  // A first frame proves that the stream was running, so the end below comes from the lost
  // connection and not from a failed start.
  ASSERT_TRUE(delivery.waitForFrames(1));
  server.stop();
  ASSERT_TRUE(delivery.waitForStop());
  EXPECT_EQ(delivery.reasons(),
            std::vector<std::string>{"Lost the connection to the X display " + server.displayName()});
  // The stream has ended by itself, yet stop() must still return although its server is gone.
  stream->stop();
}

// Whether the grabber sees a change before long: the damage of another client's drawing comes as an
// event, which may still be on its way.
bool changeArrives(ScreenGrabber& grabber) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (grabber.update()) return false;
    if (grabber.changed()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

struct GrabCase {
  const char* name;
  bool window;  // the window itself, or the display it lies on
};

class ScreenGrabberServer : public ::testing::TestWithParam<GrabCase> {};

// Another client draws after the grabber looked at the damage and before it reads the picture (as a
// busy screen does at any moment): the picture shows the drawing, and the next look finds nothing new
// rather than reading the same picture again, while a drawing after the read is still seen. A display
// looks at its damage with a round trip (which part of the root changed), the gap a busy client drew in.
TEST_P(ScreenGrabberServer, ADrawingBeforeTheReadIsInThePictureAndAsksForNoOther) {
  test::PrivateXServer server;
  auto monitors = test::desktopMonitors(server.displayName());
  ASSERT_FALSE(monitors.empty());
  ColourWindow window(ColourWindow::Kind::bare, {100, 100, 200, 100}, blue, server.displayName());
  CaptureFilter filter;
  StreamConfiguration configuration;
  int x = 150;
  int y = 150;
  if (GetParam().window) {
    filter.kind = CaptureFilter::Kind::window;
    filter.windowId = uint32_t(window.xid());
    configuration.width = 200;
    configuration.height = 100;
    x = 100;
    y = 50;
  } else {
    filter.displayId = monitors[0].id;
    configuration.width = 640;
    configuration.height = 480;
  }
  ScreenGrabber grabber(server.displayName(), filter, configuration);
  ASSERT_FALSE(grabber.update());
  ASSERT_TRUE(grabber.changed());
  ASSERT_TRUE(grabber.grab(1));

  window.fill(green);
  ASSERT_TRUE(changeArrives(grabber));
  window.fill(red);
  std::optional<VideoFrame> picture = grabber.grab(2);
  ASSERT_TRUE(picture);
  EXPECT_EQ(pixelAt(*picture, x, y), red);
  ASSERT_FALSE(grabber.update());
  EXPECT_FALSE(grabber.changed());

  window.fill(blue);
  ASSERT_TRUE(changeArrives(grabber));
  picture = grabber.grab(3);
  ASSERT_TRUE(picture);
  EXPECT_EQ(pixelAt(*picture, x, y), blue);
}

INSTANTIATE_TEST_SUITE_P(Content, ScreenGrabberServer,
                         ::testing::Values(GrabCase{"display", false}, GrabCase{"window", true}),
                         [](const auto& grab) { return std::string(grab.param.name); });

}  // namespace
}  // namespace muvra::platform::x11
