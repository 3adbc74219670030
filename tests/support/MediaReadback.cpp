/*
 * Reads finished media back through ffprobe and ffmpeg and turns their standard output into values
 * a test can compare. Every command goes through run, which throws on a non-zero status. Stream
 * facts come from ffprobe as JSON; sound and pictures come from ffmpeg as headerless raw data, so
 * their layout must be known from the arguments or from a probe made first. The expect functions
 * report mismatches as non-fatal gtest failures and carry on. Only topLevelBoxes parses the file
 * itself.
 */
#include "support/MediaReadback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/Process.hpp"

namespace muvra::test {

namespace {

// The output may be binary, zero bytes included, which the string's length preserves. Callers ask
// for errors only, and those go to the error stream, so they never mix with the data.
std::string run(const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.timeout = std::chrono::minutes(5);
  ProcessResult result = runProcess(argv, options);
  if (result.status != 0) {
    std::string command;
    for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
    throw std::runtime_error(command + " failed (status " + std::to_string(result.status) +
                             "): " + result.err);
  }
  return result.out;
}

}  // namespace

nlohmann::json ffprobe(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffprobe", "-v", "error", "-print_format", "json"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The "file:" prefix keeps a path with a colon from being read as a protocol, and one with a
  // leading dash from being read as an option.
  argv.push_back("file:" + path);
  return nlohmann::json::parse(run(argv));
}

nlohmann::json firstStream(const nlohmann::json& probe, const std::string& type) {
  for (const auto& stream : probe.value("streams", nlohmann::json::array())) {
    if (stream.value("codec_type", "") == type) return stream;
  }
  // Becomes a JSON null, which decodePictures tests for.
  return nullptr;
}

void expectH264HighBt709(const nlohmann::json& video, int width, int height) {
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["profile"], "High");
  EXPECT_EQ(video["width"], width);
  EXPECT_EQ(video["height"], height);
  EXPECT_EQ(video["color_primaries"], "bt709");
  EXPECT_EQ(video["color_transfer"], "bt709");
  EXPECT_EQ(video["color_space"], "bt709");
}

RgbPicture expectH264High420(const std::string& path, int width, int height) {
  const nlohmann::json video = firstStream(ffprobe(path, {"-show_streams"}), "video");
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["profile"], "High");
  EXPECT_EQ(video["pix_fmt"], "yuv420p");
  EXPECT_EQ(video["width"], width);
  EXPECT_EQ(video["height"], height);
  std::vector<RgbPicture> pictures = decodePictures(path);
  EXPECT_FALSE(pictures.empty()) << path;
  // The expectation above does not stop the function, so this return keeps front() off an empty
  // vector.
  if (pictures.empty()) return {};
  EXPECT_EQ(pictures.front().width, width);
  EXPECT_EQ(pictures.front().height, height);
  return std::move(pictures.front());
}

std::vector<double> packetTimes(const std::string& path, const std::string& type) {
  // Any type other than "video" selects the first audio stream.
  const std::string selector = type == "video" ? "v:0" : "a:0";
  nlohmann::json probe = ffprobe(path, {"-select_streams", selector, "-show_entries", "packet=pts_time"});
  std::vector<double> times;
  for (const auto& packet : probe.value("packets", nlohmann::json::array())) {
    times.push_back(std::stod(packet.at("pts_time").get<std::string>()));
  }
  // Packets are listed in file order, which is decoding order; with B-frames their presentation
  // times jump back and forth.
  std::sort(times.begin(), times.end());
  return times;
}

std::vector<float> decodeSound(const std::string& path) {
  const std::string raw = run({"ffmpeg", "-nostdin", "-v", "error", "-i", "file:" + path, "-map", "0:a:0",
                               "-f", "f32le", "-c:a", "pcm_f32le", "-"});
  // Whole samples only: one or two channels make no difference here, as the floats stay
  // interleaved. Copying them out avoids reading floats through a char buffer, and relies on a
  // little-endian host to match f32le.
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return samples;
}

double rms(const std::vector<float>& sound, int channels, int channel, int64_t from, int64_t to) {
  const int64_t frames = static_cast<int64_t>(sound.size()) / channels;
  from = std::clamp<int64_t>(from, 0, frames);
  // The start is clamped first so that it can serve as the lower bound here. With 48000 frames,
  // the range 47000 to 50000 shrinks to 1000 frames, and a reversed range becomes empty and gives
  // 0 instead of a division by zero.
  to = std::clamp<int64_t>(to, from, frames);
  if (to == from) return 0;
  double sum = 0;
  for (int64_t i = from; i < to; ++i) {
    const double value = sound[i * channels + channel];
    sum += value * value;
  }
  return std::sqrt(sum / static_cast<double>(to - from));
}

std::array<int, 3> RgbPicture::at(int x, int y) const {
  // In a picture 64 wide, x 2 and y 1 give (64 + 2) * 3 = 198. Coordinates are not checked, so
  // they must lie inside the picture.
  const std::size_t offset = (std::size_t(y) * width + x) * 3;
  return {bytes[offset], bytes[offset + 1], bytes[offset + 2]};
}

std::vector<RgbPicture> decodePictures(const std::string& path) {
  const nlohmann::json video = firstStream(ffprobe(path, {"-show_streams"}), "video");
  if (video.is_null()) throw std::runtime_error(path + " has no video");
  const int width = video.at("width").get<int>();
  const int height = video.at("height").get<int>();
  // Passthrough keeps one output picture per decoded frame; otherwise ffmpeg might repeat or drop
  // some to even out the rate, and counts and indices would be off.
  const std::string raw = run({"ffmpeg", "-nostdin", "-v", "error", "-i", "file:" + path, "-map", "0:v:0",
                               "-vsync", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  const std::size_t size = std::size_t(width) * height * 3;
  // The raw stream has no frame marks, so its length must divide evenly: at 64x48 a picture is
  // 9216 bytes and three make 27648. A zero size is ruled out first, since it would divide by
  // zero.
  if (size == 0 || raw.size() % size != 0) throw std::runtime_error("Unexpected picture size from " + path);
  std::vector<RgbPicture> pictures;
  for (std::size_t offset = 0; offset < raw.size(); offset += size) {
    pictures.push_back(
        {width, height, std::vector<std::uint8_t>(raw.begin() + offset, raw.begin() + offset + size)});
  }
  return pictures;
}

// Walks the boxes by their sizes without entering them. A file that cannot be opened gives an
// empty list.
std::vector<std::string> topLevelBoxes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> types;
  size_t offset = 0;
  while (offset + 8 <= data.size()) {
    uint64_t size = 0;
    // Sizes are big-endian. The cast to an unsigned byte stops values above 127 from
    // sign-extending over the higher bytes.
    for (int i = 0; i < 4; ++i) size = size << 8 | uint8_t(data[offset + i]);
    // A size of 1 means the real one follows the type as 64 bits; a size of 0 means the box runs
    // to the end of the file.
    if (size == 1) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | uint8_t(data[offset + i]);
    }
    if (size == 0) size = data.size() - offset;
    // Recorded before the size is judged, so a last box that claims more bytes than the file holds
    // is still listed.
    types.push_back(data.substr(offset + 4, 4));
    // A box cannot be smaller than its own 8-byte header, so the next offset would be meaningless.
    if (size < 8) break;
    offset += size;
  }
  return types;
}

}  // namespace muvra::test
