#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "host/Command.hpp"

namespace muvra {

// Turns standard input into commands, one line at a time, and watches that each finishes in time. At
// most one command is in flight: the next line is read only once the previous command has answered.
class CommandReader {
 public:
  using Handler = std::function<void(const Command&)>;

  struct Limits {
    double command = 20.0;  // seconds, every command but "select"
    double select = 600.0;
  };

  // The longest line taken as a command. Real commands are a few kilobytes at most (a "start" that
  // excludes a few hundred windows); a longer line is answered "malformed command" and dropped as it
  // arrives, never held whole.
  static constexpr std::size_t kLongestLine = std::size_t{1} << 20;

  // What the reader's owner is told, on the reader's thread.
  struct Hooks {
    // Once, when the writer of the input goes away (a pipe's or a socket's hang-up) while a command is
    // in flight: a command that waits for a person, such as "select", then has nobody left to answer
    // to. The lines already sent are still read afterwards.
    std::function<void()> inputEnded;
    // When a command outlived its limit, before its wedged reply: a parent that restarts the process
    // on that reply must find everything that can be finished already finished.
    std::function<void()> wedged;
  };

  CommandReader(int inputFd, Handler handler, Limits limits, Hooks hooks = {});

  // Reads until the input ends (returns 0) or a command outlives its limit (writes the wedged reply
  // and returns 70). A wedged command's thread is left running.
  int run();

 private:
  struct Flight;
  // Whether the command finished within `limit` seconds; meanwhile watches the input's writer.
  bool await(Flight& flight, double limit);

  struct Line {
    std::string text;
    bool tooLong = false;  // its bytes beyond the limit were dropped, and so was `text`
  };

  // The next line without its line feed, or nothing at the end of the input. Each byte is scanned once.
  std::optional<Line> readLine();

  int inputFd_;
  Handler handler_;
  Limits limits_;
  Hooks hooks_;
  bool hungUp_ = false;  // the input's writer went away
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line starts in buffer_
  std::size_t scanned_ = 0;  // buffer_ holds no line feed between start_ and here
  bool dropping_ = false;    // inside a line over the limit
  bool ended_ = false;
};

}  // namespace muvra
