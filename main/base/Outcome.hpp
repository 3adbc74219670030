#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace muvra {

// The result of an operation run by runBlocking: absent until the operation has finished, then its
// value (std::monostate for an operation without one) or its error.
template <class T>
struct Outcome {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<std::variant<Value, std::exception_ptr>> result;
};

// Runs `operation` on a detached thread of its own and blocks the caller until it has finished; gives
// its value or rethrows its error (the very exception object it threw). The operation must not need
// the blocked thread. The thread is detached rather than joined so that nothing waits in a destructor.
template <class Operation>
std::invoke_result_t<Operation&> runBlocking(Operation operation) {
  using T = std::invoke_result_t<Operation&>;
  static_assert(!std::is_reference_v<T>, "runBlocking hands back values, not references");
  // Shared with the thread: the semaphore must outlive its own release, which may still be running
  // when the caller wakes up.
  struct Shared {
    Outcome<T> outcome;
    std::binary_semaphore done{0};
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, operation = std::move(operation)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        operation();
        shared->outcome.result.emplace(std::in_place_index<0>);
      } else {
        shared->outcome.result.emplace(std::in_place_index<0>, operation());
      }
    } catch (...) {
      shared->outcome.result.emplace(std::in_place_index<1>, std::current_exception());
    }
    shared->done.release();
  }).detach();
  shared->done.acquire();
  auto& result = *shared->outcome.result;
  if (result.index() == 1) std::rethrow_exception(std::get<1>(result));
  if constexpr (!std::is_void_v<T>) return std::move(std::get<0>(result));
}

}  // namespace muvra
