#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvra::test {

using namespace std::chrono_literals;

// A program that a test keeps running beside it: lines go to its standard input, lines come from its
// standard output, its standard error goes to the test's. It runs in a process group of its own, which
// is killed and reaped on destruction.
class TestClient {
 public:
  // Starts argv[0] (looked up in PATH) with the environment changes (a name without value is unset).
  // Throws std::runtime_error when the program cannot be started.
  explicit TestClient(const std::vector<std::string>& argv,
                      const std::map<std::string, std::optional<std::string>>& env = {});
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  pid_t pid() const { return pid_; }

  // Writes one line to its standard input; false when it no longer reads.
  bool send(std::string_view line);
  void closeInput();

  // The next line of its standard output; nothing when the output ended or the time ran out.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s);

  // The first line, read before or now, that `match` accepts; the lines passed over stay for later
  // reads, in order. Nothing when the output ended or the time ran out.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds timeout = 10s);

  // Waits for the program to end: its exit status (128 + signal when killed), or nothing when the
  // time ran out.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);

  // Kills the process group and reaps the program; nothing happens when it has ended already.
  void kill();

  // Asks the program to end (SIGTERM to its group) and waits for it, killing it when it takes longer
  // than `grace`; its exit status.
  int terminate(std::chrono::milliseconds grace = 5s);

 private:
  bool fillBuffer(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> takeBufferedLine();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::optional<int> status_;
  std::string buffer_;
  std::deque<std::string> passedOver_;
};

// Polls `condition` until it holds or the time runs out; whether it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s,
               std::chrono::milliseconds interval = 20ms);

}  // namespace muvra::test
