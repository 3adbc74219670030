#include "platform/x11/XDisplay.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "base/Output.hpp"
#include "platform/x11/XErrorTrap.hpp"

namespace muvra::platform::x11 {

struct XDisplay::State {
  Display* display = nullptr;
  std::atomic<bool> broken{false};
  std::unordered_map<std::string, Atom> atoms;
};

namespace {

// A lost connection. Xlib's choices for it are all poor but one: the default handler exits the
// process; throwing or longjmp-ing out of the handler unwinds through Xlib with its locks held; and
// pthread_exit leaves those locks held and kills a thread that owns other things. libX11 1.8 lets the
// per-display exit handler return instead: Xlib then flags the display, and every later call on it
// fails at once without touching the socket. So the handlers only log and mark the XDisplay broken;
// its owner sees failing calls and ends its own work, and a recording keeps its other sources.
int handleIOError(Display* display) {
  log(std::string("Lost the connection to the X display ") + DisplayString(display));
  return 0;
}

void keepRunningAfterIOError(Display*, void* broken) { *static_cast<std::atomic<bool>*>(broken) = true; }

}  // namespace

void initXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(handleXError);
    XSetIOErrorHandler(handleIOError);
  });
}

XDisplay::XDisplay(const std::string& name) : state_(std::make_unique<State>()) {
  initXlib();
  const char* requested = name.empty() ? nullptr : name.c_str();
  state_->display = XOpenDisplay(requested);
  if (!state_->display) {
    std::string resolved = XDisplayName(requested);
    if (resolved.empty()) throw std::runtime_error("Cannot open display: DISPLAY is not set");
    throw std::runtime_error("Cannot open display " + resolved);
  }
  XSetIOErrorExitHandler(state_->display, keepRunningAfterIOError, &state_->broken);
}

XDisplay::~XDisplay() {
  if (state_ && state_->display) XCloseDisplay(state_->display);
}

XDisplay::XDisplay(XDisplay&&) noexcept = default;

XDisplay& XDisplay::operator=(XDisplay&& other) noexcept {
  if (this != &other) {
    if (state_ && state_->display) XCloseDisplay(state_->display);
    state_ = std::move(other.state_);
  }
  return *this;
}

Display* XDisplay::get() const { return state_->display; }

Window XDisplay::root() const { return DefaultRootWindow(state_->display); }

std::string XDisplay::name() const { return DisplayString(state_->display); }

Atom XDisplay::atom(const std::string& name) {
  auto found = state_->atoms.find(name);
  if (found != state_->atoms.end()) return found->second;
  Atom atom = XInternAtom(state_->display, name.c_str(), False);
  // A lost connection answers None; do not remember that.
  if (atom != None) state_->atoms.emplace(name, atom);
  return atom;
}

bool XDisplay::broken() const { return state_->broken; }

bool XDisplay::nextEvent(XEvent& event) {
  // XPending reads what has arrived and notices a lost connection; XNextEvent would block, or crash on
  // a lost one, with nothing queued.
  if (broken() || XPending(state_->display) == 0 || broken()) return false;
  XNextEvent(state_->display, &event);
  return true;
}

}  // namespace muvra::platform::x11
