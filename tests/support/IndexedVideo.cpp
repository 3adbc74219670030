/*
 * Makes videos whose brightness encodes the frame number, reads that number back from decoded
 * pictures, and fetches a file's first frame through ffmpeg for comparison. Both frameIndex
 * overloads invert the luma formula in makeIndexedVideo, so its offset 16 and step 2 must change
 * in all three together.
 */
#include "support/IndexedVideo.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "support/MediaFixtures.hpp"
#include "support/Process.hpp"

namespace muvra::test {

// The last of 110 frames has luma 16 + 2 · 109 = 234, just under the video-range white of 235. The
// low quantiser keeps neighbouring levels apart after encoding.
std::string makeIndexedVideo(const TempDir& dir, const std::string& name, double seconds, int rate, int width,
                             int height, const std::vector<std::string>& extra) {
  const std::string source = "nullsrc=s=" + std::to_string(width) + "x" + std::to_string(height) +
                             ":r=" + std::to_string(rate) + ":d=" + std::to_string(seconds) +
                             ",format=yuv420p,geq=lum=16+2*N:cb=128:cr=128";
  std::vector<std::string> args{"-f",       "lavfi",  "-i", source, "-c:v", "libx264", "-preset",
                                "medium",   "-qp",    "8",  "-bf",  "2",    "-g",      std::to_string(rate),
                                "-pix_fmt", "yuv420p"};
  args.insert(args.end(), extra.begin(), extra.end());
  return makeMedia(dir, name, args);
}

// Samples the middle of the plane. Luma 36 gives index 10, and 35 gives 9.5, which also rounds to
// 10.
int frameIndex(const platform::VideoPicture& picture) {
  const platform::LumaPlane luma = picture.luma();
  const int y = luma.data[(luma.height / 2) * luma.stride + luma.width / 2];
  return static_cast<int>(std::lround((y - 16) / 2.0));
}

// Frame 10 has luma 36, so R is about 23; 23 · 219 / 255 / 2 = 9.88 rounds back to 10.
int frameIndex(const platform::Image& image, int x, int y) {
  // Flat grey: R = (Y - 16) · 255 / 219.
  return static_cast<int>(std::lround(image.pixel(x, y).r * 219.0 / 255.0 / 2.0));
}

platform::Image uprightFrameByFfmpeg(const std::string& path) {
  ProcessResult probe = runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=width,height:stream_side_data=rotation", "-of",
                                    "default=noprint_wrappers=1:nokey=0", path});
  if (probe.status != 0) throw std::runtime_error("ffprobe failed: " + probe.err);
  int width = 0, height = 0, rotation = 0;
  // Reads one key=value pair a line; a file without a rotation line keeps 0.
  for (size_t at = 0; at < probe.out.size();) {
    size_t end = probe.out.find('\n', at);
    const std::string line = probe.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind("width=", 0) == 0) width = std::stoi(line.substr(6));
    if (line.rfind("height=", 0) == 0) height = std::stoi(line.substr(7));
    if (line.rfind("rotation=", 0) == 0) rotation = std::stoi(line.substr(9));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // ffprobe gives the stored size, while ffmpeg rotates the picture on output. A 64×48 video
  // turned by 90 or -90 arrives as 48×64; 180 leaves the size alone.
  if (rotation % 180 != 0) std::swap(width, height);
  ProcessResult frame = runProcess({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-frames:v", "1", "-f",
                                    "rawvideo", "-pix_fmt", "rgba", "-"});
  if (frame.status != 0) throw std::runtime_error("ffmpeg failed: " + frame.err);
  // Raw video carries no header, so the byte count is the one check before the copy: 64×48 needs
  // 12288.
  if (frame.out.size() != std::size_t(width) * height * 4) throw std::runtime_error("unexpected frame size");
  platform::Image image(width, height);
  std::memcpy(image.data(), frame.out.data(), frame.out.size());
  return image;
}

}  // namespace muvra::test
