// The selection overlay's costs:
//   AreaDragRedraw          one step of dragging an area over a 2560x1440 monitor: the drag and the whole
//                           panel painted into memory (no display server needed);
//   AreaDragRedrawOnScreen  the same step with the picture put on an X11 panel and the server done with it;
//   SelectUntilShown        from writing "select" to the binary until the overlay shows on every monitor
//                           (manual time), with the time until its fade-in is over as a counter.
// The last two need the test desktop: scripts/test-desktop run build/bench/OverlayBench
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "RecorderProcess.hpp"
#include "overlay/OverlayWindow.hpp"
#include "overlay/SelectionView.hpp"
#include "platform/draw/Painter.hpp"
#include "platform/loop/MainLoop.hpp"
#include "platform/x11/X11OverlayDesktop.hpp"

namespace {

using namespace muvra;
using platform::Point;
using platform::Rect;

const OverlayScreen monitor{1, {0, 0, 2560, 1440}, {0, 0, 2560, 1440}, 1, {0, 0, 2560, 1440}};

// A desktop whose panels show nothing: the painting is done by the benchmark itself.
class QuietDesktop : public platform::OverlayDesktop {
  class Panel : public platform::OverlayPanel {
    void orderFront() override {}
    void orderOut() override {}
    void setAlpha(double) override {}
    void setNeedsDisplay() override {}
    void displayNow() override {}
    void setCursor(platform::PanelCursor) override {}
    Point mouseLocation() override { return {1280, 720}; }
  };

 public:
  void start(platform::MainLoop&, Handlers) override {}
  void stop() override {}
  std::vector<platform::OverlayScreenInfo> screens() override { return {}; }
  Point mouseLocation() override { return {1280, 720}; }
  std::unique_ptr<platform::OverlayPanel> openPanel(const Rect&, const std::string&,
                                                    platform::PanelClient&) override {
    return std::make_unique<Panel>();
  }
  std::optional<platform::Image> windowIcon(uint32_t) override { return std::nullopt; }
};

// An area being drawn with its grid shown, the confirm bar hidden, as while the button is held.
std::shared_ptr<SelectionView> draggingView(const std::shared_ptr<OverlayContext>& context) {
  auto view = std::make_shared<SelectionView>(
      context, monitor, "area", "Record", std::vector<WindowList::Entry>{}, [](auto) {}, [](auto) {});
  view->mouseDown({400, 300}, 1);
  view->mouseDragged({1900, 1100});
  context->now = [] { return 1e9; };  // the grid fade is over
  view->step();
  return view;
}

Point dragPoint(int64_t i) { return {1600.0 + double(i % 200), 1000.0 + double(i % 80)}; }

void AreaDragRedraw(benchmark::State& state) {
  platform::MainLoop loop;
  QuietDesktop desktop;
  auto context = std::make_shared<OverlayContext>(
      loop, [] { return 0.0; }, &desktop);
  auto view = draggingView(context);
  OverlayWindow window(context, monitor, view);
  std::vector<uint32_t> pixels(2560 * 1440);
  int64_t i = 0;
  for (auto _ : state) {
    view->mouseDragged(dragPoint(i++));
    platform::draw::Painter painter(reinterpret_cast<uint8_t*>(pixels.data()), 2560, 1440, 2560 * 4);
    painter.clear();
    window.drawPanel(painter);
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(AreaDragRedraw)->Unit(benchmark::kMillisecond);

void AreaDragRedrawOnScreen(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("no DISPLAY: run it on the test desktop");
    return;
  }
  platform::MainLoop loop;
  std::thread thread([&] { loop.run(); });
  auto desktop = std::make_unique<platform::x11::X11OverlayDesktop>();
  std::shared_ptr<OverlayContext> context;
  std::shared_ptr<SelectionView> view;
  std::unique_ptr<OverlayWindow> window;
  loop.invoke([&] {
    desktop->start(loop, {});
    context = std::make_shared<OverlayContext>(
        loop, [] { return 0.0; }, desktop.get());
    view = draggingView(context);
    window = std::make_unique<OverlayWindow>(context, monitor, view);
    window->orderFrontRegardless();
  });
  // Mapped and painted once before the timing starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int64_t i = 0;
  for (auto _ : state) {
    loop.invoke([&] {
      view->mouseDragged(dragPoint(i++));
      window->displayNow();
    });
  }
  loop.invoke([&] {
    window.reset();
    view.reset();
    desktop.reset();
  });
  loop.stop();
  thread.join();
}
BENCHMARK(AreaDragRedrawOnScreen)->Unit(benchmark::kMillisecond)->UseRealTime();

// One pixel of the screen, as an outside client reads it.
unsigned long pixelAt(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0;
  unsigned long value = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return value;
}

void SelectUntilShown(benchmark::State& state) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    state.SkipWithError("no display: run it on the test desktop");
    return;
  }
  // A point on each of the test desktop's monitors, and what they show without the overlay.
  const std::pair<int, int> points[] = {{1200, 700}, {3500, 500}};
  XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, 1200, 700);
  XSync(display, False);
  unsigned long before[2] = {pixelAt(display, 1200, 700), pixelAt(display, 3500, 500)};
  bench::RecorderProcess recorder;
  double fadedTotal = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto start = Clock::now();
    recorder.send("{\"cmd\":\"select\",\"select\":{\"mode\":\"display\"}}\n");
    auto changedOn = [&](int which) {
      return pixelAt(display, points[which].first, points[which].second) != before[which];
    };
    while (!(changedOn(0) && changedOn(1))) std::this_thread::sleep_for(std::chrono::microseconds(500));
    auto shown = Clock::now();
    unsigned long last[2] = {0, 0};
    // Faded in once neither point changes for 50 ms.
    auto steady = Clock::now();
    while (Clock::now() - steady < std::chrono::milliseconds(50)) {
      unsigned long now[2] = {pixelAt(display, 1200, 700), pixelAt(display, 3500, 500)};
      if (now[0] != last[0] || now[1] != last[1]) steady = Clock::now();
      last[0] = now[0];
      last[1] = now[1];
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fadedTotal += std::chrono::duration<double>(steady - start).count();
    state.SetIterationTime(std::chrono::duration<double>(shown - start).count());
    KeyCode escape = XKeysymToKeycode(display, XK_Escape);
    XTestFakeKeyEvent(display, escape, True, CurrentTime);
    XTestFakeKeyEvent(display, escape, False, CurrentTime);
    XSync(display, False);
    recorder.readLine();
    // The panels are gone before the answer; let the compositor show the desktop again.
    while (pixelAt(display, 1200, 700) != before[0])
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state.counters["faded_in_ms"] = benchmark::Counter(fadedTotal * 1000, benchmark::Counter::kAvgIterations);
  XCloseDisplay(display);
}
BENCHMARK(SelectUntilShown)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
