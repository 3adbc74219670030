// "window-frame" of the real binary on the headless test desktop.
#include <gtest/gtest.h>

#include "base/Output.hpp"
#include "services/Enumerate.hpp"
#include "support/CapturedOutput.hpp"
#include "support/Process.hpp"
#include "support/TestClient.hpp"
#include "support/WindowClient.hpp"

namespace muvra {
namespace {

using test::ClientWindow;

// Checks that the real binary and the in-process listing report the same frame for a window, and
// that a closed window is answered as gone. Each askFrame call runs a new recorder process, feeds
// it one JSON line and expects exactly one line back.
Payload askFrame(unsigned long windowId) {
  test::ProcessOptions options;
  options.input = R"({"cmd":"window-frame","id":7,"target":{"kind":"window","windowId":)" +
                  std::to_string(windowId) + "}}\n";
  auto result = test::runRecorder({}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  auto lines = test::splitLines(result.out);
  EXPECT_EQ(lines.size(), 1u) << result.out;
  // EXPECT_EQ does not stop the function, so empty output must be kept away from lines[0].
  return lines.empty() ? Payload() : Payload::parse(lines[0]);
}

TEST(WindowFrameDesktopTest, AnswersTheDecoratedFrameThenGoneOnceClosed) {
  test::WindowClient client({ClientWindow("Muvra Framed", 420, 280).at(2700, 200)}, "muvra-framed");
  unsigned long id = client.xid(0);
  // Once the window manager has placed and decorated it, the listing and the command agree.
  std::optional<platform::Rect> listed;
  // Must end the test on failure, because listed is dereferenced below.
  ASSERT_TRUE(test::waitUntil([&] {
    listed.reset();
    for (const auto& window : Enumerate::shareableContent().windows) {
      // The client asked for 420 wide, so a greater width means the decoration is included.
      if (window.id == id && window.frame.width > 420 && window.frame.x >= 2560) listed = window.frame;
    }
    return listed.has_value();
  }));
  Payload reply = askFrame(id);
  Payload frame = {{"x", listed->x}, {"y", listed->y}, {"width", listed->width}, {"height", listed->height}};
  EXPECT_EQ(reply, Payload({{"id", 7}, {"ok", true}, {"frame", frame}})) << reply;

  client.command("close 0");
  // A closed window still answers ok, with gone instead of a frame.
  EXPECT_EQ(askFrame(id), Payload::parse(R"({"gone":true,"id":7,"ok":true})"));
}

}  // namespace
}  // namespace muvra
