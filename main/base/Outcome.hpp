#pragma once

#include <exception>
#include <optional>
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

// Runs `operation` on a thread of its own and blocks the caller until it has finished; gives its value
// or rethrows its error (the very exception object it threw). The operation must not need the blocked
// thread. The caller joins the thread rather than waiting for a signal from it: the join orders all
// the thread did, the release of its hold on the error included, before the caller goes on.
template <class Operation>
std::invoke_result_t<Operation&> runBlocking(Operation operation) {
  using T = std::invoke_result_t<Operation&>;
  static_assert(!std::is_reference_v<T>, "runBlocking hands back values, not references");
  Outcome<T> outcome;
  std::thread([&outcome, &operation] {
    try {
      if constexpr (std::is_void_v<T>) {
        operation();
        outcome.result.emplace(std::in_place_index<0>);
      } else {
        outcome.result.emplace(std::in_place_index<0>, operation());
      }
    } catch (...) {
      outcome.result.emplace(std::in_place_index<1>, std::current_exception());
    }
  }).join();
  auto& result = *outcome.result;
  if (result.index() == 1) std::rethrow_exception(std::get<1>(result));
  if constexpr (!std::is_void_v<T>) return std::move(std::get<0>(result));
}

}  // namespace muvra
