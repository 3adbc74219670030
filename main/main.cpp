#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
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

void* readCommands(void* argument) {
  auto* context = static_cast<ReaderContext*>(argument);
  muvra::CommandReader reader(
      STDIN_FILENO, [queue = context->queue.get()](const muvra::Command& command) { queue->handle(command); },
      muvra::CommandReader::Limits{});
  // Every writer writes straight to the descriptor, so nothing is left to flush.
  ::_exit(reader.run());
}

}  // namespace

int main(int argc, char** argv) {
  // A parent that closed its end must turn writes into errors, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> arguments(argv, argv + argc);
  // Leave at once: job threads that outlive their purpose must not meet static destructors.
  if (muvra::OneShot::accepts(arguments)) ::_exit(muvra::OneShot::run(arguments));

  // The recorder is the first of the process's objects and lives as long as the process.
  static ReaderContext context{
      std::make_unique<muvra::CommandQueue>(nullptr, std::make_shared<muvra::ScreenRecorder>())};

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 1 << 20);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t reader;
  if (pthread_create(&reader, &attributes, readCommands, &context) != 0) {
    muvra::log("cannot start the command reader");
    return 1;
  }
  pthread_attr_destroy(&attributes);

  muvra::platform::MainLoop::main().run();
  return 0;
}
