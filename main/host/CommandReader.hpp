#pragma once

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

  CommandReader(int inputFd, Handler handler, Limits limits);

  // Reads until the input ends (returns 0) or a command outlives its limit (writes the wedged reply
  // and returns 70). A wedged command's thread is left running.
  int run();

 private:
  std::optional<std::string> readLine();

  int inputFd_;
  Handler handler_;
  Limits limits_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace muvra
