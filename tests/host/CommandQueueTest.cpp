/*
 * Drives a command queue one JSON line at a time and compares the replies it prints, with fake
 * screen and accessibility services in place of the real ones. The fixture installs the fakes,
 * fills in two displays and three windows, and records exit statuses instead of ending the
 * process. A test sets the fakes' flags first and then sends a line, since a reply reflects the
 * fakes' state at that moment. Many expectations are exact text, so key order, number form and the
 * closing newline count as part of the protocol.
 */
#include <gtest/gtest.h>

#include "host/CommandQueue.hpp"
#include "support/CapturedOutput.hpp"
#include "support/EnvOverride.hpp"
#include "support/FakePlatform.hpp"

namespace muvra {
namespace {

using test::FakeAccessibility;
using test::FakeScreenService;
using test::SlotOverride;

// Member order matters: the fakes and the exit list are declared before the guards and the queue,
// so they exist when those are built and are destroyed after them.
class CommandQueueTest : public ::testing::Test {
 protected:
  // The queue is built before the displays and windows are filled in. This works because the test
  // and the guards share the same fake objects, and no command is handled until the constructor is
  // done.
  CommandQueueTest()
      : screenGuard_(screen), accessGuard_(access), queue_([this](int status) { exits.push_back(status); }) {
    platform::DisplayInfo primary{69, 2560, 1440, {0, 0, 2560, 1440}, true};
    platform::DisplayInfo side{70, 1920, 1080, {2560, 0, 1920, 1080}, false};
    screen->content.displays = {primary, side};
    screen->content.windows = {
        {11, "Editor \u2014 notes", std::string("gedit"), "Gedit", 100, {10, 20, 100.9, 50.2}},
        {12, "", std::string("panel"), "Panel", 101, {0, 0, 10, 10}},
        {13, "Orphan", std::nullopt, "", 0, {5, 5, 300, 200}},
    };
  }

  // Returns everything printed while the command was handled. The output is read as soon as handle
  // returns, so a reply written later would be missing from the result.
  std::string answer(const std::string& line) {
    test::CapturedOutput output;
    queue_.handle(Command::decode(line));
    return output.out();
  }

  std::shared_ptr<FakeScreenService> screen = std::make_shared<FakeScreenService>();
  std::shared_ptr<FakeAccessibility> access = std::make_shared<FakeAccessibility>();
  // One entry for each call of the queue's exit callback, so a test can check the count as well as
  // the status.
  std::vector<int> exits;

 private:
  SlotOverride<platform::ScreenService> screenGuard_;
  SlotOverride<platform::AccessibilityService> accessGuard_;
  CommandQueue queue_;
};

TEST_F(CommandQueueTest, AnswersItsOwnCommands) {
  // The id is echoed when the command has one and left out of the reply otherwise. Keys come in
  // alphabetical order, which these exact comparisons rely on.
  EXPECT_EQ(answer(R"({"cmd":"ping","id":1})"), "{\"id\":1,\"ok\":true,\"pong\":true}\n");
  EXPECT_EQ(answer(R"({"cmd":"ping"})"), "{\"ok\":true,\"pong\":true}\n");
  EXPECT_EQ(
      answer(R"({"cmd":"list-displays","id":2})"),
      R"({"displays":[{"frame":{"height":1440,"width":2560,"x":0,"y":0},"height":1440,"id":69,"width":2560},)"
      R"({"frame":{"height":1080,"width":1920,"x":2560,"y":0},"height":1080,"id":70,"width":1920}],"id":2,"ok":true})"
      "\n");
  // Window 12, untitled and 10 × 10, is not listed. Sizes lose their fraction, so 100.9 × 50.2
  // becomes 100 × 50, and a window whose first application string is absent gets an empty app.
  EXPECT_EQ(answer(R"({"cmd":"list-windows"})"),
            "{\"ok\":true,\"windows\":[{\"app\":\"gedit\",\"height\":50,\"id\":11,\"title\":\"Editor \u2014 "
            "notes\","
            "\"width\":100},{\"app\":\"\",\"height\":200,\"id\":13,\"title\":\"Orphan\",\"width\":300}]}\n");
  // Command names are case-sensitive: Ping is unknown although ping is answered.
  EXPECT_EQ(answer(R"({"cmd":"Ping","id":4})"),
            "{\"error\":\"unknown command: Ping\",\"id\":4,\"ok\":false}\n");
  EXPECT_EQ(answer(R"({"cmd":""})"), "{\"error\":\"unknown command: \",\"ok\":false}\n");
}

TEST_F(CommandQueueTest, QuitAnswersThenExits) {
  EXPECT_EQ(answer(R"({"cmd":"quit","id":9})"), "{\"id\":9,\"ok\":true}\n");
  // Exactly one call of the exit callback, with status 0.
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(CommandQueueTest, ScreenshotAndSelectCheckTheirArgumentsFirst) {
  // A missing target and a missing output share one message. The rows with an unknown display or
  // window give an output in a folder that should not exist, yet the error names the target, so
  // the target is looked up first.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"cmd":"screenshot","target":{"kind":"display","displayId":69}})",
       "screenshot requires target and output"},
      {R"({"cmd":"screenshot","output":"/tmp/x.png"})", "screenshot requires target and output"},
      {R"({"cmd":"screenshot","target":{"kind":"display","displayId":7},"output":"/nonexistent/x.png"})",
       "Display 7 not found"},
      {R"({"cmd":"screenshot","target":{"kind":"window","windowId":99},"output":"/nonexistent/x.png"})",
       "Window 99 not found. It may have been closed"},
      {R"({"cmd":"select","id":5})", "select requires select"},
  };
  for (const auto& [line, error] : cases) {
    auto reply = Payload::parse(answer(line));
    EXPECT_EQ(reply["ok"], false) << line;
    EXPECT_EQ(reply["error"], error) << line;
  }
}

TEST_F(CommandQueueTest, SelectWithoutADisplayServerFailsAtOnce) {
  // Select depends on the DISPLAY variable even with the fake screen service installed, so the
  // variable is removed for the length of this test.
  test::EnvOverride display("DISPLAY", std::nullopt);
  EXPECT_EQ(answer(R"({"cmd":"select","id":6,"select":{"mode":"area"}})"),
            "{\"error\":\"Cannot open display: DISPLAY is not set\",\"id\":6,\"ok\":false}\n");
}

TEST_F(CommandQueueTest, RecordingCommandsCheckTheirArgumentsFirst) {
  // The cursor rows fix the order of the checks: coordinates, then action, then whether a
  // recording runs. With x missing and action drag, the coordinates are reported; with both
  // coordinates, drag is. A missing action passes the action check.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"cmd":"start","id":1})", "start requires a target (or displayId) and output"},
      {R"({"cmd":"start","displayId":69})", "start requires a target (or displayId) and output"},
      {R"({"cmd":"start","target":{"kind":"display","displayId":69}})",
       "start requires a target (or displayId) and output"},
      {R"({"cmd":"start","output":"/tmp/x"})", "start requires a target (or displayId) and output"},
      // The target wins over displayId, and is resolved before anything is made.
      {R"({"cmd":"start","displayId":69,"target":{"kind":"display","displayId":7},"output":"/nonexistent/x"})",
       "Display 7 not found"},
      {R"({"cmd":"start","displayId":7,"output":"/nonexistent/x"})", "Display 7 not found"},
      {R"({"cmd":"start","target":{"kind":"window","windowId":99},"output":"/nonexistent/x"})",
       "Window 99 not found. It may have been closed"},
      {R"({"cmd":"cursor","y":3,"action":"drag"})", "cursor requires x and y"},
      {R"({"cmd":"cursor","x":3})", "cursor requires x and y"},
      {R"({"cmd":"cursor","x":1,"y":2,"action":"drag"})", "cursor action must be move, click or type"},
      {R"({"cmd":"cursor","x":1,"y":2})", "No recording in progress"},
      {R"({"cmd":"cursor","x":1,"y":2,"action":"type","durationMs":5})", "No recording in progress"},
      {R"({"cmd":"pause"})", "No recording in progress"},
      {R"({"cmd":"resume"})", "No recording in progress"},
      {R"({"cmd":"stop"})", "No recording in progress"},
  };
  for (const auto& [line, error] : cases) {
    auto reply = Payload::parse(answer(line));
    EXPECT_EQ(reply["ok"], false) << line;
    EXPECT_EQ(reply["error"], error) << line;
  }
}

TEST_F(CommandQueueTest, WindowFrameReportsBoundsOrGone) {
  // Unlike the window list, the frame keeps its fractions: 100.9 stays 100.9. A window that no
  // longer exists is a successful reply with gone set, while a command without a window number
  // inside its target is an error.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"cmd":"window-frame","id":3,"target":{"kind":"window","windowId":11}})",
       R"({"frame":{"height":50.2,"width":100.9,"x":10,"y":20},"id":3,"ok":true})"},
      // The kind is not looked at, only the window number.
      {R"({"cmd":"window-frame","target":{"kind":"display","displayId":69,"windowId":13}})",
       R"({"frame":{"height":200,"width":300,"x":5,"y":5},"ok":true})"},
      {R"({"cmd":"window-frame","id":4,"target":{"kind":"window","windowId":77}})",
       R"({"gone":true,"id":4,"ok":true})"},
      {R"({"cmd":"window-frame","target":{"kind":"window"}})",
       R"({"error":"window-frame requires a window target","ok":false})"},
      {R"({"cmd":"window-frame","windowId":11})",
       R"({"error":"window-frame requires a window target","ok":false})"},
  };
  for (const auto& [line, reply] : cases) EXPECT_EQ(answer(line), std::string(reply) + "\n") << line;
}

TEST_F(CommandQueueTest, PermissionFollowsPreflightAndProbe) {
  // The first two flags set up the fake screen service and the third is the accessibility answer.
  // The preflight value follows connects; screenRecording also needs a probe that does not fail.
  struct Case {
    const char* line;
    bool connects, fails, trusted;
    const char* reply;
  };
  // In the second row the probe would succeed, as it does in the third, but without request a
  // negative preflight settles the answer as false. In the last row the preflight passes and the
  // failing probe turns screenRecording false.
  const Case cases[] = {
      {R"({"cmd":"permission"})", true, false, true,
       R"({"accessibility":true,"ok":true,"screenRecording":true,"screenRecordingPreflight":true})"},
      {R"({"cmd":"permission"})", false, false, false,
       R"({"accessibility":false,"ok":true,"screenRecording":false,"screenRecordingPreflight":false})"},
      // Asked with request, the probe runs even when the preflight says no.
      {R"({"cmd":"permission","request":true})", false, false, true,
       R"({"accessibility":true,"ok":true,"screenRecording":true,"screenRecordingPreflight":false})"},
      {R"({"cmd":"permission","request":false})", true, true, true,
       R"({"accessibility":true,"ok":true,"screenRecording":false,"screenRecordingPreflight":true})"},
  };
  for (const auto& c : cases) {
    screen->connects = c.connects;
    screen->fails = c.fails;
    access->answer = c.trusted;
    EXPECT_EQ(answer(c.line), std::string(c.reply) + "\n") << c.line;
  }
}

TEST_F(CommandQueueTest, ServiceFailuresBecomeErrorReplies) {
  screen->fails = true;
  EXPECT_EQ(answer(R"({"cmd":"list-displays","id":3})"),
            "{\"error\":\"Cannot open display :99\",\"id\":3,\"ok\":false}\n");

  // Cleared so that the next error can come only from the hang.
  screen->fails = false;
  screen->hangs = true;
  // A steady clock, so that a change of the system time cannot distort the measured wait.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(answer(R"({"cmd":"list-windows","id":5})"),
            "{\"error\":\"ScreenCaptureKit did not answer in 5s\",\"id\":5,\"ok\":false}\n");
  // Only the lower bound is checked: the queue must wait the full five seconds before giving up,
  // so this test takes at least that long.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  screen->hangs = false;
}

}  // namespace
}  // namespace muvra
