/*
 * Builds the MediaInfo record from probed facts. read() runs load() on another thread, load()
 * probes the file and hands the facts to fromFacts(), and read() turns what fails on the way into
 * an ExportFailure that names the file. The helpers keep the arithmetic on times from the file
 * inside int64_t.
 */
#include "services/MediaInfo.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "base/ExportFailure.hpp"

namespace muvra {

namespace {

// Far beyond any real recording, and well inside int64_t, so that the conversion is always defined.
constexpr double kLongestDurationMs = 1e15;

// 1.9996 s gives 1999, not 2000. NaN and infinity give 0, while a huge finite value is clamped to
// the limit.
int64_t truncatedMilliseconds(double seconds) {
  double ms = std::trunc(seconds * 1000);
  if (!std::isfinite(ms)) return 0;
  return static_cast<int64_t>(std::clamp(ms, -kLongestDurationMs, kLongestDurationMs));
}

// Saturates rather than overflows: time stamps come from the file and may be anything.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows only when both terms have the same sign, so the sign of b tells which end was
  // passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

platform::MediaTime endOf(const platform::MediaTime& start, const platform::MediaTime& duration) {
  if (start.timescale == duration.timescale)
    return {saturatingAdd(start.value, duration.value), start.timescale};
  // Not produced by the probe (both times share the stream's time base), kept correct all the same.
  double value = std::round(duration.seconds() * start.timescale);
  constexpr double kLimit = 9e18;
  // Clamped before the cast, which is undefined for a double outside int64_t. A start of 500/1000
  // with a duration of 1.5 s gives 1500 here and an end of 2000/1000.
  int64_t inStartScale = std::isfinite(value) ? static_cast<int64_t>(std::clamp(value, -kLimit, kLimit)) : 0;
  return {saturatingAdd(start.value, inStartScale), start.timescale};
}

}  // namespace

std::string lastPathComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty()) {
    std::error_code error;
    auto current = std::filesystem::current_path(error);
    return error ? std::string() : current.filename().string();
  }
  if (trimmed == "/") return trimmed;
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

MediaInfo MediaInfo::fromFacts(std::string path, const platform::MediaFileFacts& facts) {
  MediaInfo info;
  info.path = std::move(path);
  info.video = facts.video;
  info.audio = facts.audio;
  if (facts.video) {
    const platform::AffineTransform& t = facts.video->transform;
    double width = facts.video->naturalWidth;
    double height = facts.video->naturalHeight;
    // A quarter turn (a 0, b 1, c -1, d 0) makes 1920x1080 into |-1080| by |1920|, so 1080x1920;
    // abs drops the sign that a rotation or mirror leaves.
    info.size = {std::abs(t.a * width + t.c * height), std::abs(t.b * width + t.d * height)};
    info.transform = t;
    info.videoEnd = endOf(facts.video->start, facts.video->duration);
  }
  info.durationMs = truncatedMilliseconds(facts.durationSeconds);
  return info;
}

MediaInfo MediaInfo::load(const std::string& path) { return fromFacts(path, platform::probeMediaFile(path)); }

MediaInfo MediaInfo::read(const std::string& path) {
  try {
    return runBlocking([path] { return load(path); });
  } catch (const ExportFailure&) {
    // Must precede the wider handlers, which would wrap the message a second time.
    throw;
  } catch (const std::exception& error) {
    throw ExportFailure("Cannot read media from " + lastPathComponent(path) + ": " + error.what());
  } catch (...) {
    throw ExportFailure("Cannot read media from " + lastPathComponent(path) + ": unknown error");
  }
}

}  // namespace muvra
