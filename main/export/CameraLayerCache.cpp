/*
 * Looks a key up among the latest entries and, if it is new, lists a future for it under the lock
 * before making the layers outside it, so that calls for other keys are not held up meanwhile.
 */
#include "export/CameraLayerCache.hpp"

#include <exception>

namespace muvra {

std::shared_ptr<const CameraLayerCache::Layers> CameraLayerCache::layers(
    const Key& key, const std::shared_ptr<const void>& picture,
    const std::function<Layers()>& make) {
  std::shared_future<std::shared_ptr<const Layers>> made;
  std::promise<std::shared_ptr<const Layers>> making;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.key == key && entry.picture.lock().get() == key.picture) {
        made = entry.layers;
        break;
      }
    }
    if (!made.valid()) {
      entries_.push_front({key, picture, making.get_future().share()});
      if (entries_.size() > kKept) entries_.pop_back();
    }
  }
  // Waits, outside the lock, for the call that makes them.
  if (made.valid()) return made.get();
  try {
    auto layers = std::make_shared<const Layers>(make());
    making.set_value(layers);
    return layers;
  } catch (...) {
    // The failed entry stays listed, so later calls that find it get the same exception.
    making.set_exception(std::current_exception());
    throw;
  }
}

}  // namespace muvra
