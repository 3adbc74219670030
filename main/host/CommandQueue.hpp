#pragma once

#include <functional>

#include "host/Command.hpp"

namespace muvra {

// Carries out one decoded command and writes its one reply. Keeps no state; the reader makes sure only
// one command runs at a time.
class CommandQueue {
 public:
  using ExitProcess = std::function<void(int status)>;

  // `exitProcess` ends the process after "quit"; tests pass their own.
  explicit CommandQueue(ExitProcess exitProcess = nullptr);

  void handle(const Command& command);

 private:
  Payload permission(const Command& command);

  ExitProcess exitProcess_;
};

}  // namespace muvra
