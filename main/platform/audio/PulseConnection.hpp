#pragma once

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <functional>
#include <memory>

namespace muvra::platform {

namespace pulse {
struct LoopDeleter {
  void operator()(pa_threaded_mainloop* loop) const;
};
struct ContextDeleter {
  void operator()(pa_context* context) const;
};
struct TimeEventDeleter {
  const pa_mainloop_api* api = nullptr;
  void operator()(pa_time_event* event) const { api->time_free(event); }
};
}  // namespace pulse

// A client connection to the PulseAudio server on a threaded main loop of its own.
//
// Never spawns a server. Every wait, the connection itself included, ends at the deadline given at
// construction: a missing server fails at once, a silent one at the deadline. Calls on the context and
// waits need the main loop's lock (`lock()`); callbacks run on the loop's thread with the lock held.
class PulseConnection {
 public:
  using Clock = std::chrono::steady_clock;

  PulseConnection(Clock::time_point deadline, const char* clientName);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Whether the context reached the ready state before the deadline.
  bool connected() const { return connected_; }
  pa_context* context() const { return context_.get(); }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_.get()); }

  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };
  [[nodiscard]] Lock lock() const { return Lock(loop_.get()); }

  // With the lock held: waits for `operation` (which may be null, a failed request) to complete.
  // False when it failed, was cancelled or the deadline passed; a running operation is cancelled then.
  bool complete(pa_operation* operation);

  // With the lock held: waits until `done` holds, re-checking it whenever the loop signals. False when
  // the deadline passed first.
  bool waitFor(const std::function<bool()>& done);

  // From a callback of an object of our own (a stream, say): makes waitFor check its condition again.
  void wake() const { pa_threaded_mainloop_signal(loop_.get(), 0); }

  // With the lock held: later waits end at `deadline` instead (a connection kept for later use).
  void renewDeadline(Clock::time_point deadline);

 private:
  static void signal(void* self);

  std::unique_ptr<pa_threaded_mainloop, pulse::LoopDeleter> loop_;
  std::unique_ptr<pa_context, pulse::ContextDeleter> context_;
  std::unique_ptr<pa_time_event, pulse::TimeEventDeleter> deadlineEvent_;
  // The deadline's event, when it fires.
  static void expire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);
  bool expired_ = false;
  bool connected_ = false;
};

}  // namespace muvra::platform
