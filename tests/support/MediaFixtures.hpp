#pragma once

#include <string>
#include <vector>

#include "support/TempDir.hpp"

// Media files made by the ffmpeg command line for the tests, from lavfi sources or from other files.
namespace muvra::test {

// Runs `ffmpeg <args> <dir>/<name>` (quiet, overwriting, without standard input) and gives the path of
// the file it wrote. Throws std::runtime_error with ffmpeg's own messages when it fails.
std::string makeMedia(const TempDir& dir, const std::string& name,
                      const std::vector<std::string>& ffmpegArgs);

// The same with the arguments in one text, split at white space (no shell, no quoting), e.g.
// makeMedia(dir, "a.mp4", "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 -pix_fmt yuv420p").
std::string makeMedia(const TempDir& dir, const std::string& name, const std::string& ffmpegArgs);

// Common fixtures. Video is H.264 (yuv420p) from testsrc, sound AAC from a 440 Hz sine at 48 kHz.
std::string makeVideoWithSound(const TempDir& dir, const std::string& name, int width, int height,
                               double seconds, int rate = 25);
std::string makeVideo(const TempDir& dir, const std::string& name, int width, int height, double seconds,
                      int rate = 25);
// The same as the recorder writes its screen: Rec. 709 colours, tagged so.
std::string makeRecordedVideo(const TempDir& dir, const std::string& name, int width, int height,
                              double seconds, int rate = 25);
// The container follows the name: .m4a gives AAC, .wav 16-bit PCM.
std::string makeSound(const TempDir& dir, const std::string& name, double seconds, int sampleRate = 48000,
                      int channels = 1);

// A copy of a video whose video stream carries a display matrix rotating it by `degrees` (ffmpeg's
// "rotate" stream tag, which the mp4 muxer writes into the track header's matrix).
std::string makeRotated(const TempDir& dir, const std::string& name, const std::string& source, int degrees);

// A copy of `source` without its last `bytes` bytes, as a copy cut short leaves it.
std::string makeCut(const TempDir& dir, const std::string& name, const std::string& source, int bytes);

}  // namespace muvra::test
