/*
 * Turns the server's RandR monitors into a list whose first entry sets the origin of Quartz space.
 * queryMonitors copies what the server reports and returns an empty list when it cannot; the
 * display constructor then puts wholeScreen in its place. Both constructors end in arrange, which
 * orders the list and fills in the frames. The conversions subtract or add the first monitor's
 * origin, so they need a non-empty list.
 */
#include "platform/x11/Monitors.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "platform/x11/XErrorTrap.hpp"

namespace muvra::platform::x11 {

uint32_t displayId(const XRRMonitorInfo& monitor) {
  if (monitor.noutput > 0 && monitor.outputs) return static_cast<uint32_t>(monitor.outputs[0]);
  return static_cast<uint32_t>(monitor.name);
}

namespace {

struct FreeMonitors {
  void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};

std::string atomName(Display* display, Atom atom) {
  char* name = XGetAtomName(display, atom);
  if (!name) return {};
  std::string result(name);
  XFree(name);
  return result;
}

bool hasMonitors(Display* display) {
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &eventBase, &errorBase)) return false;
  if (!XRRQueryVersion(display, &major, &minor)) return false;
  // XRRGetMonitors came with RandR 1.5, so 1.4 is refused while 1.5 and 2.0 pass.
  return major > 1 || (major == 1 && minor >= 5);
}

std::vector<Monitor> queryMonitors(XDisplay& display) {
  std::vector<Monitor> result;
  if (!hasMonitors(display.get())) return result;
  XErrorTrap trap(display.get());
  int count = 0;
  // The outputs that displayId reads belong to this allocation, so ids are taken before it is
  // freed.
  std::unique_ptr<XRRMonitorInfo, FreeMonitors> monitors(
      XRRGetMonitors(display.get(), display.root(), True, &count));
  if (!monitors || trap.failed()) return result;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& info = monitors.get()[i];
    Monitor monitor;
    monitor.id = displayId(info);
    monitor.name = atomName(display.get(), info.name);
    monitor.primary = info.primary;
    monitor.root = Rect{double(info.x), double(info.y), double(info.width), double(info.height)};
    monitor.widthMm = info.mwidth;
    monitor.heightMm = info.mheight;
    result.push_back(std::move(monitor));
  }
  return result;
}

Monitor wholeScreen(XDisplay& display) {
  // Follows the id rule of a monitor without outputs, named "default".
  XRRMonitorInfo info{};
  // noutput stays 0 here, so displayId falls through to this atom.
  info.name = display.atom("default");
  Display* d = display.get();
  int screen = DefaultScreen(d);
  Monitor monitor;
  monitor.id = displayId(info);
  monitor.name = "default";
  monitor.primary = true;
  monitor.root = Rect{0, 0, double(DisplayWidth(d, screen)), double(DisplayHeight(d, screen))};
  monitor.widthMm = DisplayWidthMM(d, screen);
  monitor.heightMm = DisplayHeightMM(d, screen);
  return monitor;
}

}  // namespace

Monitors::Monitors(XDisplay& display) : list_(queryMonitors(display)) {
  // Checked before the empty list: a lost connection can leave the list empty too, and wholeScreen
  // would then query a dead display.
  if (display.broken()) throw std::runtime_error("Lost the connection to the X display " + display.name());
  if (list_.empty()) list_.push_back(wholeScreen(display));
  arrange();
}

Monitors::Monitors(std::vector<Monitor> list) : list_(std::move(list)) {
  if (list_.empty()) throw std::invalid_argument("Monitors need at least one monitor");
  arrange();
}

void Monitors::arrange() {
  // The primary monitor leads; without one the server's first monitor takes its place.
  auto primary = std::find_if(list_.begin(), list_.end(), [](const Monitor& m) { return m.primary; });
  if (primary == list_.end()) primary = list_.begin();
  // Moves only the primary and keeps the order of the rest: A, B, C with C primary becomes C, A,
  // B.
  std::rotate(list_.begin(), primary, primary + 1);
  // Leaves exactly one monitor marked, even when the list came with several or none.
  for (auto& monitor : list_) monitor.primary = false;
  list_.front().primary = true;
  // Must follow the rotation, since toQuartz reads the origin from the front entry. With the
  // primary at x 1920, a monitor at root x 0 gets frame x -1920.
  for (auto& monitor : list_) monitor.frame = toQuartz(monitor.root);
}

const Monitor* Monitors::find(uint32_t id) const {
  auto found = std::find_if(list_.begin(), list_.end(), [id](const Monitor& m) { return m.id == id; });
  return found == list_.end() ? nullptr : &*found;
}

Point Monitors::toQuartz(Point root) const { return Point{root.x - origin().x, root.y - origin().y}; }

Rect Monitors::toQuartz(const Rect& root) const {
  return Rect{root.x - origin().x, root.y - origin().y, root.width, root.height};
}

Point Monitors::toRoot(Point quartz) const { return Point{quartz.x + origin().x, quartz.y + origin().y}; }

Rect Monitors::toRoot(const Rect& quartz) const {
  return Rect{quartz.x + origin().x, quartz.y + origin().y, quartz.width, quartz.height};
}

}  // namespace muvra::platform::x11
