#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/image/Image.hpp"

namespace muvra::platform {

// Which areas of pooled picture buffers hold pixels copied from a picture made ahead (an export's still
// stage around its screen), so that a buffer that comes back from the pool is not given them again.
// Pictures are told apart by numbers never used twice, buffers by their address, which a buffer keeps
// while the pool holds it; what is not known is taken as not held. Thread-safe.
class CopiedAreas {
 public:
  // A buffer just allocated, at an address that may have held another.
  void fresh(const std::uint8_t* buffer);
  // Whether `area` of the buffer holds that area of picture `from`, copied, and neither written over
  // nor changed in `from` since.
  bool holds(const std::uint8_t* buffer, std::uint64_t from, const PixelRect& area);
  void copied(const std::uint8_t* buffer, std::uint64_t from, const PixelRect& area);
  // `area` of picture `picture`, in `buffer`, written with anything else.
  void written(const std::uint8_t* buffer, std::uint64_t picture, const PixelRect& area);

 private:
  // More buffers than a writer keeps and lends out at once.
  static constexpr std::size_t kBuffers = 32;
  struct Copy {
    std::uint64_t from = 0;
    PixelRect area;
    bool operator==(const Copy&) const = default;
  };
  struct Held {
    const std::uint8_t* buffer = nullptr;
    std::vector<Copy> copies;
  };
  Held* find(const std::uint8_t* buffer);

  std::mutex mutex_;
  std::deque<Held> held_;               // newest first
  std::vector<std::uint64_t> sources_;  // the pictures copied from
};

}  // namespace muvra::platform
