/*
 * Checks what X11ScreenService reports about the displays and windows of the test desktop, and how
 * it behaves when the server is absent or does not answer. Expected values come from the fixed
 * two-monitor layout, from a second connection or from a client process whose windows the test
 * controls. Window changes reach the service through the window manager, so the content is fetched
 * repeatedly until it fits.
 */
#include <gtest/gtest.h>
// Xlib defines None as a macro and gtest declares a type of that name, so gtest comes first.
#include <X11/Xlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "base/Timeout.hpp"
#include "platform/x11/Monitors.hpp"
#include "platform/x11/X11ScreenService.hpp"
#include "platform/x11/XDisplay.hpp"
#include "support/HungDisplayServer.hpp"
#include "support/TestClient.hpp"
#include "support/WindowClient.hpp"

namespace muvra::platform::x11 {
namespace {

using namespace std::chrono_literals;

// The pointer refers into `content.windows` and is valid until that list changes; it is null when
// the id is not listed.
const WindowInfo* findWindow(const ShareableContent& content, unsigned long id) {
  auto found =
      std::find_if(content.windows.begin(), content.windows.end(), [&](auto& w) { return w.id == id; });
  return found == content.windows.end() ? nullptr : &*found;
}

TEST(X11ScreenServiceDesktop, OffersBothDisplaysPrimaryFirst) {
  auto content = X11ScreenService().shareableContent();
  ASSERT_EQ(content.displays.size(), 2u);
  XDisplay display;
  Monitors monitors(display);
  const DisplayInfo& a = content.displays[0];
  const DisplayInfo& b = content.displays[1];
  EXPECT_EQ(a.id, monitors.list()[0].id);
  // A monitor's id is the atom of its name. With True, the call creates no atom and gives 0 for an
  // unknown name.
  EXPECT_EQ(b.id, XInternAtom(display.get(), "B", True));
  EXPECT_EQ(std::make_pair(a.width, a.height), std::make_pair(int64_t{2560}, int64_t{1440}));
  EXPECT_EQ(std::make_pair(b.width, b.height), std::make_pair(int64_t{1920}, int64_t{1080}));
  EXPECT_EQ(a.frame, (Rect{0, 0, 2560, 1440}));
  // Frames share one coordinate space, so B starts where A's 2560 pixels end.
  EXPECT_EQ(b.frame, (Rect{2560, 0, 1920, 1080}));
  EXPECT_TRUE(a.primary);
  EXPECT_FALSE(b.primary);
}

TEST(X11ScreenServiceDesktop, OffersOnScreenWindowsOnly) {
  // The windows are addressed by position: 0 has a title, 1 has none and 2 is to be minimised.
  test::WindowClient client({{"Shown", 300, 200}, {std::nullopt, 200, 100}, {"Minimised"}});
  client.command("iconify 2");
  X11ScreenService service;
  ShareableContent content;
  // All conditions must hold in the same snapshot. A width above 300 shows that the first window
  // already has its decoration, and the third must have left the list.
  ASSERT_TRUE(test::waitUntil([&] {
    content = service.shareableContent();
    const WindowInfo* shown = findWindow(content, client.xid(0));
    return shown && shown->frame.width > 300 && findWindow(content, client.xid(1)) &&
           !findWindow(content, client.xid(2));
  }));

  // Looked up again, because each attempt above replaced the content and with it any earlier
  // pointer.
  const WindowInfo* shown = findWindow(content, client.xid(0));
  EXPECT_EQ(shown->title, "Shown");
  EXPECT_EQ(shown->appName, "muvra-client");
  EXPECT_EQ(shown->bundleId, "Muvra-client");
  EXPECT_EQ(shown->pid, client.pid());
  EXPECT_GT(shown->frame.height, 200);
  // A window without a title is still offered, with an empty string in its place.
  EXPECT_EQ(findWindow(content, client.xid(1))->title, "");
}

TEST(X11ScreenServiceDesktop, ConnectsOnlyWhereAServerAnswers) {
  EXPECT_TRUE(X11ScreenService().canConnect());
  std::string missing;
  // Looks for a display number without a socket file: if X5000 does not exist, the name is
  // ":5000"; otherwise the next number is tried.
  for (int number = 5000; missing.empty(); ++number) {
    struct stat status;
    if (::stat(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), &status) != 0)
      missing = ":" + std::to_string(number);
  }
  X11ScreenService nowhere(missing);
  EXPECT_FALSE(nowhere.canConnect());
  // canConnect() answers false for a missing server, whereas asking for content throws with the
  // display's name.
  try {
    nowhere.shareableContent();
    ADD_FAILURE() << "content without a server";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open display " + missing);
  }
}

TEST(X11ScreenServiceDesktop, IsTheServiceInTheSlot) {
  // The cast gives null if the slot is empty or holds another kind of service.
  EXPECT_NE(std::dynamic_pointer_cast<X11ScreenService>(ScreenService::slot().get()), nullptr);
}

TEST(X11ScreenServiceDesktop, AHungServerIsCutOffByTheTimeLimit) {
  auto server = std::make_unique<test::HungDisplayServer>();
  // The lambda holds a shared pointer, so the service outlives the time limit while the abandoned
  // request is still using it.
  auto service = std::make_shared<X11ScreenService>(server->displayName());
  try {
    withTimeout<ShareableContent>(1.0, "ScreenCaptureKit", [service] { return service->shareableContent(); });
    ADD_FAILURE() << "content from a hung server";
  } catch (const TimeoutError& error) {
    EXPECT_EQ(std::string(error.what()), "ScreenCaptureKit did not answer in 1s");
  }
  // The request did reach the server, so the timeout came from the missing answer and not from a
  // failed connection.
  EXPECT_EQ(server->connections(), 1u);
  // Its going lets the late request fail on its own thread.
  server.reset();
}

}  // namespace
}  // namespace muvra::platform::x11
