// The fuzz target "splice": the input is a splice job file, run by the real splicer on small media made
// once (a camera file with sound, a sound file, a picture). Every path of the job stays inside the fuzz
// folder: an input names one of those files by its file name (any other name is a file that does not
// exist), an output is written under out/. Jobs that are not small (sizes above 320 pixels, times
// beyond 5 s, more than a few pieces) are left out, so that each run takes well under a second. The
// job may refuse the input with its own error (DecodeError, ExportFailure); anything else is a finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/ExportFailure.hpp"
#include "base/JsonDecode.hpp"
#include "fuzz/DecoderFuzz.hpp"
#include "fuzz/JobFuzz.hpp"
#include "jobs/SpliceJob.hpp"
#include "jobs/Splicer.hpp"

namespace {

constexpr double kLongestMs = 5000;
constexpr std::int64_t kLargest = 320;
constexpr std::size_t kMostPieces = 6;

class Media {
 public:
  Media() {
    std::filesystem::create_directories(folder.file("media"));
    std::filesystem::create_directories(folder.file("out"));
    make("camera.mp4",
         "-f lavfi -i testsrc=size=64x48:rate=30:duration=1 -f lavfi -i sine=frequency=440:duration=1 "
         "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest");
    make("sound.m4a", "-f lavfi -i sine=frequency=300:duration=1 -c:a aac");
    make("sound.wav", "-f lavfi -i sine=frequency=300:duration=0.5");
    make("picture.png", "-f lavfi -i testsrc=size=33x21 -frames:v 1");
  }

  // The file an input path of the job stands for.
  std::string input(const std::string& path) const {
    return folder.file("media/" + std::filesystem::path(path).filename().string());
  }
  // Empties out/, so that a long run does not fill the disk.
  void clearOutputs() const {
    std::filesystem::remove_all(folder.file("out"));
    std::filesystem::create_directories(folder.file("out"));
  }

  // Where an output of the job is written.
  std::string output(const std::string& path) const {
    std::string name = std::filesystem::path(path).filename().string();
    if (name.empty() || name == "." || name == "..") name = "out";
    return folder.file("out/" + name);
  }

  const muvra::fuzz::WorkFolder folder;

 private:
  void make(const std::string& name, const std::string& arguments) const {
    const std::string command =
        "ffmpeg -nostdin -v error -y " + arguments + " '" + folder.file("media/" + name) + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("Cannot make " + name);
  }
};

bool small(double ms) { return std::isfinite(ms) && std::abs(ms) <= kLongestMs; }
bool small(const std::optional<double>& ms) { return !ms || small(*ms); }
bool small(const std::optional<std::int64_t>& size) {
  return !size || (*size >= -kLargest && *size <= kLargest);
}

// Moves the job's paths into the fuzz folder; false for a job that is not small.
bool confine(muvra::SpliceJob& job, const Media& media) {
  if (!small(job.width) || !small(job.height)) return false;
  if (job.stills) {
    if (job.stills->size() > kMostPieces) return false;
    for (muvra::SpliceStillJob& still : *job.stills) {
      if (!small(still.durationMs)) return false;
      still.image = media.input(still.image);
      still.output = media.output(still.output);
    }
  }
  if (job.camera) {
    muvra::SpliceVideoJob& camera = *job.camera;
    if (camera.segments.size() > kMostPieces || !small(camera.width) || !small(camera.height)) return false;
    camera.output = media.output(camera.output);
    double total = 0;  // the camera video is rendered frame by frame: its whole length must be small
    for (muvra::SpliceVideoSegment& segment : camera.segments) {
      if (!small(segment.fromMs) || !small(segment.toMs) || !small(segment.durationMs) ||
          !small(segment.blankMs))
        return false;
      total += std::abs(segment.durationMs.value_or(0)) + std::abs(segment.blankMs.value_or(0)) +
               std::abs(segment.toMs.value_or(0) - segment.fromMs.value_or(0));
      if (segment.path) segment.path = media.input(*segment.path);
      if (segment.image) segment.image = media.input(*segment.image);
    }
    if (total > kLongestMs) return false;
  }
  if (job.audio.size() > kMostPieces) return false;
  for (muvra::SpliceAudioJob& audio : job.audio) {
    if (audio.segments.size() > kMostPieces) return false;
    audio.output = media.output(audio.output);
    for (muvra::SpliceAudioSegment& segment : audio.segments) {
      if (!small(segment.fromMs) || !small(segment.toMs) || !small(segment.silenceMs)) return false;
      if (segment.path) segment.path = media.input(*segment.path);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Media media;
  std::optional<muvra::SpliceJob> job;
  try {
    job = muvra::SpliceJob::decode(muvra::decode::parse(muvra::fuzz::textOf(data, size)));
  } catch (const muvra::DecodeError&) {
    return 0;
  }
  if (!confine(*job, media)) return 0;
  try {
    (void)muvra::Splicer(std::move(*job)).run();
  } catch (const muvra::ExportFailure&) {
  }
  media.clearOutputs();
  return 0;
}
