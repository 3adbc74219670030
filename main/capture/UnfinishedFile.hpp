#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/MediaWriter.hpp"

namespace muvra {

// How long a recording's file that could not be finished (a full disk, a failed write) still plays: its
// fragments written before the failure stay readable. Nothing when it holds nothing that plays.
std::optional<int64_t> playableMilliseconds(const std::string& path);

// Tells the parent at once, by one "error" event of the writer's own words (which name the file), that
// a file of the recording can no longer be written: a full disk, a failed write. Once per file and
// recording, however often it fails. Any thread.
class WriteFailureReport {
 public:
  // Whether `writer` has failed, reporting its failure the first time.
  bool check(const platform::MediaWriter& writer);
  // Reports `reason` unless this file's failure was reported already.
  void report(const std::string& reason);

 private:
  std::atomic<bool> reported_{false};
};

}  // namespace muvra
