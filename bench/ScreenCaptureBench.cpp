// Grabs per second of a 1920x1080 monitor through MIT-SHM, at its own size and scaled down, on the X
// display of $DISPLAY (the test desktop's second monitor: scripts/test-desktop run ...).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/HostClock.hpp"
#include "platform/x11/Monitors.hpp"
#include "platform/x11/ScreenGrabber.hpp"

namespace {

using namespace muvra::platform;

// The display id of a 1920x1080 monitor; nothing without a display or such a monitor.
std::optional<uint32_t> fullHdMonitor(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError(
        "DISPLAY is not set: the benchmark needs an X display (scripts/test-desktop run ...)");
    return std::nullopt;
  }
  x11::XDisplay display;
  x11::Monitors monitors(display);
  for (const auto& monitor : monitors.list()) {
    if (monitor.root.width == 1920 && monitor.root.height == 1080) return monitor.id;
  }
  state.SkipWithError("The display has no 1920x1080 monitor");
  return std::nullopt;
}

void grabMonitor(benchmark::State& state, int width, int height) {
  auto id = fullHdMonitor(state);
  if (!id) return;
  CaptureFilter filter;
  filter.displayId = *id;
  StreamConfiguration configuration;
  configuration.width = width;
  configuration.height = height;
  x11::ScreenGrabber grabber("", filter, configuration);
  for (auto _ : state) {
    auto frame = grabber.grab(hostTimeNs());
    if (!frame) {
      state.SkipWithError("A grab failed");
      return;
    }
    benchmark::DoNotOptimize(frame->pixels);
  }
  state.counters["grabs/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GrabFullHdMonitor(benchmark::State& state) { grabMonitor(state, 1920, 1080); }
void BM_GrabFullHdMonitorScaledTo720p(benchmark::State& state) { grabMonitor(state, 1280, 720); }

}  // namespace

BENCHMARK(BM_GrabFullHdMonitor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrabFullHdMonitorScaledTo720p)->Unit(benchmark::kMillisecond)->UseRealTime();
