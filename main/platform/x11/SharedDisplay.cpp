/*
 * Runs work on one X connection, opened on demand under a mutex, and turns std::runtime_error into
 * false.
 */
#include "platform/x11/SharedDisplay.hpp"

#include <stdexcept>

namespace muvra::platform::x11 {

SharedDisplay::SharedDisplay(std::string displayName) : displayName_(std::move(displayName)) {}

bool SharedDisplay::use(const std::function<void(XDisplay&)>& work) {
  std::lock_guard lock(lock_);
  try {
    if (!display_ || display_->broken()) {
      display_.reset();
      // If opening throws, display_ stays empty and the next call tries again.
      display_.emplace(displayName_);
    }
    work(*display_);
    return !display_->broken();
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace muvra::platform::x11
