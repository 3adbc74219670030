#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace muvra {

// How long a recording's file that could not be finished (a full disk, a failed write) still plays: its
// fragments written before the failure stay readable. Nothing when it holds nothing that plays.
std::optional<int64_t> playableMilliseconds(const std::string& path);

}  // namespace muvra
