/*
 * Measures how much of a media file plays, and limits each failure report to one "error" event.
 */
#include "capture/UnfinishedFile.hpp"

#include <exception>

#include "base/Output.hpp"
#include "services/MediaInfo.hpp"

namespace muvra {

std::optional<int64_t> playableMilliseconds(const std::string& path) {
  try {
    const MediaInfo info = MediaInfo::load(path);
    // A readable file of zero length gives nothing, just like an unreadable one.
    if ((info.video || info.audio) && info.durationMs > 0) return info.durationMs;
  } catch (const std::exception&) {
    // Nothing readable in it.
  }
  return std::nullopt;
}

bool WriteFailureReport::check(const platform::MediaWriter& writer) {
  auto failure = writer.failure();
  if (!failure) return false;
  report(failure->empty() ? "unknown" : *failure);
  return true;
}

void WriteFailureReport::report(const std::string& reason) {
  // Test and set are one step, so simultaneous failures emit once.
  if (reported_.exchange(true)) return;
  emitEvent("error", {{"message", reason}});
}

}  // namespace muvra
