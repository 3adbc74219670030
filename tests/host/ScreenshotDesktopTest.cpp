// "screenshot" of the real binary on the headless test desktop, its pictures compared with what an
// outside tool (ImageMagick's import) sees at the same moment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/Output.hpp"
#include "platform/files/InputFile.hpp"
#include "platform/image/PngCodec.hpp"
#include "services/Enumerate.hpp"
#include "support/ColourWindow.hpp"
#include "support/OutsideView.hpp"
#include "support/TempDir.hpp"
#include "support/TestClient.hpp"

namespace muvra {
namespace {

using namespace std::chrono_literals;
using test::ColourWindow;
using test::RootBox;

// Drives the recorder binary through its JSON line protocol and checks the PNG it writes, both
// against an outside capture of the screen and against the known colours of windows the tests
// open. The tests share one route: open a window, send a request with shoot, capture the screen
// where it is compared, then decode the file with picture. The request has to be answered before
// the file is read, and the desktop must stay unchanged between the two captures. Window and
// monitor boxes are in root coordinates, while area rects and picture pixels count from their own
// corner.
class ScreenshotDesktopTest : public ::testing::Test {
 protected:
  ScreenshotDesktopTest() : monitors(test::desktopMonitors()), recorder({MUVRA_BINARY}) {}

  // Takes the next line the recorder writes as the answer, so requests must go one at a time. With
  // no line within 30 s the test is marked failed and an empty object comes back instead of an
  // exception.
  Payload shoot(const Payload& target, const std::string& output) {
    EXPECT_TRUE(recorder.send(Payload{{"cmd", "screenshot"}, {"target", target}, {"output", output}}.dump()));
    auto line = recorder.readLine(30s);
    if (!line) {
      ADD_FAILURE() << "no answer to screenshot";
      return Payload::object();
    }
    return Payload::parse(*line);
  }

  static platform::Image picture(const std::string& path) {
    auto bytes = platform::readInputFile(path, 128 << 20);
    // The span only borrows the bytes, so they must stay alive until decoding returns.
    return platform::decodePng(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

  // Whether the picture equals the screen's own pixels in `box` (root coordinates), pixel for pixel.
  static void expectSameAsScreen(const platform::Image& shot, const platform::Image& screen, RootBox box) {
    // The size checks come first because the loop indexes the picture by the box's size. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(shot.width(), box.width);
    ASSERT_EQ(shot.height(), box.height);
    // Counting gives one failure with a total instead of one message for each wrong pixel.
    int differing = 0;
    for (int y = 0; y < box.height; ++y) {
      for (int x = 0; x < box.width; ++x) {
        if (shot.pixel(x, y) != screen.pixel(box.x + x, box.y + y)) ++differing;
      }
    }
    EXPECT_EQ(differing, 0);
  }

  std::vector<test::DesktopMonitor> monitors;
  test::TestClient recorder;
  test::TempDir dir;
};

TEST_F(ScreenshotDesktopTest, ADisplayOrAnAreaIsWhatTheScreenShowsWithoutThePointer) {
  const RootBox b = monitors.at(1).box;
  // Relative to the monitor the patch covers x 300 to 699 and y 200 to 499; the rects below are
  // chosen against these ranges.
  const RootBox patch{b.x + 300, b.y + 200, 400, 300};
  ColourWindow colour(ColourWindow::Kind::bare, patch, 0x2a7f3c);
  // The pointer rests on the patch: it must not show in the picture.
  test::xdotool({"mousemove", std::to_string(patch.x + 200), std::to_string(patch.y + 150)});

  const std::string whole = dir.file("shots/display.png");
  Payload reply = shoot({{"kind", "display"}, {"displayId", monitors.at(1).id}}, whole);
  auto screen = test::importScreen();
  EXPECT_EQ(reply, (Payload{{"ok", true}, {"path", whole}, {"width", b.width}, {"height", b.height}}));
  auto shot = picture(whole);
  expectSameAsScreen(shot, screen, b);
  // The known colour is checked too, since two captures that both missed the window would still
  // equal each other.
  for (int y = 0; y < patch.height; ++y) {
    for (int x = 0; x < patch.width; ++x) {
      ASSERT_EQ(shot.pixel(patch.x - b.x + x, patch.y - b.y + y), (platform::Rgba{0x2a, 0x7f, 0x3c, 255}));
    }
  }

  const std::string part = dir.file("area.png");
  // The rect starts 50 pixels left of and above the patch, so the picture holds two of the patch's
  // edges and a shifted capture can show up as a difference.
  reply = shoot({{"kind", "area"},
                 {"displayId", monitors.at(1).id},
                 {"rect", {{"x", 250}, {"y", 150}, {"width", 200}, {"height", 120}}}},
                part);
  EXPECT_EQ(reply["width"], 200);
  EXPECT_EQ(reply["height"], 120);
  expectSameAsScreen(picture(part), test::importScreen(), {b.x + 250, b.y + 150, 200, 120});

  // An odd size is made even, the way recordings are.
  reply = shoot({{"kind", "area"},
                 {"displayId", monitors.at(1).id},
                 {"rect", {{"x", 320}, {"y", 220}, {"width", 101}, {"height", 51}}}},
                part);
  // 101x51 becomes 102x52. The grown rect still lies inside the patch, so its pixel (50, 25), at
  // (370, 245) on the monitor, has the patch's colour.
  EXPECT_EQ(reply["width"], 102);
  EXPECT_EQ(reply["height"], 52);
  auto odd = picture(part);
  EXPECT_EQ(odd.width(), 102);
  EXPECT_EQ(odd.pixel(50, 25), (platform::Rgba{0x2a, 0x7f, 0x3c, 255}));
}

TEST_F(ScreenshotDesktopTest, ACoveredWindowIsTakenWhole) {
  const RootBox b = monitors.at(1).box;
  ColourWindow covered(ColourWindow::Kind::managed, {b.x + 900, b.y + 300, 320, 200}, 0xc02020);
  RootBox frame = covered.frame();
  RootBox client = covered.client();
  // Reaches 20 pixels past the frame on every side, so a picture cut from the screen would show
  // the cover's colour instead.
  ColourWindow cover(ColourWindow::Kind::bare,
                     {frame.x - 20, frame.y - 20, frame.width + 40, frame.height + 40}, 0x2040c0);

  const std::string output = dir.file("window.png");
  Payload reply = shoot({{"kind", "window"}, {"windowId", covered.xid()}}, output);
  EXPECT_EQ(reply["ok"], true) << reply;
  auto shot = picture(output);
  // An odd frame size goes up by one: 325 gives 326, while 324 stays.
  EXPECT_EQ(shot.width(), frame.width + frame.width % 2);
  EXPECT_EQ(shot.height(), frame.height + frame.height % 2);
  // The client's own colour, where the cover lies on the screen.
  for (auto [x, y] : {std::pair{20, 20}, {160, 100}, {300, 180}}) {
    // The picture starts at the frame's corner, so the client's offset within the frame is added.
    // The points lie at least 20 pixels inside the client, away from decorations and blended
    // edges.
    EXPECT_EQ(shot.pixel(client.x - frame.x + x, client.y - frame.y + y),
              (platform::Rgba{0xc0, 0x20, 0x20, 255}))
        << x << "," << y;
  }

  // Once closed it is gone, and nothing is written.
  uint32_t id = uint32_t(covered.xid());
  covered.close();
  // Closing may take effect later, so the request waits until the enumeration no longer lists the
  // id, which was saved before the close.
  ASSERT_TRUE(test::waitUntil([&] {
    for (const auto& w : Enumerate::shareableContent().windows) {
      if (w.id == id) return false;
    }
    return true;
  }));
  const std::string never = dir.file("gone.png");
  reply = shoot({{"kind", "window"}, {"windowId", id}}, never);
  EXPECT_EQ(reply,
            (Payload{{"ok", false},
                     {"error", "Window " + std::to_string(id) + " not found. It may have been closed"}}));
  EXPECT_FALSE(std::filesystem::exists(never));
}

// A window of odd size is scaled into the even picture: no black column or row at its edges.
TEST_F(ScreenshotDesktopTest, AWindowOfOddSizeFillsItsEvenPicture) {
  const RootBox b = monitors.at(1).box;
  ColourWindow window(ColourWindow::Kind::managed, {b.x + 700, b.y + 250, 301, 181}, 0x2060c0);
  const RootBox first = window.frame(), client = window.client();
  // Setting the lowest bit makes a size odd: 310 becomes 311, and 311 stays.
  const int wantWidth = first.width | 1, wantHeight = first.height | 1;
  // The client is resized by what the frame lacks, 0 or 1 pixel each way, so the decorations keep
  // their size.
  window.resize(client.width + wantWidth - first.width, client.height + wantHeight - first.height);
  RootBox frame;
  ASSERT_TRUE(test::waitUntil([&] {
    // Keeps the last polled box, which the checks below use.
    frame = window.frame();
    return frame.width == wantWidth && frame.height == wantHeight;
  }));

  const std::string output = dir.file("odd-window.png");
  const Payload reply = shoot({{"kind", "window"}, {"windowId", window.xid()}}, output);
  auto screen = test::importScreen();
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["width"], frame.width + 1);
  EXPECT_EQ(reply["height"], frame.height + 1);
  auto shot = picture(output);
  ASSERT_EQ(shot.width(), frame.width + 1);
  ASSERT_EQ(shot.height(), frame.height + 1);
  // The last column and row show the window's own edge, as the screen does.
  const auto near = [](platform::Rgba p, platform::Rgba q) {
    // Scaling may blend neighbouring pixels, so each channel may differ by up to 24.
    return std::abs(p.r - q.r) <= 24 && std::abs(p.g - q.g) <= 24 && std::abs(p.b - q.b) <= 24;
  };
  const auto black = [](platform::Rgba p) { return p.r + p.g + p.b < 24; };
  // Counts the black edge pixels on the screen itself; were they the majority, a black border in
  // the picture would pass unnoticed.
  int blackOnScreen = 0;
  for (int y = 1; y + 1 < shot.height(); ++y) {
    // Maps a picture row back to a frame row. With a frame 211 high and a picture of 212, row 210
    // gives 210 * 211 / 212 = 209. The loops leave out the corners.
    const platform::Rgba edge =
        screen.pixel(frame.x + frame.width - 1, frame.y + y * frame.height / shot.height());
    blackOnScreen += black(edge);
    EXPECT_TRUE(near(shot.pixel(shot.width() - 1, y), edge)) << "row " << y;
  }
  for (int x = 1; x + 1 < shot.width(); ++x) {
    const platform::Rgba edge =
        screen.pixel(frame.x + x * frame.width / shot.width(), frame.y + frame.height - 1);
    blackOnScreen += black(edge);
    EXPECT_TRUE(near(shot.pixel(x, shot.height() - 1), edge)) << "column " << x;
  }
  // The window's edge itself is not black, or the test would see nothing.
  EXPECT_LT(blackOnScreen, (shot.width() + shot.height()) / 2);
}

}  // namespace
}  // namespace muvra
