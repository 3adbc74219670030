/*
 * Turns PulseAudio's asynchronous client interface into blocking calls that share one time limit.
 * The constructor starts a loop thread, arms a timer and connects; callers then take the lock,
 * issue a request and pass its operation to complete(), which sleeps in waitFor() until a callback
 * signals the loop. The timer uses the same signal after setting expired_, so a wake-up proves
 * nothing by itself and the waiter rechecks its condition. Once expired_ is set, unfinished waits
 * fail at once until renewDeadline() clears it.
 */
#include "platform/audio/PulseConnection.hpp"

#include <pulse/rtclock.h>

#include <algorithm>

namespace muvra::platform {
namespace {

// Cancelling a running operation keeps its reply callback from firing later with a pointer into a
// caller's stack frame that is already gone.
struct OperationDeleter {
  void operator()(pa_operation* operation) const {
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(operation);
  }
};
using Operation = std::unique_ptr<pa_operation, OperationDeleter>;

}  // namespace

void pulse::LoopDeleter::operator()(pa_threaded_mainloop* loop) const {
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
}

void pulse::ContextDeleter::operator()(pa_context* context) const {
  // Disconnecting changes the context's state, so the callback is removed first and cannot signal
  // a connection that is being torn down.
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
}

PulseConnection::PulseConnection(Clock::time_point deadline, const char* clientName) {
  loop_.reset(pa_threaded_mainloop_new());
  if (!loop_ || pa_threaded_mainloop_start(loop_.get()) < 0) return;
  auto held = lock();
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_.get());
  context_.reset(pa_context_new(api, clientName));
  if (!context_) return;

  // A deadline already past becomes zero: a negative count would wrap to a huge unsigned
  // pa_usec_t. The remaining time, say 2,000,000 microseconds for 2 s, is then added to
  // PulseAudio's own clock.
  auto remaining = std::max(Clock::duration::zero(), deadline - Clock::now());
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(remaining).count();
  deadlineEvent_ = {
      pa_context_rttime_new(context_.get(), pa_rtclock_now() + static_cast<pa_usec_t>(micros), expire, this),
      pulse::TimeEventDeleter{api}};
  if (!deadlineEvent_) return;

  pa_context_set_state_callback(
      context_.get(), [](pa_context*, void* self) { signal(self); }, this);
  // Starting a daemon is the desktop session's business, not a recorder's.
  if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
  // A failed or terminated context also ends the wait; testing for READY alone would hold a
  // refused connection until the deadline.
  waitFor([this] {
    auto state = pa_context_get_state(context_.get());
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  connected_ = pa_context_get_state(context_.get()) == PA_CONTEXT_READY;
}

PulseConnection::~PulseConnection() {
  if (!loop_) return;
  {
    auto held = lock();
    deadlineEvent_.reset();
    context_.reset();
  }
  loop_.reset();  // stops the loop's thread, which must not hold the lock meanwhile
}

void PulseConnection::expire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  static_cast<PulseConnection*>(self)->expired_ = true;
  signal(self);
}

void PulseConnection::renewDeadline(Clock::time_point deadline) {
  if (!context_ || !deadlineEvent_) return;
  auto remaining = std::max(Clock::duration::zero(), deadline - Clock::now());
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(remaining).count();
  expired_ = false;
  pa_context_rttime_restart(context_.get(), deadlineEvent_.get(),
                            pa_rtclock_now() + static_cast<pa_usec_t>(micros));
}

void PulseConnection::signal(void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseConnection*>(self)->loop_.get(), 0);
}

bool PulseConnection::waitFor(const std::function<bool()>& done) {
  // The condition is tested before the expiry, so a reply that arrives together with the deadline
  // still counts. The wait releases the lock while it sleeps.
  while (!done()) {
    if (expired_) return false;
    pa_threaded_mainloop_wait(loop_.get());
  }
  return true;
}

bool PulseConnection::complete(pa_operation* raw) {
  if (!raw) return false;
  Operation operation(raw);
  pa_operation_set_state_callback(
      operation.get(), [](pa_operation*, void* self) { signal(self); }, this);
  // The result is read from the operation's state below: after a timeout it is still RUNNING,
  // which gives false, and the deleter cancels it.
  waitFor([&] { return pa_operation_get_state(operation.get()) != PA_OPERATION_RUNNING; });
  return pa_operation_get_state(operation.get()) == PA_OPERATION_DONE;
}

}  // namespace muvra::platform
