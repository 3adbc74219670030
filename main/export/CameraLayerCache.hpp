#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "platform/Geometry.hpp"
#include "platform/image/Image.hpp"

namespace muvra {

// What the camera layer makes of its latest pictures and places, shared by the composing threads: a
// camera of 30 pictures a second in an export of 60 shows each picture in two frames, which are mostly
// composed at the same time, and its shape stays where it is for many frames.
template <class Layers>
class CameraLayerCache {
 public:
  // A camera picture (the identity of its copies; none for what does not depend on the picture) and
  // where it is shown.
  struct Key {
    const void* picture = nullptr;
    platform::Rect cut;
    platform::Rect rect;
    platform::PixelRect box;
    bool mirror = false;
    bool operator==(const Key&) const = default;
  };

  // The layers for `key`, made by `make` at the first call for it, which later calls wait for (its
  // failure is theirs too). `picture` is what the key points to: an entry counts only while that lives,
  // so a new picture at the same address is not taken for it, and none is kept alive.
  std::shared_ptr<const Layers> layers(const Key& key, const std::shared_ptr<const void>& picture,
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
      making.set_exception(std::current_exception());
      throw;
    }
  }

 private:
  static constexpr std::size_t kKept = 4;
  struct Entry {
    Key key;
    std::weak_ptr<const void> picture;
    std::shared_future<std::shared_ptr<const Layers>> layers;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;  // newest first
};

}  // namespace muvra
