#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Written media read back by the ffmpeg command line, to check what the writers produced.
namespace muvra::test {

// ffprobe's JSON answer for a file, e.g. ffprobe(path, {"-show_streams", "-show_format"}). Throws
// std::runtime_error with ffprobe's messages when it fails.
nlohmann::json ffprobe(const std::string& path, const std::vector<std::string>& args);

// The first stream of a kind ("video", "audio") in ffprobe's "-show_streams" answer; null without one.
nlohmann::json firstStream(const nlohmann::json& probe, const std::string& type);

// Expects an ffprobe video stream to be H.264 High of that size, tagged BT.709 throughout.
void expectH264HighBt709(const nlohmann::json& video, int width, int height);

// Presentation times (seconds, ascending) of the packets of a file's first stream of a kind.
std::vector<double> packetTimes(const std::string& path, const std::string& type);

// The sound of a file as ffmpeg decodes it: interleaved floats at the file's own rate and channels.
std::vector<float> decodeSound(const std::string& path);

// The root mean square of one channel of interleaved sound over frames [from, to).
double rms(const std::vector<float>& sound, int channels, int channel, int64_t from, int64_t to);

// The pictures of a file as ffmpeg decodes and converts them (honouring the colour tags).
struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bytes;  // 3 a pixel, rows from the top

  std::array<int, 3> at(int x, int y) const;
};
std::vector<RgbPicture> decodePictures(const std::string& path);

// Expects a file's video to be H.264 4:2:0 High of that size, as ffprobe sees it and as it decodes;
// gives its first picture (an empty one when there is none).
RgbPicture expectH264High420(const std::string& path, int width, int height);

// The types of an MPEG-4 file's top-level boxes, in order ("ftyp", "moov", "moof", "mdat", ...).
std::vector<std::string> topLevelBoxes(const std::string& path);

}  // namespace muvra::test
