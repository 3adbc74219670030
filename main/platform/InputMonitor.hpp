#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Geometry.hpp"
#include "platform/ServiceSlot.hpp"

namespace muvra::platform {

class MainLoop;

// One event of the desktop's input, whichever application it went to.
struct InputEvent {
  // Numbered like the event types of the design, so that a mask bit is 1 << type (0x406 is left mouse
  // down and up and key down).
  enum Type : uint32_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    keyDown = 10,
  };

  // Modifier keys held when the event happened. Command is the Super key here.
  static constexpr uint64_t shiftFlag = 1 << 17;
  static constexpr uint64_t controlFlag = 1 << 18;
  static constexpr uint64_t optionFlag = 1 << 19;
  static constexpr uint64_t commandFlag = 1 << 20;

  Type type = leftMouseDown;
  uint64_t modifierFlags = 0;
};

using InputEventMask = uint64_t;

constexpr InputEventMask eventMask(InputEvent::Type type) { return InputEventMask{1} << type; }

// The pointer and the global input of the desktop.
//
// Locations are in the Cocoa global space: points, origin at the bottom-left corner of the first
// (primary) screen, y growing upwards. The queries may be called from any thread; they block while the
// display server answers. A display server that cannot be reached never makes them throw: the location
// stays where it was last seen, no button is pressed and no window is found, and the implementation
// connects again later.
class InputMonitor {
 public:
  // An installed global monitor: events flow while it lives. It may be destroyed on any thread; once
  // the destructor returns, its handler is not called any more.
  class Monitor {
   public:
    virtual ~Monitor() = default;
  };

  using Handler = std::function<void(const InputEvent&)>;

  virtual ~InputMonitor() = default;

  // Where the pointer is now.
  virtual Point mouseLocation() = 0;

  // The buttons held now: bit 0 the left button, bit 1 the right one, bit 2 the middle one.
  virtual uint32_t pressedMouseButtons() = 0;

  // The number of the front-most window at a location (the client window's id, as window listings
  // give it), 0 over the desktop or when none can be found.
  virtual uint32_t windowNumberAt(Point location) = 0;

  // Watches the input of the whole desktop and calls `handler` on `loop`'s thread, in order, for every
  // event whose type is in `mask`. Key presses of modifier keys are not key downs; they only change the
  // flags of later events. Throws std::runtime_error with the reason when the input cannot be watched
  // (no display server, no input extension). A lost connection later only ends the events.
  virtual std::unique_ptr<Monitor> addGlobalMonitor(InputEventMask mask, MainLoop& loop, Handler handler) = 0;

  static ServiceSlot<InputMonitor>& slot();
};

}  // namespace muvra::platform
