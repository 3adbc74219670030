#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The splice job file: still clips, at most one camera video and any number of audio tracks, each put
// together from pieces of media files. The records hold what the file says: which kind a segment is, and
// whether its values make sense, is decided when the segment is used. Times are milliseconds, sizes
// pixels, paths as given (relative ones from the current folder).
namespace muvra {

// One picture shown for a time, written as a short H.264 MP4.
struct SpliceStillJob {
  std::string image;
  double durationMs = 0;
  std::string output;
};

// A camera segment: a picture (`image` and `durationMs`), else a black gap (`blankMs`), else a piece
// [fromMs, toMs) of the file at `path`; anything else is bad.
struct SpliceVideoSegment {
  std::optional<std::string> path;
  std::optional<double> fromMs;
  std::optional<double> toMs;
  std::optional<std::string> image;
  std::optional<double> durationMs;
  std::optional<double> blankMs;
};

struct SpliceVideoJob {
  std::string output;
  std::vector<SpliceVideoSegment> segments;
  std::optional<std::int64_t> width;  // absent: the job's
  std::optional<std::int64_t> height;
};

// An audio segment: a silence (`silenceMs`), else a piece [fromMs, toMs) of the first audio track of the
// file at `path`; anything else is bad.
struct SpliceAudioSegment {
  std::optional<std::string> path;
  std::optional<double> fromMs;
  std::optional<double> toMs;
  std::optional<double> silenceMs;
};

struct SpliceAudioJob {
  std::string output;
  std::vector<SpliceAudioSegment> segments;
};

struct SpliceJob {
  std::int64_t width = 0;  // bounds of the still clips; the camera video's size by default
  std::int64_t height = 0;
  std::optional<std::vector<SpliceStillJob>> stills;
  std::optional<SpliceVideoJob> camera;
  std::vector<SpliceAudioJob> audio;

  // Throws DecodeError naming the key at fault.
  static SpliceJob decode(const nlohmann::json& json);
  // Reads and decodes a job file like every other job file. Throws std::runtime_error "Cannot read
  // <path>: <reason>" or DecodeError.
  static SpliceJob load(const std::string& path);
};

}  // namespace muvra
