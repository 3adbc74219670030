#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace muvra {

// A double as an int64_t, truncated toward zero: values beyond the range give its nearest end, and a
// value that is not a number gives 0. Client numbers (a pointer at 1e300) and times gone wrong stay
// defined this way.
inline std::int64_t saturatingInt64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (value <= -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace muvra
