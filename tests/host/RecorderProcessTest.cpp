// The real binary over pipes, without any display, sound server or session bus.
#include <gtest/gtest.h>

#include "base/Output.hpp"
#include "support/CapturedOutput.hpp"
#include "support/HungDisplayServer.hpp"
#include "support/Process.hpp"

namespace muvra {
namespace {

using test::ProcessOptions;
using test::runRecorder;
using test::splitLines;

ProcessOptions withoutDesktop(std::string input) {
  ProcessOptions options;
  options.input = std::move(input);
  // Leaving PULSE_SERVER out would not be enough, as a PulseAudio client then tries its default
  // sockets; a path that does not exist makes the connection fail.
  options.env = {{"DISPLAY", std::nullopt},
                 {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                 {"PULSE_SERVER", "unix:/nonexistent/pulse/native"}};
  return options;
}

TEST(RecorderProcessTest, AnswersUntilTheInputEnds) {
  // Four lines give three replies, as the empty one is passed over. A line that cannot be parsed
  // and a well-formed command with an unknown name get different errors, and neither ends the
  // process.
  auto result = runRecorder({}, withoutDesktop("{\"cmd\":\"ping\",\"id\":1}\n\n{bad\n{\"cmd\":\"nope\"}\n"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "{\"id\":1,\"ok\":true,\"pong\":true}\n"
            "{\"error\":\"malformed command\",\"ok\":false}\n"
            "{\"error\":\"unknown command: nope\",\"ok\":false}\n");
}

TEST(RecorderProcessTest, QuitAnswersAndExitsWithInputStillOpen) {
  auto options = withoutDesktop("{\"cmd\":\"quit\",\"id\":2}\n");
  // With the input left open, only the quit command can end the process, not the end of the input.
  options.keepInputOpen = true;
  // Bounds the test should the recorder fail to exit; timedOut then tells that case apart from a
  // wrong status.
  options.timeout = std::chrono::seconds(20);
  auto result = runRecorder({}, options);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "{\"id\":2,\"ok\":true}\n");
}

TEST(RecorderProcessTest, WithoutAnyDisplayTheListingsFailPlainly) {
  auto result = runRecorder({}, withoutDesktop("{\"cmd\":\"permission\"}\n{\"cmd\":\"list-displays\"}\n"
                                               "{\"cmd\":\"list-windows\"}\n{\"cmd\":\"list-microphones\"}\n"
                                               "{\"cmd\":\"list-cameras\"}\n{\"cmd\":\"ping\"}\n"));
  EXPECT_EQ(result.status, 0);
  auto lines = splitLines(result.out);
  ASSERT_EQ(lines.size(), 6u) << result.out;
  // The permission query itself succeeds without a display; only its answers are false.
  EXPECT_EQ(lines[0],
            R"({"accessibility":false,"ok":true,"screenRecording":false,"screenRecordingPreflight":false})");
  // These are the replies to list-displays and list-windows. Their error text is left open, but it
  // must not be empty.
  for (int i : {1, 2}) {
    auto reply = Payload::parse(lines[i]);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_FALSE(reply["error"].get<std::string>().empty());
  }
  // Unlike the display listings, the device listings answer with an empty list when there is
  // nothing to ask.
  EXPECT_EQ(lines[3], R"({"microphones":[],"ok":true})");
  EXPECT_EQ(lines[4], R"({"cameras":[],"ok":true})");
  EXPECT_EQ(lines[5], R"({"ok":true,"pong":true})");
}

TEST(RecorderProcessTest, AnExportWithoutItsJobFileFailsWithStatusOne) {
  // A failed job still reports on standard output as JSON. The comparison is with the raw text, so
  // it also fixes that slashes are written escaped.
  auto result = runRecorder({"export", "/nonexistent/job.json"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(
      result.out,
      "{\"error\":\"Cannot read \\/nonexistent\\/job.json: No such file or directory\",\"ok\":false}\n");
}

TEST(RecorderProcessTest, ALoneJobNameStartsTheLongRunningMode) {
  // Without operands the name does not start a job, in either spelling, and the process answers
  // commands from its input.
  for (const char* job : {"probe", "PROBE"}) {
    auto result = runRecorder({job}, withoutDesktop("{\"cmd\":\"ping\"}\n"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "{\"ok\":true,\"pong\":true}\n");
  }
  // Here an operand is given, but the name's case is wrong, so this is no job either: the recorder
  // reads an empty input and ends with status 0 and no output.
  auto result = runRecorder({"Probe", "x.mp4"}, withoutDesktop(""));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace muvra

namespace muvra {
namespace {

TEST(RecorderProcessTest, ADisplayServerThatNeverAnswersTimesOut) {
  // Must outlive the recorder's run, which connects to it by the name set below.
  test::HungDisplayServer server;
  auto options = withoutDesktop(
      "{\"cmd\":\"list-displays\",\"id\":1}\n{\"cmd\":\"permission\",\"id\":2}\n"
      "{\"cmd\":\"ping\",\"id\":3}\n");
  options.env["DISPLAY"] = server.displayName();
  auto started = std::chrono::steady_clock::now();
  auto result = runRecorder({}, options);
  // The listing and the permission query each wait 5 s for the display server, one after the
  // other, which makes at least 10 s. The ping needs no display and adds nothing.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(result.status, 0);
  // The same timeout is an error for the listing but plain false answers for the permission query,
  // and the recorder goes on to answer the ping.
  EXPECT_EQ(result.out,
            "{\"error\":\"ScreenCaptureKit did not answer in 5s\",\"id\":1,\"ok\":false}\n"
            "{\"accessibility\":false,\"id\":2,\"ok\":true,\"screenRecording\":false,"
            "\"screenRecordingPreflight\":false}\n"
            "{\"id\":3,\"ok\":true,\"pong\":true}\n");
}

}  // namespace
}  // namespace muvra
