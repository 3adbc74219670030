/*
 * Concurrent first callers wait until the log level is set.
 */
#include "platform/media/LibAv.hpp"

#include <mutex>

namespace muvra::platform {

void initLibav() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace muvra::platform
