#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace muvra::platform {

// Picture buffers of one size that come back for reuse once the last holder lets go of them.
//
// A live capture hands a new buffer to its consumer every frame, and the encoder keeps it on another
// thread for a while; allocating several megabytes each time costs a page fault per page. Buffers
// returned after the pool is gone, or beyond what it keeps, are freed. Thread-safe.
class FramePool {
 public:
  // `keep`: the number of free buffers held for reuse.
  explicit FramePool(std::size_t bytes = 0, std::size_t keep = 6);

  // A buffer of the current size, with undefined content, its start on a cache line. `reused`, if
  // given, tells whether it is one handed out before and given back (holding what its last holder
  // left), not one allocated now.
  std::shared_ptr<std::uint8_t> take(bool* reused = nullptr);

  // Changes the size of the buffers handed out; buffers of another size are not reused.
  void resize(std::size_t bytes);
  std::size_t bytes() const;

 private:
  struct Release {
    void operator()(std::uint8_t* data) const;
  };
  using Buffer = std::unique_ptr<std::uint8_t[], Release>;
  struct Shared {
    std::mutex mutex;
    std::size_t bytes = 0;
    std::size_t keep = 0;
    std::vector<Buffer> free;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace muvra::platform
