#include "platform/x11/X11InputMonitor.hpp"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>

#include <array>
#include <atomic>
#include <bitset>
#include <stdexcept>
#include <vector>

#include "base/Output.hpp"
#include "platform/loop/MainLoop.hpp"
#include "platform/x11/Monitors.hpp"
#include "platform/x11/WindowTree.hpp"
#include "platform/x11/XErrorTrap.hpp"

namespace muvra::platform {

ServiceSlot<InputMonitor>& InputMonitor::slot() {
  static ServiceSlot<InputMonitor> slot([] { return std::make_shared<x11::X11InputMonitor>(); });
  return slot;
}

namespace x11 {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto reconnectDelay = std::chrono::seconds(1);

struct FreeModifierMap {
  void operator()(XModifierKeymap* map) const { XFreeModifiermap(map); }
};

// The payload of one generic event, released when done.
class EventData {
 public:
  EventData(Display* display, XGenericEventCookie& cookie)
      : display_(display), cookie_(cookie), held_(XGetEventData(display, &cookie)) {}
  ~EventData() {
    if (held_) XFreeEventData(display_, &cookie_);
  }
  EventData(const EventData&) = delete;
  EventData& operator=(const EventData&) = delete;

  explicit operator bool() const { return held_; }
  const XIRawEvent& raw() const { return *static_cast<const XIRawEvent*>(cookie_.data); }

 private:
  Display* display_;
  XGenericEventCookie& cookie_;
  bool held_;
};

uint64_t flagOfModifier(int index) {
  switch (index) {
    case ShiftMapIndex:
      return InputEvent::shiftFlag;
    case ControlMapIndex:
      return InputEvent::controlFlag;
    case Mod1MapIndex:
      return InputEvent::optionFlag;
    case Mod4MapIndex:
      return InputEvent::commandFlag;
    default:
      return 0;
  }
}

// One global monitor: a connection that selects raw input on the root window, read on a main loop.
class XInputWatch : public InputMonitor::Monitor {
 public:
  XInputWatch(const std::string& displayName, InputEventMask mask, MainLoop& loop,
              InputMonitor::Handler handler)
      : state_(std::make_shared<State>(displayName, mask, loop, std::move(handler))) {
    std::shared_ptr<State> state = state_;
    std::lock_guard lock(state->mutex);
    state->watch = loop.watchReadable(ConnectionNumber(state->display->get()), [state] { state->drain(); });
    // Setting up read some events into Xlib's queue already, where no poll sees them.
    loop.post([state] { state->drain(); });
  }

  ~XInputWatch() override {
    {
      // Waits for a drain in progress on the loop, so that no handler runs after this returns; a
      // handler that removes its own monitor holds the lock already.
      std::lock_guard lock(state_->mutex);
      state_->active = false;
      state_->loop.unwatch(state_->watch);
    }
  }

 private:
  struct State {
    State(const std::string& displayName, InputEventMask eventMask, MainLoop& mainLoop,
          InputMonitor::Handler call)
        : display(std::make_unique<XDisplay>(displayName)),
          mask(eventMask),
          loop(mainLoop),
          handler(std::move(call)) {
      Display* d = display->get();
      int event = 0;
      int error = 0;
      if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error))
        throw std::runtime_error("the X server " + display->name() + " has no input extension");
      int major = 2;
      int minor = 2;
      if (XIQueryVersion(d, &major, &minor) != Success)
        throw std::runtime_error("the X server " + display->name() + " has no XInput 2");

      readModifierMap();
      // Modifiers already held when watching begins count for the first events.
      char keys[32] = {};
      XQueryKeymap(d, keys);
      for (int code = 0; code < 256; ++code) {
        if (modifierKeys[code] && ((keys[code / 8] >> (code % 8)) & 1)) held.set(code);
      }

      std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
      XISetMask(bits.data(), XI_RawButtonPress);
      XISetMask(bits.data(), XI_RawButtonRelease);
      XISetMask(bits.data(), XI_RawKeyPress);
      XISetMask(bits.data(), XI_RawKeyRelease);
      XIEventMask selection{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
      XErrorTrap trap(d);
      XISelectEvents(d, display->root(), &selection, 1);
      if (trap.failed() || display->broken())
        throw std::runtime_error("cannot watch the input of the X display " + display->name());
    }

    void readModifierMap() {
      modifierKeys.reset();
      flagOfKey.fill(0);
      std::unique_ptr<XModifierKeymap, FreeModifierMap> map(XGetModifierMapping(display->get()));
      if (!map) return;
      for (int index = 0; index < 8; ++index) {
        for (int slot = 0; slot < map->max_keypermod; ++slot) {
          KeyCode code = map->modifiermap[index * map->max_keypermod + slot];
          if (code == 0) continue;
          modifierKeys.set(code);
          flagOfKey[code] |= flagOfModifier(index);
        }
      }
    }

    uint64_t flags() const {
      uint64_t result = 0;
      for (int code = 0; code < 256; ++code) {
        if (held[code]) result |= flagOfKey[code];
      }
      return result;
    }

    // Loop thread: reads what has arrived and hands the events out.
    void drain() {
      std::lock_guard lock(mutex);
      if (!active) return;
      std::vector<InputEvent> events;
      XEvent event;
      while (display->nextEvent(event)) {
        if (event.type == MappingNotify) {
          XRefreshKeyboardMapping(&event.xmapping);
          if (event.xmapping.request == MappingModifier) readModifierMap();
          continue;
        }
        if (event.xcookie.type != GenericEvent || event.xcookie.extension != opcode) continue;
        EventData data(display->get(), event.xcookie);
        if (!data) continue;
        translate(event.xcookie.evtype, data.raw(), events);
      }
      if (display->broken()) {
        // The socket would poll readable for ever. The connection is closed here, by the thread that
        // found it lost: Xlib keeps a lost connection locked for that thread, and closing it from
        // another one would wait for ever.
        loop.unwatch(watch);
        active = false;
        display.reset();
      }
      for (const InputEvent& input : events) {
        if (mask & eventMask(input.type)) handler(input);
      }
    }

    void translate(int type, const XIRawEvent& raw, std::vector<InputEvent>& events) {
      // Button 1 is the left button as the device reports it, before any mapping for left hands.
      switch (type) {
        case XI_RawButtonPress:
          if (raw.detail == 1) events.push_back({InputEvent::leftMouseDown, flags()});
          break;
        case XI_RawButtonRelease:
          if (raw.detail == 1) events.push_back({InputEvent::leftMouseUp, flags()});
          break;
        case XI_RawKeyPress:
          if (raw.detail < 0 || raw.detail > 255) break;
          if (modifierKeys[raw.detail]) {
            held.set(raw.detail);
          } else {
            events.push_back({InputEvent::keyDown, flags()});
          }
          break;
        case XI_RawKeyRelease:
          if (raw.detail >= 0 && raw.detail <= 255) held.reset(raw.detail);
          break;
        default:
          break;
      }
    }

    std::unique_ptr<XDisplay> display;
    InputEventMask mask;
    MainLoop& loop;
    InputMonitor::Handler handler;
    int opcode = 0;
    std::bitset<256> modifierKeys;
    std::array<uint64_t, 256> flagOfKey{};
    std::bitset<256> held;

    std::recursive_mutex mutex;
    MainLoop::Id watch = 0;
    std::atomic<bool> active{true};
  };

  std::shared_ptr<State> state_;
};

}  // namespace

X11InputMonitor::X11InputMonitor(std::string displayName) : displayName_(std::move(displayName)) {}

X11InputMonitor::~X11InputMonitor() = default;

void X11InputMonitor::closeIfLost() {
  // Closed by the thread whose request found it lost: Xlib keeps a lost connection locked for that
  // thread, so closing it from another one would wait for ever.
  if (display_ && display_->broken()) {
    display_.reset();
    space_.reset();
  }
}

XDisplay* X11InputMonitor::connection() {
  if (display_) return display_.get();
  auto now = Clock::now();
  if (now < nextAttempt_) return nullptr;
  nextAttempt_ = now + reconnectDelay;
  try {
    auto display = std::make_unique<XDisplay>(displayName_);
    int errorBase = 0;
    if (!XRRQueryExtension(display->get(), &randrEventBase_, &errorBase)) randrEventBase_ = -1;
    // A new monitor layout comes as a screen change, a monitor set by hand only as a configure of the root.
    if (randrEventBase_ >= 0) XRRSelectInput(display->get(), display->root(), RRScreenChangeNotifyMask);
    XSelectInput(display->get(), display->root(), StructureNotifyMask);
    display_ = std::move(display);
    unreachableLogged_ = false;
  } catch (const std::runtime_error& error) {
    if (!unreachableLogged_) log(std::string("cannot follow the pointer: ") + error.what());
    unreachableLogged_ = true;
  }
  return display_.get();
}

std::optional<X11InputMonitor::Space> X11InputMonitor::space(XDisplay& display) {
  XEvent event;
  while (display.nextEvent(event)) {
    if (event.type == ConfigureNotify ||
        (randrEventBase_ >= 0 && event.type == randrEventBase_ + RRScreenChangeNotify)) {
      XRRUpdateConfiguration(&event);
      space_.reset();
    }
  }
  if (!space_) {
    try {
      Monitors monitors(display);
      const Rect& primary = monitors.primary().root;
      space_ = Space{primary.x, primary.y, primary.height};
    } catch (const std::runtime_error&) {
      return std::nullopt;
    }
  }
  return space_;
}

std::optional<X11InputMonitor::PointerState> X11InputMonitor::queryPointer() {
  XDisplay* display = connection();
  if (!display) return std::nullopt;
  auto screen = space(*display);
  if (!screen) return std::nullopt;
  Window root = 0;
  Window child = 0;
  int rootX = 0;
  int rootY = 0;
  int windowX = 0;
  int windowY = 0;
  unsigned int mask = 0;
  // False only means the pointer is on another screen; the root coordinates still hold.
  XQueryPointer(display->get(), display->root(), &root, &child, &rootX, &rootY, &windowX, &windowY, &mask);
  if (display->broken()) return std::nullopt;
  return PointerState{Point{rootX - screen->originX, screen->height - (rootY - screen->originY)}, mask};
}

Point X11InputMonitor::mouseLocation() {
  std::lock_guard lock(mutex_);
  if (auto pointer = queryPointer()) lastLocation_ = pointer->location;
  closeIfLost();
  return lastLocation_;
}

uint32_t X11InputMonitor::pressedMouseButtons() {
  std::lock_guard lock(mutex_);
  auto pointer = queryPointer();
  closeIfLost();
  if (!pointer) return 0;
  lastLocation_ = pointer->location;
  uint32_t buttons = 0;
  if (pointer->mask & Button1Mask) buttons |= 1u << 0;
  if (pointer->mask & Button3Mask) buttons |= 1u << 1;
  if (pointer->mask & Button2Mask) buttons |= 1u << 2;
  return buttons;
}

uint32_t X11InputMonitor::windowNumberAt(Point location) {
  std::lock_guard lock(mutex_);
  uint32_t number = findWindowAt(location);
  closeIfLost();
  return number;
}

uint32_t X11InputMonitor::findWindowAt(Point location) {
  XDisplay* display = connection();
  if (!display) return 0;
  auto screen = space(*display);
  if (!screen) return 0;
  // The Cocoa location in root coordinates.
  Window client =
      clientAt(*display, Point{location.x + screen->originX, screen->height - location.y + screen->originY});
  return static_cast<uint32_t>(client);
}

std::unique_ptr<InputMonitor::Monitor> X11InputMonitor::addGlobalMonitor(InputEventMask mask, MainLoop& loop,
                                                                         Handler handler) {
  return std::make_unique<XInputWatch>(displayName_, mask, loop, std::move(handler));
}

}  // namespace x11

}  // namespace muvra::platform
