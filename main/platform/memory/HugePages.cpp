/*
 * Maps zeroed memory and asks the kernel for huge pages under the part of a block that fills whole
 * 2 MiB units.
 */
#include "platform/memory/HugePages.hpp"

#include <sys/mman.h>

namespace muvra::platform {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
}  // namespace

void adviseHugePages(void* data, std::size_t bytes) {
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Rounds inwards, so that memory outside the block gets no advice: 6 MiB starting at address 1
  // MiB leaves 2 to 6 MiB.
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + bytes) & ~(kHugePage - 1);
  if (last <= first) return;
  // Only advice: ordinary pages serve where it is not taken.
  madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::uint8_t* mapZeroed(std::size_t bytes) {
  void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return nullptr;
  adviseHugePages(data, bytes);
  return static_cast<std::uint8_t*>(data);
}

void unmapZeroed(std::uint8_t* data, std::size_t bytes) {
  if (data != nullptr) munmap(data, bytes);
}

}  // namespace muvra::platform
