/*
 * Builds the timeout error and its message.
 */
#include "base/Timeout.hpp"

#include <cmath>

namespace muvra {
namespace {

std::string timeoutMessage(const std::string& what, double seconds) {
  // Infinity and NaN have no integer value to cast to, so they print as 0.
  double whole = std::isfinite(seconds) ? std::trunc(seconds) : 0.0;
  return what + " did not answer in " + std::to_string(static_cast<long long>(whole)) + "s";
}

}  // namespace

// The base is initialised first, so the message is built before `what` is moved.
TimeoutError::TimeoutError(std::string what, double seconds)
    : std::runtime_error(timeoutMessage(what, seconds)), what_(std::move(what)), seconds_(seconds) {}

}  // namespace muvra
