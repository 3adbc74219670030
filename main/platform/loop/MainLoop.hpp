#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace muvra::platform {

// The run loop of the main thread: posted tasks, repeating or one-time timers and readable file
// descriptors (the X connection of the trackers and the overlay). Everything but run() may be called
// from any thread; callbacks run on the loop's thread, one at a time.
class MainLoop {
 public:
  using Callback = std::function<void()>;
  using Id = uint64_t;

  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // The loop of the process's main thread.
  static MainLoop& main();

  void post(Callback task);
  // First call after `interval`, then every `interval` while `repeats`; late calls are not made up.
  Id addTimer(std::chrono::duration<double> interval, bool repeats, Callback callback);
  void cancelTimer(Id id);
  // Calls `callback` whenever `fd` is readable, until unwatched.
  Id watchReadable(int fd, Callback callback);
  void unwatch(Id id);

  // Runs until stop(); binds the loop to the calling thread.
  void run();
  void stop();
  bool isLoopThread() const;

  // Runs `work` on the loop's thread and waits for its value (or rethrows its error). Runs inline when
  // already on that thread. Waits until the loop runs when it has not started yet.
  template <class F>
  auto invoke(F&& work) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (isLoopThread()) return work();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post([promise, work = std::forward<F>(work)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          promise->set_value();
        } else {
          promise->set_value(work());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future.get();
  }

  // Like invoke, but waits at most `limit`: nothing when the loop did not run `work` in time (a call
  // that hangs holds it). `work` runs later then, so it must own what it uses.
  template <class F>
  auto invokeWithin(std::chrono::duration<double> limit, F work) -> std::optional<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<R>, "work must give a value");
    if (isLoopThread()) return work();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post([promise, work = std::move(work)]() mutable {
      try {
        promise->set_value(work());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::chrono::steady_clock::duration interval;
    bool repeats;
    Callback callback;
  };

  void wake();
  void drainWakeFd();

  int wakeFd_ = -1;
  std::thread::id loopThread_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  Id nextId_ = 1;
  std::vector<Callback> tasks_;
  std::map<Id, Timer> timers_;
  std::map<Id, std::pair<int, Callback>> watches_;
};

}  // namespace muvra::platform
