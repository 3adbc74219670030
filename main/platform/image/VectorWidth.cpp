#include "platform/image/VectorWidth.hpp"

#include <algorithm>
#include <atomic>

namespace muvra::platform {

namespace {

VectorWidth processorWidth() {
#if defined(__x86_64__) || defined(__i386__)
  // AVX-512 counts with its byte and word instructions, which the picture loops need.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return VectorWidth::avx512;
  if (__builtin_cpu_supports("avx2")) return VectorWidth::avx2;
  if (__builtin_cpu_supports("sse2")) return VectorWidth::sse2;
#endif
  return VectorWidth::none;
}

std::atomic<VectorWidth> cap{VectorWidth::avx512};

}  // namespace

VectorWidth vectorWidth() {
  static const VectorWidth widest = processorWidth();
  // std::min relies on the enumerators being declared from narrowest to widest.
  return std::min(widest, cap.load(std::memory_order_relaxed));
}

VectorWidth capVectorWidth(VectorWidth widest) { return cap.exchange(widest); }

}  // namespace muvra::platform
