// Round trip of "ping" through the real binary over pipes, and start-up to the first reply.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace {

class RecorderProcess {
 public:
  RecorderProcess() {
    int in[2], out[2];
    if (::pipe(in) || ::pipe(out)) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(MUVRA_BINARY, MUVRA_BINARY, nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~RecorderProcess() {
    ::close(toChild_);
    ::close(fromChild_);
    int status;
    ::waitpid(pid_, &status, 0);
  }

  std::string roundTrip(const std::string& line) {
    if (::write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("write failed");
    std::string reply;
    char c;
    while (::read(fromChild_, &c, 1) == 1 && c != '\n') reply.push_back(c);
    return reply;
  }

 private:
  pid_t pid_;
  int toChild_;
  int fromChild_;
};

void PingRoundTrip(benchmark::State& state) {
  RecorderProcess recorder;
  for (auto _ : state) benchmark::DoNotOptimize(recorder.roundTrip("{\"cmd\":\"ping\",\"id\":1}\n"));
}
BENCHMARK(PingRoundTrip)->Unit(benchmark::kMicrosecond);

void StartUpToFirstReply(benchmark::State& state) {
  for (auto _ : state) {
    RecorderProcess recorder;
    benchmark::DoNotOptimize(recorder.roundTrip("{\"cmd\":\"ping\"}\n"));
  }
}
BENCHMARK(StartUpToFirstReply)->Unit(benchmark::kMillisecond);

}  // namespace
