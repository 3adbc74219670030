#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace muvra::platform {

// Runs tasks one after another, in order, on a thread of its own. Destruction runs what is queued, then
// joins the thread.
class SerialQueue {
 public:
  explicit SerialQueue(std::string name);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& name() const { return name_; }

  void async(std::function<void()> task);

  // Runs `work` on the queue after everything queued before it and waits for its value or error.
  // Must not be called from the queue's own thread.
  template <class F>
  auto sync(F&& work) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> task(std::forward<F>(work));
    auto future = task.get_future();
    async([&task] { task(); });
    return future.get();
  }

  bool isQueueThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void drain();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace muvra::platform
