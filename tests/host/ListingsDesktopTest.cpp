// The listings of the real binary on the headless test desktop.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/Output.hpp"
#include "support/CapturedOutput.hpp"
#include "support/Process.hpp"
#include "support/WindowClient.hpp"

namespace muvra {
namespace {

using test::ClientWindow;
using test::runRecorder;
using test::splitLines;

// Starts a new recorder for each call and parses its output, one reply per line. A bad exit status
// is only noted and the replies are still returned, so callers must check their number before
// indexing.
std::vector<Payload> ask(const std::string& input) {
  test::ProcessOptions options;
  options.input = input;
  auto result = runRecorder({}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<Payload> replies;
  for (const auto& line : splitLines(result.out)) replies.push_back(Payload::parse(line));
  return replies;
}

TEST(ListingsDesktopTest, DisplaysAreTheTwoMonitors) {
  auto replies = ask("{\"cmd\":\"list-displays\",\"id\":1}\n");
  ASSERT_EQ(replies.size(), 1u);
  const auto& displays = replies[0]["displays"];
  ASSERT_EQ(displays.size(), 2u) << replies[0];
  EXPECT_EQ(displays[0]["width"], 2560);
  EXPECT_EQ(displays[0]["height"], 1440);
  EXPECT_EQ(displays[0]["frame"], Payload::parse(R"({"x":0,"y":0,"width":2560,"height":1440})"));
  EXPECT_EQ(displays[1]["width"], 1920);
  EXPECT_EQ(displays[1]["height"], 1080);
  // The frames share one desktop coordinate space: the second monitor begins at x 2560, where the
  // first one's width ends.
  EXPECT_EQ(displays[1]["frame"], Payload::parse(R"({"x":2560,"y":0,"width":1920,"height":1080})"));
  EXPECT_NE(displays[0]["id"], 0);
  EXPECT_NE(displays[0]["id"], displays[1]["id"]);
}

TEST(ListingsDesktopTest, WindowsWithTitlesAreListedAndUntitledOnesLeftOut) {
  // The client lives to the end of the test, so its windows exist while the recorder lists them.
  // The indices given to xid() follow this order, with the untitled window at 1.
  test::WindowClient client({ClientWindow("Muvra Alpha \u00d7", 420, 300),
                             ClientWindow(std::nullopt, 300, 200), ClientWindow("Muvra Beta", 500, 260)},
                            "muvra-listing");
  auto replies = ask("{\"cmd\":\"list-windows\"}\n");
  ASSERT_EQ(replies.size(), 1u);
  std::map<std::string, Payload> byTitle;
  std::set<uint64_t> ids;
  // Windows are looked up by title and id, not by position, so other windows on the desktop do not
  // matter.
  for (const auto& window : replies[0]["windows"]) {
    byTitle[window["title"].get<std::string>()] = window;
    ids.insert(window["id"].get<uint64_t>());
    EXPECT_FALSE(window["title"].get<std::string>().empty());
  }
  // Must stop the test on a missing title: operator[] on the map would otherwise insert an empty
  // entry and blur the failures below.
  ASSERT_TRUE(byTitle.count("Muvra Alpha \u00d7")) << replies[0];
  ASSERT_TRUE(byTitle.count("Muvra Beta")) << replies[0];
  EXPECT_EQ(byTitle["Muvra Alpha \u00d7"]["id"], client.xid(0));
  EXPECT_EQ(byTitle["Muvra Beta"]["id"], client.xid(2));
  EXPECT_EQ(byTitle["Muvra Beta"]["app"], "muvra-listing");
  // The untitled window can only be looked for by its id.
  EXPECT_FALSE(ids.count(client.xid(1)));
  // The listed size is the decorated frame a person sees: at least the client area.
  EXPECT_GE(byTitle["Muvra Beta"]["width"].get<int>(), 500);
  EXPECT_GE(byTitle["Muvra Beta"]["height"].get<int>(), 260);
}

TEST(ListingsDesktopTest, DevicesAndPermissions) {
  auto replies =
      ask("{\"cmd\":\"list-microphones\"}\n{\"cmd\":\"list-cameras\"}\n{\"cmd\":\"permission\",\"request\":"
          "true}\n");
  ASSERT_EQ(replies.size(), 3u);
  bool found = false;
  for (const auto& microphone : replies[0]["microphones"]) {
    // Works both ways: virtual_mic must be marked as the default, and no other device may be.
    EXPECT_EQ(microphone["isDefault"], microphone["id"] == "virtual_mic") << microphone;
    found |= microphone["id"] == "virtual_mic";
    // PulseAudio names the source that plays back a sink's output with a .monitor suffix; such
    // sources must not be offered as microphones.
    EXPECT_EQ(microphone["id"].get<std::string>().find(".monitor"), std::string::npos);
  }
  // Without this check an empty list would pass the loop above.
  EXPECT_TRUE(found) << replies[0];
  // Having no camera is a successful, empty answer, not an error.
  EXPECT_EQ(replies[1], Payload::parse(R"({"cameras":[],"ok":true})"));
  EXPECT_EQ(
      replies[2],
      Payload::parse(
          R"({"accessibility":true,"ok":true,"screenRecording":true,"screenRecordingPreflight":true})"));
}

}  // namespace
}  // namespace muvra
