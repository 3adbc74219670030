#pragma once

#include <time.h>

#include <cstdint>

namespace muvra::platform {

// The host media clock: monotonic, in the time base every capture source stamps its samples on.
inline int64_t hostTimeNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

inline double hostTimeSeconds() { return static_cast<double>(hostTimeNs()) / 1e9; }

}  // namespace muvra::platform
