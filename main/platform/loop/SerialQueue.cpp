/*
 * Feeds a single worker thread from a mutex-guarded queue: async() appends and notifies, and
 * drain() takes tasks from the front and runs them one by one.
 */
#include "platform/loop/SerialQueue.hpp"

#include <pthread.h>

namespace muvra::platform {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] { drain(); });
  // Thread names are limited to 15 bytes; the tail of a dotted name is the telling part.
  std::string shortName = name_.size() > 15 ? name_.substr(name_.size() - 15) : name_;
  pthread_setname_np(thread_.native_handle(), shortName.c_str());
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialQueue::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
      // Empty here means closing as well, so tasks still queued at destruction run before the
      // thread ends.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs unlocked, so a task may queue more.
    task();
  }
}

}  // namespace muvra::platform
