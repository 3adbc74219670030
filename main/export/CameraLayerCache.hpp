#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "platform/Geometry.hpp"
#include "platform/image/Image.hpp"

namespace muvra {

// The camera's layers as made for its latest pictures, shared by the composing threads: a camera of 30
// pictures a second in an export of 60 shows each picture in two frames, which are mostly composed at
// the same time.
class CameraLayerCache {
 public:
  // A camera picture (the identity of its copies) and where it is shown.
  struct Key {
    const void* picture = nullptr;
    platform::Rect cut;
    platform::Rect rect;
    platform::PixelRect box;
    bool mirror = false;
    bool operator==(const Key&) const = default;
  };
  // The camera stretched over its rectangle, and the shape it shows through, both of the box's size.
  struct Layers {
    platform::Image person;
    platform::Image shape;
  };

  // The layers for `key`, made by `make` at the first call for it, which later calls wait for (its
  // failure is theirs too). `picture` is what the key points to: an entry counts only while that lives,
  // so a new picture at the same address is not taken for it, and none is kept alive.
  std::shared_ptr<const Layers> layers(const Key& key, const std::shared_ptr<const void>& picture,
                                       const std::function<Layers()>& make);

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
