/*
 * Splits the input into lines, decodes each one and runs it on a thread of its own while the
 * calling thread waits with a time limit. readLine works on one buffer marked by two offsets and
 * reads more bytes only when the buffer holds no complete line. run itself answers the lines it
 * cannot decode; a decoded command is left to the handler unless its limit passes first.
 */
#include "host/CommandReader.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/Output.hpp"
#include "base/Utf8.hpp"

namespace muvra {

CommandReader::CommandReader(int inputFd, Handler handler, Limits limits)
    : inputFd_(inputFd), handler_(std::move(handler)), limits_(limits) {}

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
  // Shared between run and the command's thread, because after a timeout run returns while the
  // thread may still set it.
  struct Flight {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };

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
    // The thread can outlive this pass of the loop, so it takes copies of the command and the
    // handler.
    std::thread([flight, command, handler = handler_] {
      handler(command);
      std::lock_guard lock(flight->mutex);
      flight->finished = true;
      flight->done.notify_all();
    }).detach();

    double limit = command.cmd == "select" ? limits_.select : limits_.command;
    std::unique_lock lock(flight->mutex);
    bool finished =
        flight->done.wait_for(lock, std::chrono::duration<double>(limit), [&] { return flight->finished; });
    if (!finished) {
      replyError(command.id, "command " + command.cmd + " wedged the recorder; restarting");
      return 70;
    }
  }
  return 0;
}

}  // namespace muvra
