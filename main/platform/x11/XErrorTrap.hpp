#pragma once

#include <X11/Xlib.h>

#include <cstdint>

namespace muvra::platform::x11 {

// The process-wide handler of protocol errors that initXlib installs: the innermost trap of the
// calling thread for the error's display claims it, otherwise it is counted and dropped.
int handleXError(Display* display, XErrorEvent* event);

// Protocol errors that no XErrorTrap claimed, since the process started.
uint64_t unclaimedXErrors();

// Claims the X protocol errors of the requests that this thread makes on one display while the trap
// lives (a window that vanished mid-query, say). Traps nest; the innermost one for the display wins.
//
// Errors come back asynchronously, so the questions sync with the server first; the destructor syncs
// too when requests are still unanswered, so that no error of the block escapes the trap.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Whether a request made since the trap was set (or since the last clear) failed.
  bool failed();
  // The error code of the first such failure (BadWindow, ...), Success when none.
  int errorCode();
  // Forgets the failures so far, so that one trap can serve a loop of independent steps.
  void clear();

 private:
  friend int handleXError(Display* display, XErrorEvent* event);
  void sync();

  Display* display_;
  XErrorTrap* outer_;
  unsigned long firstSerial_;
  int errorCode_ = 0;
};

}  // namespace muvra::platform::x11
