/*
 * Runs ffmpeg to build small media files in a test's temporary folder. The fixtures for video,
 * sound and rotation only assemble an argument list; the list form of makeMedia runs it and turns
 * a non-zero status into an exception, so a returned path means ffmpeg reported success. makeCut
 * works on bytes without ffmpeg. The rotated and cut fixtures need a source file that already
 * exists. Nothing is shared between calls except the folder, where reusing a name replaces the
 * earlier file.
 */
#include "support/MediaFixtures.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "support/Process.hpp"

namespace muvra::test {

namespace {

// Stream formatting keeps the filter text short: 2.0 becomes "2" and 0.04 stays "0.04". It holds
// six significant digits, so a longer fraction is rounded.
std::string number(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// Only a lower-case ".wav" ending selects PCM; every other name gets AAC, whatever its container.
std::string soundCodec(const std::string& name) { return name.ends_with(".wav") ? "pcm_s16le" : "aac"; }

}  // namespace

std::string makeMedia(const TempDir& dir, const std::string& name,
                      const std::vector<std::string>& ffmpegArgs) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), ffmpegArgs.begin(), ffmpegArgs.end());
  // The output path goes last because ffmpeg applies the options before a file name to that file.
  std::string target = dir.file(name);
  argv.push_back(target);
  ProcessOptions options;
  options.timeout = std::chrono::minutes(5);
  ProcessResult result = runProcess(argv, options);
  if (result.status != 0) {
    std::string command;
    // Joined with plain spaces for reading only: arguments that contain spaces are not quoted, so
    // the text may not paste back into a shell as it is.
    for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
    throw std::runtime_error("ffmpeg failed (status " + std::to_string(result.status) + "): " + command +
                             "\n" + result.err);
  }
  return target;
}

std::string makeMedia(const TempDir& dir, const std::string& name, const std::string& ffmpegArgs) {
  std::vector<std::string> args;
  std::istringstream words(ffmpegArgs);
  // Extraction skips runs of white space, so double spaces or line breaks make no empty arguments.
  for (std::string word; words >> word;) args.push_back(word);
  return makeMedia(dir, name, args);
}

std::string makeVideoWithSound(const TempDir& dir, const std::string& name, int width, int height,
                               double seconds, int rate) {
  return makeMedia(dir, name,
                   {"-f", "lavfi", "-i",
                    "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
                        ":rate=" + std::to_string(rate) + ":duration=" + number(seconds),
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + number(seconds),
                    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
}

std::string makeVideo(const TempDir& dir, const std::string& name, int width, int height, double seconds,
                      int rate) {
  return makeMedia(dir, name,
                   {"-f", "lavfi", "-i",
                    "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
                        ":rate=" + std::to_string(rate) + ":duration=" + number(seconds),
                    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

std::string makeRecordedVideo(const TempDir& dir, const std::string& name, int width, int height,
                              double seconds, int rate) {
  // Two steps must agree here. The scale filter converts the RGB test picture with the BT.709
  // matrix into video range, while the -color options only label the stream. Labels without the
  // filter would describe a matrix the samples were not made with, and decoded colours would
  // shift.
  return makeMedia(
      dir, name,
      {"-f", "lavfi", "-i",
       "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
           ":rate=" + std::to_string(rate) + ":duration=" + number(seconds),
       "-vf", "scale=out_color_matrix=bt709:out_range=tv", "-c:v", "libx264", "-preset", "ultrafast",
       "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"});
}

std::string makeSound(const TempDir& dir, const std::string& name, double seconds, int sampleRate,
                      int channels) {
  return makeMedia(
      dir, name,
      {"-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=" + std::to_string(sampleRate) + ":duration=" + number(seconds), "-ac",
       std::to_string(channels), "-c:a", soundCodec(name)});
}

std::string makeRotated(const TempDir& dir, const std::string& name, const std::string& source, int degrees) {
  // Stream copy leaves the coded pictures untouched, so only the rotation tag differs from the
  // source; -map 0 carries over all its streams, not just one of each kind.
  return makeMedia(
      dir, name,
      {"-i", source, "-map", "0", "-c", "copy", "-metadata:s:v:0", "rotate=" + std::to_string(degrees)});
}

std::string makeCut(const TempDir& dir, const std::string& name, const std::string& source, int bytes) {
  std::ifstream in(source, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The iterators read from the buffer and leave the stream's flags alone, so this catches a
  // source that could not be opened: failure set, end of file not set.
  if (!in && !in.eof()) throw std::runtime_error("Cannot read " + source);
  // Checked before the subtraction below, which would wrap round for a short source. Cutting 100
  // bytes from 1000 keeps the first 900; cutting all 1000 is allowed and leaves an empty file. A
  // negative count converts to a huge one and throws here.
  if (data.size() < std::size_t(bytes)) throw std::runtime_error(source + " is shorter than the cut");
  return dir.write(name, std::string_view(data).substr(0, data.size() - std::size_t(bytes)));
}

}  // namespace muvra::test
