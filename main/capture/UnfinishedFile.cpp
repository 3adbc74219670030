/*
 * Gives the duration from the file's media info if it has video or audio and lasts longer than 0
 * ms; an exception while loading counts as nothing playable.
 */
#include "capture/UnfinishedFile.hpp"

#include <exception>

#include "services/MediaInfo.hpp"

namespace muvra {

std::optional<int64_t> playableMilliseconds(const std::string& path) {
  try {
    const MediaInfo info = MediaInfo::load(path);
    if ((info.video || info.audio) && info.durationMs > 0) return info.durationMs;
  } catch (const std::exception&) {
    // Nothing readable in it.
  }
  return std::nullopt;
}

}  // namespace muvra
