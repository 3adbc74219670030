#include "host/CommandReader.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/Output.hpp"
#include "base/Utf8.hpp"

namespace muvra {

CommandReader::CommandReader(int inputFd, Handler handler, Limits limits)
    : inputFd_(inputFd), handler_(std::move(handler)), limits_(limits) {}

std::optional<std::string> CommandReader::readLine() {
  for (;;) {
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    if (ended_) {
      if (buffer_.empty()) return std::nullopt;
      return std::exchange(buffer_, {});
    }
    char chunk[4096];
    ssize_t n = ::read(inputFd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

int CommandReader::run() {
  struct Flight {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };

  while (auto raw = readLine()) {
    std::string text = makeValidUtf8(*raw);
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
