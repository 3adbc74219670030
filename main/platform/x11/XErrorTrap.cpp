#include "platform/x11/XErrorTrap.hpp"

#include <atomic>

namespace muvra::platform::x11 {

namespace {

thread_local XErrorTrap* innermostTrap = nullptr;
std::atomic<uint64_t> unclaimed{0};

}  // namespace

int handleXError(Display* display, XErrorEvent* event) {
  // Xlib forbids requests here; the trap only notes the code.
  for (XErrorTrap* trap = innermostTrap; trap; trap = trap->outer_) {
    if (trap->display_ != display || event->serial < trap->firstSerial_) continue;
    if (trap->errorCode_ == Success) trap->errorCode_ = event->error_code;
    return 0;
  }
  unclaimed.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

uint64_t unclaimedXErrors() { return unclaimed.load(std::memory_order_relaxed); }

XErrorTrap::XErrorTrap(Display* display)
    : display_(display), outer_(innermostTrap), firstSerial_(NextRequest(display)) {
  innermostTrap = this;
}

XErrorTrap::~XErrorTrap() {
  sync();
  innermostTrap = outer_;
}

void XErrorTrap::sync() {
  // Only a round trip when some request has not been answered yet.
  if (NextRequest(display_) - 1 > LastKnownRequestProcessed(display_)) XSync(display_, False);
}

bool XErrorTrap::failed() { return errorCode() != Success; }

int XErrorTrap::errorCode() {
  sync();
  return errorCode_;
}

void XErrorTrap::clear() {
  sync();
  errorCode_ = Success;
}

}  // namespace muvra::platform::x11
