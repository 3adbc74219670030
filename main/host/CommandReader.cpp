#include "host/CommandReader.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/Output.hpp"
#include "base/Utf8.hpp"
#include "platform/FileDescriptor.hpp"

namespace muvra {

// One command on its thread. The thread owns it too, so a command that outlives the reader finds
// everything it signals still there.
struct CommandReader::Flight {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  // Readable once the command finished, so that one poll() waits for it and for the input alike.
  platform::FileDescriptor wake{::eventfd(0, EFD_CLOEXEC)};

  void finish() {
    {
      std::lock_guard lock(mutex);
      finished = true;
      done.notify_all();
    }
    if (wake.valid()) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(wake.get(), &one, sizeof one);
    }
  }
};

CommandReader::CommandReader(int inputFd, Handler handler, Limits limits, Hooks hooks)
    : inputFd_(inputFd), handler_(std::move(handler)), limits_(limits), hooks_(std::move(hooks)) {}

bool CommandReader::await(Flight& flight, double limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  for (;;) {
    {
      std::unique_lock lock(flight.mutex);
      if (flight.finished) return true;
      // Without the wake there is nothing to poll: the command alone is waited for.
      if (!flight.wake.valid() || hungUp_)
        return flight.done.wait_until(lock, deadline, [&] { return flight.finished; });
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // Of the input only its end is asked for: a pipe's hang-up is reported all the same, a socket's
    // shut-down end as POLLRDHUP, while lines that arrive stay where they are until the command is done.
    pollfd watched[2] = {{flight.wake.get(), POLLIN, 0}, {inputFd_, POLLRDHUP, 0}};
    const int ready = ::poll(watched, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno != EINTR) {
      hungUp_ = true;  // the input cannot be watched; it is read as usual afterwards
      continue;
    }
    if (watched[1].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) {
      hungUp_ = true;
      if (hooks_.inputEnded) hooks_.inputEnded();
    }
  }
}

std::optional<CommandReader::Line> CommandReader::readLine() {
  for (;;) {
    const std::size_t newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos) {
      Line line;
      // A line is too long when earlier bytes of it were already dropped, or when its line feed
      // came in the same read that took it over the limit.
      line.tooLong = std::exchange(dropping_, false) || newline - start_ > kLongestLine;
      if (!line.tooLong) line.text = buffer_.substr(start_, newline - start_);
      start_ = scanned_ = newline + 1;
      return line;
    }
    scanned_ = buffer_.size();
    if (scanned_ - start_ > kLongestLine) {
      dropping_ = true;
      start_ = scanned_;
    }
    if (ended_) {
      // A last line without a line feed is still handed out; the input ends only when nothing is
      // left over.
      if (start_ == buffer_.size() && !dropping_) return std::nullopt;
      Line line;
      line.tooLong = std::exchange(dropping_, false);
      if (!line.tooLong) line.text = buffer_.substr(start_);
      start_ = scanned_ = buffer_.size();
      return line;
    }
    // Lines already handed out go before more input comes in.
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    char chunk[65536];
    const ssize_t n = ::read(inputFd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

int CommandReader::run() {
  while (auto raw = readLine()) {
    if (raw->tooLong) {
      replyError(std::nullopt, "malformed command");
      continue;
    }
    std::string text = makeValidUtf8(raw->text);
    std::string_view line = trimWhitespace(text);
    if (line.empty()) continue;

    Command command;
    try {
      command = Command::decode(line);
    } catch (const std::exception&) {
      replyError(std::nullopt, "malformed command");
      continue;
    }

    auto flight = std::make_shared<Flight>();
    std::thread([flight, command, handler = handler_] {
      handler(command);
      flight->finish();
    }).detach();

    double limit = command.cmd == "select" ? limits_.select : limits_.command;
    if (!await(*flight, limit)) {
      if (hooks_.wedged) hooks_.wedged();
      replyError(command.id, "command " + command.cmd + " wedged the recorder; restarting");
      return 70;
    }
  }
  return 0;
}

}  // namespace muvra
