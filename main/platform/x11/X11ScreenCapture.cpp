#include "platform/x11/X11ScreenCapture.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "base/Output.hpp"
#include "platform/HostClock.hpp"
#include "platform/x11/ScreenGrabber.hpp"

namespace muvra::platform {

std::unique_ptr<ScreenCaptureStream> openScreenCapture(const CaptureFilter& filter,
                                                       const StreamConfiguration& configuration) {
  return std::make_unique<x11::X11ScreenCapture>(filter, configuration);
}

VideoFrame captureScreenOnce(const CaptureFilter& filter, const StreamConfiguration& configuration) {
  return x11::captureOnce(filter, configuration);
}

namespace x11 {

namespace {

// Pictures larger than this are refused rather than attempted.
constexpr int maximumSide = 32768;

void validate(const StreamConfiguration& configuration) {
  if (configuration.width <= 0 || configuration.height <= 0 || configuration.width > maximumSide ||
      configuration.height > maximumSide)
    throw std::invalid_argument("Invalid capture size " + std::to_string(configuration.width) + "x" +
                                std::to_string(configuration.height));
  if (!std::isfinite(configuration.minimumFrameInterval) || configuration.minimumFrameInterval <= 0 ||
      configuration.minimumFrameInterval > 3600)
    throw std::invalid_argument("Invalid minimum frame interval " +
                                std::to_string(configuration.minimumFrameInterval));
}

// The host clock is CLOCK_MONOTONIC, which is steady_clock's on Linux too.
std::chrono::steady_clock::time_point steadyAt(int64_t hostNs) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(hostNs));
}

}  // namespace

X11ScreenCapture::X11ScreenCapture(CaptureFilter filter, StreamConfiguration configuration,
                                   std::string displayName)
    : shared_(std::make_shared<Shared>()) {
  validate(configuration);
  shared_->filter = std::move(filter);
  shared_->configuration = std::move(configuration);
  shared_->displayName = std::move(displayName);
}

X11ScreenCapture::~X11ScreenCapture() { stop(); }

void X11ScreenCapture::start(FrameHandler onFrame, StopHandler onStopped) {
  {
    std::lock_guard lock(shared_->mutex);
    if (started_ || shared_->stopping) throw std::logic_error("A capture stream starts only once");
    started_ = true;
  }
  // The connection and every X resource live on the stream's thread alone, which reports how setting
  // them up went. The thread owns the promise and shares the state, so that nothing it touches dies
  // under it.
  std::promise<void> ready;
  std::future<void> outcome = ready.get_future();
  {
    std::lock_guard join(joinMutex_);
    thread_ = std::thread([shared = shared_, ready = std::move(ready), onFrame = std::move(onFrame),
                           onStopped = std::move(onStopped)]() mutable {
      run(shared, std::move(ready), onFrame, onStopped);
      std::lock_guard lock(shared->mutex);
      shared->ended = true;
      shared->changed.notify_all();
    });
  }
  try {
    outcome.get();
  } catch (...) {
    std::lock_guard join(joinMutex_);
    thread_.join();
    throw;
  }
}

bool X11ScreenCapture::stop() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->changed.notify_all();
  lock.unlock();
  std::lock_guard join(joinMutex_);
  // Called from a callback of the stream itself, the thread ends once the callback returns.
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return true;
  lock.lock();
  const bool ended = shared_->changed.wait_for(lock, stopLimit, [this] { return shared_->ended; });
  lock.unlock();
  if (ended) {
    thread_.join();
    return true;
  }
  // The thread is stuck in a call to the display server. It keeps what it shares; its handlers, which
  // belong to the caller, are never called again.
  {
    std::lock_guard delivery(shared_->delivery);
    shared_->closed = true;
  }
  thread_.detach();
  return false;
}

bool X11ScreenCapture::stopping(Shared& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.stopping;
}

void X11ScreenCapture::run(const std::shared_ptr<Shared>& shared, std::promise<void> ready,
                           const FrameHandler& onFrame, const StopHandler& onStopped) {
  const StreamConfiguration& configuration = shared->configuration;
  std::optional<ScreenGrabber> grabber;
  try {
    grabber.emplace(shared->displayName, shared->filter, configuration);
    grabber->prepare();
  } catch (...) {
    ready.set_exception(std::current_exception());
    return;
  }
  ready.set_value();

  // Handlers run one at a time, and never once the stream was left behind.
  auto stopped = [&](const std::string& reason) {
    std::lock_guard delivery(shared->delivery);
    if (!shared->closed && !stopping(*shared)) onStopped(reason);
  };

  const int64_t interval = std::max<int64_t>(1, std::llround(configuration.minimumFrameInterval * 1e9));
  // A tick that finds the screen unchanged looks again this much later, until the next tick: content
  // drawn at the capture's own rate lands now just before, now just after a tick, and waiting a whole
  // interval for it loses a picture whenever two then land between the same two ticks.
  const int64_t glance = std::max<int64_t>(1, interval / 4);
  int64_t tick = hostTimeNs();  // the next tick: at most one frame between two ticks
  int64_t due = tick;           // the next look at the screen: the tick or a glance before it
  bool delivered = false;       // the first frame must be complete; nothing goes out before it
  bool owed = false;            // a change whose picture could not be read at its tick
  try {
    for (;;) {
      {
        std::unique_lock lock(shared->mutex);
        if (shared->changed.wait_until(lock, steadyAt(due), [&] { return shared->stopping; })) return;
      }
      if (auto reason = grabber->update()) {
        stopped(*reason);
        return;
      }

      const bool onTick = due >= tick;
      int64_t now = hostTimeNs();
      CapturedFrame frame;
      frame.status = CapturedFrame::Status::idle;
      frame.timing.ptsNs = now;
      bool changed = grabber->changed();
      if (changed || owed || !delivered) {
        std::optional<VideoFrame> picture = grabber->grab(now);
        owed = !picture;
        if (picture) {
          frame.status = CapturedFrame::Status::complete;
          frame.frame = std::move(*picture);
        }
      }
      const bool complete = frame.status == CapturedFrame::Status::complete;
      // Glances deliver only new pictures; idle frames keep to the ticks.
      if (complete || (delivered && onTick)) {
        std::lock_guard delivery(shared->delivery);
        if (shared->closed || stopping(*shared)) return;
        onFrame(std::move(frame));
        delivered = true;
      }

      // A picture caught by a glance stands for the tick before it: the ticks keep their places, or
      // each late picture would move them later until two pictures fell between the same two ticks.
      if (onTick) tick += interval;
      now = hostTimeNs();
      // A tick that passed while this one was handled (the thread was not scheduled in time, the grab
      // was slow) is still taken, at once: skipping it would lose a frame to a moment's delay. Only the
      // ticks further behind are skipped, so the stream never catches up a backlog.
      if (tick + interval <= now) tick += (now - tick) / interval * interval;
      due = complete ? tick : std::min(tick, std::max(due, now) + glance);
    }
  } catch (const std::exception& error) {
    log(std::string("The screen capture failed: ") + error.what());
    stopped(error.what());
  }
}

VideoFrame captureOnce(const CaptureFilter& filter, const StreamConfiguration& configuration,
                       const std::string& displayName) {
  validate(configuration);
  ScreenGrabber grabber(displayName, filter, configuration);
  if (auto reason = grabber.update()) throw std::runtime_error(*reason);
  grabber.changed();
  if (auto picture = grabber.grab(hostTimeNs())) return std::move(*picture);
  if (filter.kind == CaptureFilter::Kind::window)
    throw std::runtime_error("Window " + std::to_string(filter.windowId) + " is not on screen");
  throw std::runtime_error("Cannot read the picture of display " + std::to_string(filter.displayId));
}

}  // namespace x11

}  // namespace muvra::platform
