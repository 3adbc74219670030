/*
 * Asks glibc's malloc for a 64 MiB mmap threshold and a 256 MiB trim threshold.
 */
#include "platform/memory/LargeBlocks.hpp"

#include <malloc.h>

namespace muvra::platform {

void keepLargeBlocks() {
  constexpr int kLargest = 64 << 20;
  mallopt(M_MMAP_THRESHOLD, kLargest);
  mallopt(M_TRIM_THRESHOLD, 4 * kLargest);
}

}  // namespace muvra::platform
