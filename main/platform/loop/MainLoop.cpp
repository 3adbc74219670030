/*
 * Runs posted tasks, descriptor callbacks and timers on one thread that sleeps in poll() between
 * them. Changes to the shared lists are made under mutex_, and additions then write to an eventfd,
 * which ends the sleep so that run() sees them. Each round takes the posted tasks and a snapshot
 * of the watches under the lock, then runs callbacks with the lock released, so a callback may
 * itself post, add or cancel.
 */
#include "platform/loop/MainLoop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace muvra::platform {

using Clock = std::chrono::steady_clock;

MainLoop::MainLoop() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::runtime_error("cannot create the main loop's wake descriptor");
}

MainLoop::~MainLoop() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

MainLoop& MainLoop::main() {
  // Never destroyed: threads may still post to it while the process exits.
  static MainLoop* loop = new MainLoop();
  return *loop;
}

void MainLoop::post(Callback task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Waking comes after the task is stored; the other way round, the loop could drain the wake,
  // find nothing and go back to sleep.
  wake();
}

MainLoop::Id MainLoop::addTimer(std::chrono::duration<double> interval, bool repeats, Callback callback) {
  // A step of at least one clock tick keeps the catch-up loop in run() from spinning forever on a
  // zero or negative interval.
  auto step = std::max(Clock::duration(1), std::chrono::duration_cast<Clock::duration>(interval));
  Id id;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    timers_[id] = Timer{Clock::now() + step, step, repeats, std::move(callback)};
  }
  wake();
  return id;
}

void MainLoop::cancelTimer(Id id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

MainLoop::Id MainLoop::watchReadable(int fd, Callback callback) {
  Id id;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    watches_[id] = {fd, std::move(callback)};
  }
  wake();
  return id;
}

void MainLoop::unwatch(Id id) {
  std::lock_guard lock(mutex_);
  watches_.erase(id);
}

void MainLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
}

bool MainLoop::isLoopThread() const {
  std::lock_guard lock(mutex_);
  return loopThread_ == std::this_thread::get_id();
}

void MainLoop::wake() {
  uint64_t one = 1;
  // Only an interrupted write is retried. A full counter also fails the write, but then the
  // descriptor is already readable and the wake is not lost.
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void MainLoop::drainWakeFd() {
  uint64_t count;
  while (::read(wakeFd_, &count, sizeof count) > 0) {
  }
}

void MainLoop::run() {
  {
    std::lock_guard lock(mutex_);
    loopThread_ = std::this_thread::get_id();
    stopping_ = false;
  }
  for (;;) {
    std::vector<Callback> tasks;
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
    std::vector<Id> watchIds;
    int timeoutMs = -1;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      tasks.swap(tasks_);
      for (const auto& [id, watch] : watches_) {
        fds.push_back({watch.first, POLLIN, 0});
        watchIds.push_back(id);
      }
      if (!tasks.empty()) {
        timeoutMs = 0;
      } else if (!timers_.empty()) {
        auto next = std::min_element(timers_.begin(), timers_.end(), [](const auto& l, const auto& r) {
                      return l.second.due < r.second.due;
                    })->second.due;
        // Rounding up (2.3 ms waits 3) avoids waking just before the timer is due and polling
        // again with zero. A timer more than a minute away simply takes several rounds.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        timeoutMs = static_cast<int>(std::clamp<int64_t>(wait, 0, 60'000));
      }
    }
    for (auto& task : tasks) task();
    // The tasks may have changed watches or timers, so a new round takes fresh snapshots before
    // sleeping.
    if (!tasks.empty()) continue;

    int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0 && errno != EINTR) throw std::runtime_error("the main loop cannot poll");
    if (ready > 0 && (fds[0].revents & POLLIN)) drainWakeFd();

    for (size_t i = 1; ready > 0 && i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Callback callback;
      {
        std::lock_guard lock(mutex_);
        // An earlier callback of this round may have removed this watch, so it is looked up again;
        // copying the callback lets it unwatch itself while it runs.
        auto it = watches_.find(watchIds[i - 1]);
        if (it == watches_.end()) continue;
        callback = it->second.second;
      }
      callback();
    }

    // Fire due timers one at a time so that a callback may cancel or add timers.
    for (;;) {
      Callback callback;
      {
        std::lock_guard lock(mutex_);
        auto now = Clock::now();
        auto due = std::find_if(timers_.begin(), timers_.end(), [&](const auto& t) { return t.second.due <= now; });
        if (due == timers_.end()) break;
        callback = due->second.callback;
        if (due->second.repeats) {
          // Ticks missed while the thread was busy are skipped, not made up.
          while (due->second.due <= now) due->second.due += due->second.interval;
        } else {
          timers_.erase(due);
        }
      }
      callback();
    }
  }
  std::lock_guard lock(mutex_);
  loopThread_ = std::thread::id();
}

}  // namespace muvra::platform
