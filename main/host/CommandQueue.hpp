#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "host/Command.hpp"

namespace muvra {

class ScreenRecorder;

// Carries out one decoded command and writes its one reply. Keeps no state; the reader makes sure only
// one command runs at a time.
class CommandQueue {
 public:
  using ExitProcess = std::function<void(int status)>;

  // `exitProcess` ends the process after "quit"; tests pass their own. `recorder` is the process's one
  // recorder, which the recording commands drive; without one the queue makes its own.
  explicit CommandQueue(ExitProcess exitProcess = nullptr,
                        std::shared_ptr<ScreenRecorder> recorder = nullptr);

  void handle(const Command& command);

  // Before the process ends ("quit", the end of the input, a signal to end): stops a recording in
  // progress, so that its files are finished and its "stopped" event written, waiting at most `limit`
  // (files cut short beyond that still play up to their last fragment). Any thread.
  void finishRecording(std::chrono::duration<double> limit = exitLimit);

  // How long the process waits for a recording to finish before it ends.
  static constexpr std::chrono::seconds exitLimit{8};

  // The parent has gone (its end of the input closed): a selection that is up ends at once as
  // cancelled, and so does every one asked for later, since nobody is left to pick. Any thread.
  void inputEnded() { parentGone_.request_stop(); }

 private:
  Payload permission(const Command& command);
  Payload start(const Command& command);
  Payload cursor(const Command& command);

  ExitProcess exitProcess_;
  std::shared_ptr<ScreenRecorder> recorder_;
  std::stop_source parentGone_;
};

}  // namespace muvra
