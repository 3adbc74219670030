/*
 * Lends out raw buffers whose shared pointer carries a deleter that brings them back to the free
 * list. The list and the current size sit in a block shared with those deleters and are touched
 * under its mutex. A resize empties the list, so whatever lies in it has the current size.
 */
#include "platform/image/FramePool.hpp"

#include <new>

#include "platform/memory/HugePages.hpp"

namespace muvra::platform {

namespace {

// Whole cache lines: the planes start on one, so that no vector load or store at a row start splits two.
constexpr std::align_val_t kAlignment{64};

}  // namespace

void FramePool::Release::operator()(std::uint8_t* data) const { ::operator delete[](data, kAlignment); }

FramePool::FramePool(std::size_t bytes, std::size_t keep) : shared_(std::make_shared<Shared>()) {
  shared_->bytes = bytes;
  shared_->keep = keep;
}

std::shared_ptr<std::uint8_t> FramePool::take(bool* reused) {
  Buffer buffer;
  std::size_t bytes = 0;
  {
    std::lock_guard lock(shared_->mutex);
    // Read under the same lock as the pop, so a popped buffer has exactly this size; allocation
    // then happens outside the lock.
    bytes = shared_->bytes;
    if (!shared_->free.empty()) {
      buffer = std::move(shared_->free.back());
      shared_->free.pop_back();
    }
  }
  if (reused) *reused = buffer != nullptr;
  if (!buffer) {
    buffer = Buffer(static_cast<std::uint8_t*>(::operator new[](bytes, kAlignment)));
    adviseHugePages(buffer.get(), bytes);
  }
  std::weak_ptr<Shared> home = shared_;
  return std::shared_ptr<std::uint8_t>(buffer.release(), [home, bytes](std::uint8_t* data) {
    // Owned before the lock is taken: a buffer of an outdated size is freed after unlocking.
    Buffer returned(data);
    if (auto shared = home.lock()) {
      std::lock_guard lock(shared->mutex);
      if (shared->bytes == bytes && shared->free.size() < shared->keep)
        shared->free.push_back(std::move(returned));
    }
  });
}

void FramePool::resize(std::size_t bytes) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->bytes == bytes) return;
  shared_->bytes = bytes;
  shared_->free.clear();
}

std::size_t FramePool::bytes() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->bytes;
}

}  // namespace muvra::platform
