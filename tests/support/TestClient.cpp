/*
 * Keeps a child program running and talks to it by lines, over a socket for its input and a pipe
 * for its output. Output bytes gather in buffer_, are cut into lines there, and lines that
 * waitForLine skipped move to passedOver_, which later reads empty first. The exit status is
 * stored once the program has been reaped, and from then on its process number is no longer
 * signalled or waited for. No lock guards this state, so calls on one object from several threads
 * need their own ordering.
 */
#include "support/TestClient.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/Process.hpp"

namespace muvra::test {

namespace {

// A program that exits with 3 gives 3; one ended by SIGKILL (9) gives 128 + 9 = 137, as a shell
// reports it.
int statusOf(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

}  // namespace

TestClient::TestClient(const std::vector<std::string>& argv,
                       const std::map<std::string, std::optional<std::string>>& env) {
  if (argv.empty()) throw std::runtime_error("TestClient needs a program");
  int input[2];
  int output[2];
  // A socket rather than a pipe for the input, so that writing to a program that quit gives an error
  // (MSG_NOSIGNAL) instead of SIGPIPE.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
    throw std::runtime_error("socketpair failed");
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    throw std::runtime_error("pipe failed");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, and so does a blocked one. Resetting both lets
  // the program react to SIGTERM, which terminate() relies on, whatever the test process has set
  // for itself.
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 means a new group numbered like the child's pid, which is why kill() and terminate()
  // can signal -pid_ and reach the program's own children too.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = environmentWith(env);
  auto argumentPointers = pointers(arguments);
  auto environmentPointers = pointers(environment);
  int error = ::posix_spawnp(&pid_, argv[0].c_str(), &actions, &attributes, argumentPointers.data(),
                             environmentPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(input[1]);
  ::close(output[1]);
  input_ = input[0];
  output_ = output[0];
  // The destructor does not run when the constructor throws, so the two ends kept by the parent
  // are closed here.
  if (error != 0) {
    ::close(input_);
    ::close(output_);
    throw std::runtime_error("Cannot start " + argv[0] + ": " + std::strerror(error));
  }
}

TestClient::~TestClient() {
  kill();
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
}

bool TestClient::send(std::string_view line) {
  if (input_ < 0) return false;
  std::string text(line);
  text += '\n';
  std::string_view left = text;
  // A stream socket may take only part of the text, so the rest is sent in further rounds. The
  // call blocks while the program leaves its input unread and the socket is full.
  while (!left.empty()) {
    ssize_t written = ::send(input_, left.data(), left.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    left.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

void TestClient::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

// Cuts at the first newline and drops it: "ab\ncd" gives "ab" and leaves "cd" until its newline
// arrives. A blank line comes back as an empty string, distinct from nothing.
std::optional<std::string> TestClient::takeBufferedLine() {
  auto end = buffer_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  return line;
}

// Makes one successful read at most, so true means new bytes, not a whole line; callers loop with
// the same deadline.
bool TestClient::fillBuffer(std::chrono::steady_clock::time_point deadline) {
  if (output_ < 0) return false;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Zero is let through: with a timeout of 0, poll still picks up output that is already
    // waiting.
    if (left.count() < 0) return false;
    pollfd fd{output_, POLLIN, 0};
    int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    ssize_t count = ::read(output_, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      ::close(output_);
      // Later calls then fail at once instead of polling a finished pipe; whole lines already in
      // buffer_ can still be read.
      output_ = -1;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(count));
    return true;
  }
}

std::optional<std::string> TestClient::readLine(std::chrono::milliseconds timeout) {
  // Passed-over lines are older than anything in buffer_, so they go first to keep the output's
  // order.
  if (!passedOver_.empty()) {
    std::string line = std::move(passedOver_.front());
    passedOver_.pop_front();
    return line;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto line = takeBufferedLine()) return line;
    if (!fillBuffer(deadline)) return std::nullopt;
  }
}

std::optional<std::string> TestClient::waitForLine(const std::function<bool(const std::string&)>& match,
                                                   std::chrono::milliseconds timeout) {
  for (auto line = passedOver_.begin(); line != passedOver_.end(); ++line) {
    if (match(*line)) {
      std::string found = std::move(*line);
      passedOver_.erase(line);
      return found;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Empties the buffer before reading more. With A, B, C buffered and C wanted, A and B move to
    // passedOver_, C is returned, and the next two readLine calls give A and B.
    while (auto line = takeBufferedLine()) {
      if (match(*line)) return line;
      passedOver_.push_back(std::move(*line));
    }
    if (!fillBuffer(deadline)) return std::nullopt;
  }
}

std::optional<int> TestClient::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int waitStatus = 0;
    // WNOHANG keeps the deadline in force. The check comes before the time test, so a timeout of 0
    // still notices a program that has ended.
    pid_t done = ::waitpid(pid_, &waitStatus, WNOHANG);
    if (done == pid_) {
      status_ = statusOf(waitStatus);
      return status_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void TestClient::kill() {
  // Once the program is reaped the system may give its number to another process, so a known
  // status must stop the signal.
  if (status_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int waitStatus = 0;
  while (::waitpid(pid_, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  status_ = statusOf(waitStatus);
}

int TestClient::terminate(std::chrono::milliseconds grace) {
  if (!status_ && pid_ > 0) ::kill(-pid_, SIGTERM);
  if (auto status = wait(grace)) return *status;
  // Sets status_, which makes the dereference below valid.
  kill();
  return *status_;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the clock, so the condition is evaluated at least once, and once more after
    // the last sleep. The call can therefore outlast the timeout by about one interval plus the
    // time the condition takes.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace muvra::test
