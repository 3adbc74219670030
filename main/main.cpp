#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Output.hpp"
#include "capture/ScreenRecorder.hpp"
#include "host/CommandQueue.hpp"
#include "host/CommandReader.hpp"
#include "host/OneShot.hpp"
#include "platform/loop/MainLoop.hpp"

namespace {

struct ReaderContext {
  std::unique_ptr<muvra::CommandQueue> queue;
};

// The requests to end that a recording is finished for before the process goes.
sigset_t endSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

void* readCommands(void* argument) {
  auto* context = static_cast<ReaderContext*>(argument);
  auto* queue = context->queue.get();
  muvra::CommandReader::Hooks hooks;
  // A parent that went away while a selection is up takes the overlay with it; the rest of its input
  // is then read to its end as usual.
  hooks.inputEnded = [queue] { queue->inputEnded(); };
  // A wedged command never costs the recording: it is finished before the reply that ends the process.
  hooks.wedged = [queue] { queue->finishRecording(); };
  muvra::CommandReader reader(
      STDIN_FILENO, [queue](const muvra::Command& command) { queue->handle(command); },
      muvra::CommandReader::Limits{}, std::move(hooks));
  const int status = reader.run();
  // At the end of the input a recording is finished first.
  if (status == 0) context->queue->finishRecording();
  // Every writer writes straight to the descriptor, so nothing is left to flush.
  ::_exit(status);
}

void* watchSignals(void* argument) {
  auto* context = static_cast<ReaderContext*>(argument);
  const sigset_t set = endSignals();
  int signal = 0;
  if (sigwait(&set, &signal) != 0) return nullptr;
  context->queue->finishRecording();
  // Then the process ends as the signal ends it.
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

bool startThread(void* (*body)(void*), void* argument, size_t stackSize) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stackSize);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attributes, body, argument) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace

int main(int argc, char** argv) {
  // A parent that closed its end must turn writes into errors, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> arguments(argv, argv + argc);
  // Leave at once: job threads that outlive their purpose must not meet static destructors.
  if (muvra::OneShot::accepts(arguments)) ::_exit(muvra::OneShot::run(arguments));

  // The requests to end go to one thread, which every other thread leaves them to: it finishes a
  // recording in progress before the process ends.
  const sigset_t ends = endSignals();
  pthread_sigmask(SIG_BLOCK, &ends, nullptr);

  // The recorder is the first of the process's objects and lives as long as the process.
  static ReaderContext context{
      std::make_unique<muvra::CommandQueue>(nullptr, std::make_shared<muvra::ScreenRecorder>())};

  if (!startThread(watchSignals, &context, 1 << 18) || !startThread(readCommands, &context, 1 << 20)) {
    muvra::log("cannot start the command reader");
    return 1;
  }

  muvra::platform::MainLoop::main().run();
  return 0;
}
