// Cost of one pointer tick on a fake desktop, over the ticks of a ten-minute recording, and of encoding
// that recording's "cursor.json".
#include <benchmark/benchmark.h>

#include <memory>

#include "../tests/support/FakeInputMonitor.hpp"
#include "capture/CursorTracker.hpp"
#include "platform/AccessibilityService.hpp"

namespace muvra {
namespace {

// 36,000 ticks: 60 a second for 600 seconds. Pinning the iterations to it measures whatever grows
// with a recording at its ten-minute length.
constexpr int64_t tenMinutesOfTicks = 60 * 60 * 10;

class Trusted : public platform::AccessibilityService {
 public:
  bool trusted() override { return true; }
};

struct Bench {
  Bench() {
    platform::AccessibilityService::slot().set(std::make_shared<Trusted>());
    input->location = {300, 400};
    // The clock handed over reads `now` through `this`, so run() can move time by hand, and a
    // Bench must stay where it was built.
    tracker = CursorTracker::create(pauses, {input, &loop, [this] { return now; }});
    tracker->start(0, [] { return platform::Rect{100, 200, 1280, 720}; }, 2, {}, {});
  }
  ~Bench() { platform::AccessibilityService::slot().set(nullptr); }

  void run(benchmark::State& state) {
    for (auto _ : state) {
      // Time jumps one interval per tick with no waiting, so the result is the work of a tick
      // alone.
      now += CursorTracker::interval;
      tracker->tick();
    }
    state.SetItemsProcessed(state.iterations());
  }

  std::shared_ptr<test::FakeInputMonitor> input = std::make_shared<test::FakeInputMonitor>();
  platform::MainLoop loop;  // never runs: the benchmark ticks
  PauseClock pauses;
  double now = 0;
  // Declared last, so this reference is dropped first, while the loop whose address the tracker
  // was given still exists.
  std::shared_ptr<CursorTracker> tracker;
};

void BM_TickRealPointer(benchmark::State& state) {
  Bench bench;
  bench.run(state);
}
BENCHMARK(BM_TickRealPointer)->Iterations(tenMinutesOfTicks);

void BM_TickGlide(benchmark::State& state) {
  Bench bench;
  // Asked for once, before the timed loop, so the cost of starting a glide stays out of the
  // figure.
  bench.tracker->glide({900, 300}, CursorTracker::PointerAction::type, 3.0, {100, 200, 1280, 720});
  bench.run(state);
}
BENCHMARK(BM_TickGlide)->Iterations(tenMinutesOfTicks);

// A recording paused a hundred times before: every tick scans the spans.
void BM_TickAfterManyPauses(benchmark::State& state) {
  Bench bench;
  // Pause i runs from i to i + 1, so the hundred spans lie end to end and `now` is 100 when the
  // ticking starts.
  for (int i = 0; i < 100; ++i) {
    bench.pauses.pause(bench.now);
    bench.now += 1;
    bench.pauses.resume(bench.now);
  }
  bench.run(state);
}
BENCHMARK(BM_TickAfterManyPauses)->Iterations(tenMinutesOfTicks);

void BM_EncodeTenMinutes(benchmark::State& state) {
  std::vector<CursorTracker::Sample> samples;
  for (int64_t i = 0; i < tenMinutesOfTicks; ++i)
    samples.push_back({i * 16, 1000 + i % 900, 500 + i % 400, i % 7 == 0, i % 11 == 0});
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = CursorTracker::encode(samples);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // The input is the same on each pass, so the last size times the passes gives the total.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeTenMinutes);

}  // namespace
}  // namespace muvra
