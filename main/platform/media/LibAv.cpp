#include "platform/media/LibAv.hpp"

#include <cstddef>
#include <mutex>

namespace muvra::platform {

namespace {

// The largest single block libav may allocate. Demuxers allocate what a header declares before they
// read it (a WAV's INFO entry of 1.3 GB in a file of 300 bytes); a real block, even a plane of a
// 16384 x 16384 picture (far beyond what H.264 carries), is half of this at most.
constexpr std::size_t kLargestAllocation = std::size_t{512} << 20;

}  // namespace

void initLibav() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(kLargestAllocation);
  });
}

}  // namespace muvra::platform
