#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <string>

namespace muvra::platform::x11 {

// One connection to the X server, closed on destruction.
//
// Use a connection on one thread at a time: open one per thread (or per call) rather than sharing one.
// XInitThreads is called anyway before the first connection opens, for libraries that share one.
//
// Opening the first connection installs the process-wide error handlers. Protocol errors never end
// the process: an XErrorTrap on the calling thread claims them, the others are only counted. A lost
// connection marks its XDisplay broken instead of exiting; every later call on it fails at once (a
// request answers nothing, a reply reads as a failure), so the owner notices and gives up cleanly.
// Two Xlib traps remain on a lost connection: XNextEvent with nothing queued dereferences an empty
// queue, and the socket polls readable for ever. So event loops take events through nextEvent() and
// stop polling the socket once broken() is true.
class XDisplay {
 public:
  // Opens the named display, or $DISPLAY when the name is empty. Throws std::runtime_error ("Cannot
  // open display :5") when no server answers there.
  explicit XDisplay(const std::string& name = "");
  ~XDisplay();
  XDisplay(XDisplay&&) noexcept;
  XDisplay& operator=(XDisplay&&) noexcept;
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  Display* get() const;
  Window root() const;
  // The display's name as Xlib resolved it (":5").
  std::string name() const;

  // The atom of a name, made when the server does not know it yet; cached per connection.
  Atom atom(const std::string& name);

  // Whether the connection to the server has been lost.
  bool broken() const;

  // The next event when one is queued or can be read without blocking; false when there is none, and
  // always once the connection is lost.
  bool nextEvent(XEvent& event);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Calls XInitThreads and installs the process-wide error handlers, once. Opening an XDisplay does it;
// code that opens a Display any other way calls it first.
void initXlib();

}  // namespace muvra::platform::x11
