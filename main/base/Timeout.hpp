#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace muvra {

// A call that did not answer within its limit. The message truncates the seconds: 0.5 gives "0s".
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError(std::string what, double seconds);
  const std::string& thing() const { return what_; }
  double seconds() const { return seconds_; }

 private:
  std::string what_;
  double seconds_;
};

namespace detail {

// Shared by the waiting caller and the operation's thread; whoever takes `used` first decides.
template <class T>
struct TimeoutState {
  std::mutex lock;
  std::condition_variable done;
  bool used = false;
  bool finished = false;
  std::optional<T> value;
  std::exception_ptr error;
};

}  // namespace detail

// Runs `operation` on a thread of its own and waits up to `seconds` for it. Gives its value, rethrows
// its error, or throws TimeoutError when the limit passes first; a late operation runs on unobserved
// and its outcome is dropped.
template <class T>
T withTimeout(double seconds, const std::string& what, std::function<T()> operation) {
  auto state = std::make_shared<detail::TimeoutState<T>>();
  std::thread([state, operation = std::move(operation)] {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(operation());
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard guard(state->lock);
    if (state->used) return;
    // Handed over, not shared: the error's reference counts live in the uninstrumented C++ runtime,
    // so each thread lets go of its last reference before the other takes it.
    state->value = std::move(value);
    state->error = std::move(error);
    state->finished = true;
    state->done.notify_all();
  }).detach();

  std::unique_lock guard(state->lock);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  state->done.wait_until(guard, deadline, [&] { return state->finished; });
  state->used = true;
  if (!state->finished) throw TimeoutError(what, seconds);
  if (state->error) std::rethrow_exception(std::exchange(state->error, nullptr));
  return std::move(*state->value);
}

}  // namespace muvra
