#pragma once

#include <cstdint>
#include <optional>

// The H.264 settings of every video recorded from a source (screen, camera, spliced camera), so that all
// of them share one quality per pixel. The writer that encodes with them maps this record to encoder
// options; nothing here knows the encoder.
namespace muvra::SourceVideo {

enum class Codec { h264 };

// High profile; the encoder chooses the level.
enum class ProfileLevel { h264HighAutoLevel };

// How frames of another size than the picture are fitted into it: scaled to fit, keeping their aspect.
enum class ScalingMode { resizeAspect };

struct Compression {
  int64_t averageBitRate = 0;              // bits per second
  double maxKeyFrameIntervalDuration = 0;  // seconds
  int expectedSourceFrameRate = 0;
  ProfileLevel profileLevel = ProfileLevel::h264HighAutoLevel;

  bool operator==(const Compression&) const = default;
};

struct Settings {
  Codec codec = Codec::h264;
  int width = 0;   // pixels
  int height = 0;  // pixels
  Compression compression;
  // Absent: the writer is only given frames of the picture's own size.
  std::optional<ScalingMode> scalingMode = std::nullopt;

  bool operator==(const Settings&) const = default;
};

// Further settings; each one present replaces the value `settings` would give. A compression entry
// replaces the whole compression record.
struct Extra {
  std::optional<int> width = std::nullopt;
  std::optional<int> height = std::nullopt;
  std::optional<Compression> compression = std::nullopt;
  std::optional<ScalingMode> scalingMode = std::nullopt;
};

// The longest time between two key frames, seconds.
inline constexpr double keyFrameInterval = 2.0;
inline constexpr Extra defaultExtra{};

// Average bit rate in bits per second: 9 Mbit/s for 1920 x 1080 at 60 fps, growing with the square root
// of the area and linearly with the frame rate, kept within 2 to 30 Mbit/s.
int64_t bitrate(int width, int height, int fps);

Settings settings(int width, int height, int fps, const Extra& extra = defaultExtra);

}  // namespace muvra::SourceVideo
