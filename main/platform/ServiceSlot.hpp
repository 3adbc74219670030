#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace muvra::platform {

// Holds the process's one instance of a platform service. The real implementation is made on first
// use; tests put a fake in its place.
template <class Service>
class ServiceSlot {
 public:
  explicit ServiceSlot(std::function<std::shared_ptr<Service>()> makeReal) : makeReal_(std::move(makeReal)) {}

  std::shared_ptr<Service> get() {
    std::lock_guard lock(mutex_);
    if (!instance_) instance_ = makeReal_();
    return instance_;
  }

  // Replaces the instance; nullptr goes back to the real one at the next get().
  void set(std::shared_ptr<Service> service) {
    std::lock_guard lock(mutex_);
    instance_ = std::move(service);
  }

 private:
  std::function<std::shared_ptr<Service>()> makeReal_;
  std::mutex mutex_;
  std::shared_ptr<Service> instance_;
};

}  // namespace muvra::platform
