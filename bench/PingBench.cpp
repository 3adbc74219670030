// Round trip of "ping" through the real binary over pipes, and start-up to the first reply.
#include <benchmark/benchmark.h>

#include <string>

#include "RecorderProcess.hpp"

namespace {

using muvra::bench::RecorderProcess;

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
