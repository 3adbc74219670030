#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/Output.hpp"
#include "host/CommandReader.hpp"
#include "support/CapturedOutput.hpp"

namespace muvra {
namespace {

using namespace std::chrono_literals;

// Feeds `input` through a pipe to a reader whose commands reply "done" after `delay`.
struct ReaderRun {
  int status;
  std::vector<std::string> lines;
  std::vector<std::string> handled;
};

ReaderRun runReader(const std::string& input, std::chrono::milliseconds delay = 0ms,
                    CommandReader::Limits limits = {20.0, 600.0}, CommandReader::Hooks hooks = {}) {
  test::CapturedOutput output;
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
  });
  // A wedged command goes on on its own thread while the reader has given up on it.
  struct Handled {
    std::mutex lock;
    std::vector<std::string> names;
  };
  auto handled = std::make_shared<Handled>();
  CommandReader reader(
      fds[0],
      [delay, handled](const Command& command) {
        {
          std::lock_guard lock(handled->lock);
          handled->names.push_back(command.cmd);
        }
        std::this_thread::sleep_for(delay);
        reply(command.id, {{"done", command.cmd}});
      },
      limits, std::move(hooks));
  int status = reader.run();
  writer.join();
  ::close(fds[0]);
  std::lock_guard lock(handled->lock);
  return {status, output.outLines(), handled->names};
}

TEST(CommandReaderTest, AnswersLineByLineAndEndsWithTheInput) {
  auto run = runReader(
      "{\"cmd\":\"ping\",\"id\":1}\n"
      "\n"
      "   \t \n"
      "  {\"cmd\":\"list-windows\"}\r\n"
      "{\"cmd\":\"a\"}{\"cmd\":\"b\"}\n"
      "{\"cmd\":\n"
      "\"ping\"}\n"
      "{\"id\":5}\n"
      "{\"cmd\":\"last\"}");
  EXPECT_EQ(run.status, 0);
  // Nine input lines give seven replies: the empty and the blank one are passed over. Two objects
  // on one line are one error, an object split over two lines is two, and the line without a cmd
  // is refused without echoing its id. The last command counts although no newline ends it.
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           R"({"done":"ping","id":1,"ok":true})",
                           R"({"done":"list-windows","ok":true})",
                           R"({"error":"malformed command","ok":false})",
                           R"({"error":"malformed command","ok":false})",
                           R"({"error":"malformed command","ok":false})",
                           R"({"error":"malformed command","ok":false})",
                           R"({"done":"last","ok":true})",
                       }));
}

// A command padded with a text field to exactly `size` bytes.
std::string paddedCommand(const std::string& name, std::size_t size) {
  const std::string head = "{\"cmd\":\"" + name + "\",\"pad\":\"", tail = "\"}";
  // The size must cover at least head and tail, or the unsigned subtraction wraps around. For
  // "over" they take 21 and 2 bytes, so a size of 100 leaves room for 77 x's.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(CommandReaderTest, LinesBeyondTheLimitAreMalformedAndDroppedAsTheyCome) {
  // The limit is inclusive and does not count the newline. The closing run of blanks also shows
  // that an overlong line is an error even where a short blank one would be passed over.
  const std::size_t limit = CommandReader::kLongestLine;
  auto run = runReader(paddedCommand("at-limit", limit) + "\n" +                // taken
                       paddedCommand("over", limit + 1) + "\n" +                // refused whole
                       std::string(8 * limit, '{') + "\n" +                     // dropped as it arrives
                       "{\"cmd\":\"after\"}\n" + std::string(2 * limit, ' '));  // cut off by the end
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           R"({"done":"at-limit","ok":true})",
                           R"({"error":"malformed command","ok":false})",
                           R"({"error":"malformed command","ok":false})",
                           R"({"done":"after","ok":true})",
                           R"({"error":"malformed command","ok":false})",
                       }));
}

TEST(CommandReaderTest, WaitsForEachCommandBeforeReadingTheNext) {
  auto run = runReader("{\"cmd\":\"one\"}\n{\"cmd\":\"two\"}\n", 100ms);
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{R"({"done":"one","ok":true})", R"({"done":"two","ok":true})"}));
}

TEST(CommandReaderTest, SlowCommandWedgesTheRecorder) {
  // The command needs 1 s but has 0.2 s, so the reader itself answers with the error, under the
  // command's id, and returns 70.
  auto run = runReader("{\"cmd\":\"stop\",\"id\":9}\n{\"cmd\":\"ping\"}\n", 1000ms, {0.2, 5.0});
  EXPECT_EQ(run.status, 70);
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           R"({"error":"command stop wedged the recorder; restarting","id":9,"ok":false})"}));
  // The ping behind the wedged command must never reach the handler.
  EXPECT_EQ(run.handled, (std::vector<std::string>{"stop"}));
  std::this_thread::sleep_for(1000ms);  // the abandoned command must not answer into the next test
}

// What can be finished is finished before the wedged reply, which a parent may answer by ending the
// process at once.
TEST(CommandReaderTest, AWedgedCommandLetsTheOwnerFinishFirst) {
  auto run = runReader("{\"cmd\":\"cursor\",\"id\":4}\n", 1000ms, {0.2, 5.0},
                       {.inputEnded = nullptr, .wedged = [] {
                          emitEvent("stopped", {{"frames", 3}});
                        }});
  EXPECT_EQ(run.status, 70);
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{
                R"({"event":"stopped","frames":3})",
                R"({"error":"command cursor wedged the recorder; restarting","id":4,"ok":false})"}));
  std::this_thread::sleep_for(1000ms);
}

TEST(CommandReaderTest, SelectGetsTheLongerLimitButOnlyByItsExactName) {
  // The same 500 ms delay is used twice against limits of 0.2 s and 5 s, so the outcome depends on
  // the name alone.
  auto select = runReader("{\"cmd\":\"select\"}\n", 500ms, {0.2, 5.0});
  EXPECT_EQ(select.status, 0);
  EXPECT_EQ(select.lines, (std::vector<std::string>{R"({"done":"select","ok":true})"}));

  auto other = runReader("{\"cmd\":\"Select\"}\n", 500ms, {0.2, 5.0});
  EXPECT_EQ(other.status, 70);
  // The abandoned command replies about 0.3 s after the reader gave up; this wait keeps that reply
  // out of a later test's captured output.
  std::this_thread::sleep_for(500ms);
}

// A parent that closes its end while a command waits for a person is told to the reader's owner at
// once, and once only; the lines it sent before are still read and answered, and the input ends as usual.
// Parents hand the input over as a pipe, or as a socket whose writing side they shut down.
class InputEndTest : public ::testing::TestWithParam<bool> {};

TEST_P(InputEndTest, AnInputWhoseWriterGoesAwayIsToldWhileACommandWaits) {
  const bool socket = GetParam();
  test::CapturedOutput output;
  int fds[2];
  ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds), 0);
  const std::string input = "{\"cmd\":\"select\",\"id\":1}\n{\"cmd\":\"select\",\"id\":2}\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  struct Ended {
    std::mutex lock;
    std::condition_variable told;
    int times = 0;
  };
  auto ended = std::make_shared<Ended>();
  CommandReader reader(fds[0],
                       [ended](const Command& command) {
                         // A selection that waits for its cancel, as the overlay does; a minute at most.
                         std::unique_lock lock(ended->lock);
                         const bool cancelled =
                             ended->told.wait_for(lock, 60s, [&] { return ended->times > 0; });
                         reply(command.id, {{"cancelled", cancelled}});
                       },
                       {20.0, 600.0},
                       {.inputEnded =
                            [ended] {
                              std::lock_guard lock(ended->lock);
                              ++ended->times;
                              ended->told.notify_all();
                            },
                        .wedged = nullptr});
  std::thread parent([&] {
    std::this_thread::sleep_for(200ms);
    // A socket's parent keeps its end open for reading the replies.
    if (socket) {
      ::shutdown(fds[1], SHUT_WR);
    } else {
      ::close(fds[1]);
    }
  });
  EXPECT_EQ(reader.run(), 0);
  parent.join();
  ::close(fds[0]);
  if (socket) ::close(fds[1]);
  EXPECT_EQ(output.outLines(), (std::vector<std::string>{R"({"cancelled":true,"id":1,"ok":true})",
                                                         R"({"cancelled":true,"id":2,"ok":true})"}));
  std::lock_guard lock(ended->lock);
  EXPECT_EQ(ended->times, 1);
}

INSTANTIATE_TEST_SUITE_P(PipeOrSocket, InputEndTest, ::testing::Bool());

}  // namespace
}  // namespace muvra
