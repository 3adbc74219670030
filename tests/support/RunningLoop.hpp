#pragma once

#include <thread>

#include "platform/loop/MainLoop.hpp"

namespace muvra::test {

// A main loop running on a thread of its own for the life of the object.
class RunningLoop {
 public:
  RunningLoop() : thread_([this] { loop.run(); }) {}
  ~RunningLoop() {
    loop.stop();
    thread_.join();
  }
  RunningLoop(const RunningLoop&) = delete;
  RunningLoop& operator=(const RunningLoop&) = delete;

  platform::MainLoop loop;

 private:
  std::thread thread_;
};

}  // namespace muvra::test
