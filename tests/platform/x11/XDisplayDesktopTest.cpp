/*
 * Runs XDisplay, XErrorTrap and Monitors against real X servers: the desktop's own for most tests,
 * a private one where the server has to die. The tests open connections, send raw Xlib requests
 * through display.get() and check what the wrappers report. Many Xlib requests are only buffered,
 * so a test forces a round trip, with XSync or a call that waits for a reply, before it looks at
 * events or errors.
 */
#include <gtest/gtest.h>
// Xlib defines None as a macro and gtest declares a type of that name, so gtest comes first.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/stat.h>

#include <stdexcept>

#include "platform/x11/Monitors.hpp"
#include "platform/x11/XDisplay.hpp"
#include "platform/x11/XErrorTrap.hpp"
#include "support/CapturedOutput.hpp"
#include "support/EnvOverride.hpp"
#include "support/PrivateXServer.hpp"

namespace muvra::platform::x11 {
namespace {

using namespace std::chrono_literals;

// A display number no server listens on.
std::string unusedDisplayName() {
  // The first number whose socket file cannot be found wins: with X5000 present and X5001 absent
  // the result is ":5001".
  for (int number = 5000;; ++number) {
    struct stat status;
    if (::stat(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), &status) != 0)
      return ":" + std::to_string(number);
  }
}

// Turns the outcome of the constructor into text, so one comparison covers both a wrong message
// and an unexpected success.
std::string openError(const std::string& name) {
  try {
    XDisplay display(name);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "opened";
}

TEST(XDisplayDesktop, OpensTheDesktopDisplayAndCachesAtoms) {
  XDisplay display;
  EXPECT_EQ(display.name(), std::getenv("DISPLAY"));
  EXPECT_EQ(display.root(), DefaultRootWindow(display.get()));
  Atom atom = display.atom("UTF8_STRING");
  EXPECT_EQ(atom, XInternAtom(display.get(), "UTF8_STRING", True));
  EXPECT_EQ(display.atom("UTF8_STRING"), atom);
  EXPECT_FALSE(display.broken());
}

TEST(XDisplayDesktop, NamesTheDisplayItCannotOpen) {
  std::string name = unusedDisplayName();
  EXPECT_EQ(openError(name), "Cannot open display " + name);
  // An empty name falls back on DISPLAY, so this message needs the variable gone while openError
  // runs.
  test::EnvOverride noDisplay("DISPLAY", std::nullopt);
  EXPECT_EQ(openError(""), "Cannot open display: DISPLAY is not set");
}

TEST(XDisplayDesktop, NextEventTakesQueuedEventsWithoutBlocking) {
  XDisplay display;
  XEvent event;
  // Empties the queue first, so that the single event expected below can only come from this test.
  while (display.nextEvent(event)) {
  }
  Window window = XCreateSimpleWindow(display.get(), display.root(), 0, 0, 10, 10, 0, 0, 0);
  // The server reports property changes only to clients that have already selected them, so this
  // has to precede XChangeProperty.
  XSelectInput(display.get(), window, PropertyChangeMask);
  XChangeProperty(display.get(), window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>("x"), 1);
  // The round trip brings the PropertyNotify into the queue; nextEvent does not wait, and could
  // otherwise return false.
  XSync(display.get(), False);
  ASSERT_TRUE(display.nextEvent(event));
  EXPECT_EQ(event.type, PropertyNotify);
  EXPECT_FALSE(display.nextEvent(event));
  XDestroyWindow(display.get(), window);
}

TEST(XDisplayDesktop, ErrorTrapsClaimTheErrorsOfTheirBlock) {
  XDisplay display;
  XDisplay other;
  Window missing = 0x1fffffe;  // no client is given ids this high on a fresh server
  // Other tests in this process may have raised the count, so only differences from here are
  // compared.
  uint64_t unclaimed = unclaimedXErrors();

  {
    XErrorTrap outer(display.get());
    XErrorTrap elsewhere(other.get());  // a trap of another display claims nothing of this one
    {
      XErrorTrap inner(display.get());
      XMapWindow(display.get(), missing);  // asynchronous: the error comes back later
      // There is no XSync before this, so failed() itself has to collect the pending error.
      EXPECT_TRUE(inner.failed());
      EXPECT_EQ(inner.errorCode(), BadWindow);
      inner.clear();
      EXPECT_FALSE(inner.failed());
    }
    EXPECT_FALSE(outer.failed());
    EXPECT_FALSE(elsewhere.failed());
    XWindowAttributes attributes;
    // This call waits for its reply, so it fails at once, and with the inner trap gone the error
    // belongs to the outer one.
    EXPECT_FALSE(XGetWindowAttributes(display.get(), missing, &attributes));
    EXPECT_TRUE(outer.failed());
    EXPECT_FALSE(elsewhere.failed());
  }
  EXPECT_EQ(unclaimedXErrors(), unclaimed);

  // Without a trap the error is counted, and the process goes on.
  XMapWindow(display.get(), missing);
  XSync(display.get(), False);
  EXPECT_EQ(unclaimedXErrors(), unclaimed + 1);
}

TEST(XDisplayDesktop, ALostConnectionMarksTheDisplayBrokenAndTheProcessGoesOn) {
  test::PrivateXServer server;
  std::string name = server.displayName();

  test::CapturedOutput output;
  XDisplay display(name);
  // Shows that Monitors works while the server runs, so the throw further down comes from the lost
  // connection.
  EXPECT_NO_THROW(Monitors{display});
  server.stop();

  XEvent event;
  EXPECT_FALSE(display.nextEvent(event));
  // Xlib by default ends the process on a fatal connection error, so reaching the next line is
  // part of the check.
  XSync(display.get(), False);
  EXPECT_TRUE(display.broken());
  EXPECT_FALSE(display.nextEvent(event));
  try {
    Monitors monitors(display);
    ADD_FAILURE() << "Monitors of a lost display";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Lost the connection to the X display " + name);
  }
  EXPECT_NE(output.err().find("Lost the connection to the X display " + name), std::string::npos)
      << output.err();
}

}  // namespace
}  // namespace muvra::platform::x11
