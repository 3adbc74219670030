#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/MediaWriter.hpp"
#include "platform/VideoDecoder.hpp"
#include "platform/matte/PersonSegmenter.hpp"

namespace muvra {

// The job file of "cutout": both keys required, others ignored.
struct CutoutJob {
  std::string input;   // the camera video
  std::string output;  // the cutout video, replaced when it exists

  // Throws DecodeError naming the key at fault.
  static CutoutJob decode(const nlohmann::json& json);
  // Throws the errors of platform::readInputFile ("Cannot read <path>: <reason>", ...), or DecodeError.
  static CutoutJob load(const std::string& path);
};

// What the cutout job runs on; tests hand in their own parts.
struct CutoutPlatform {
  std::function<std::unique_ptr<platform::PersonSegmenter>()> openSegmenter = [] {
    return platform::openPersonSegmenter(platform::personModelPath());
  };
  std::function<std::unique_ptr<platform::VideoDecoder>(const std::string&)> openDecoder =
      platform::openVideoDecoder;
  platform::MediaWriterFactory openWriter = platform::openMediaWriter;
};

// The one object of a "cutout" job: turns a camera video into a cutout video, H.264 MP4 of 2v × v
// pixels, whose frames hold the centred v × v square of the camera picture on the left and its person
// matte (grey, white where the person is) on the right, with BT.709 colour tags; v is the display
// size's shorter side, made even. Each frame keeps its camera frame's time, and the track ends 20/600 s
// after the last one, so the export's camera layer finds the same frame at the same time in both
// videos. Progress events {"ratio"} at most every 0.1 s, and a last one of exactly 1.
//
// Blocking, on the calling thread, which decodes and segments; each frame's matte and output are made on
// a queue of the job's own ("muvra.cutout.matte"), and the decoder, the segmenter and the writer use
// threads of their own. The
// output is written to a temporary file beside it and replaces it only once complete: a failed job
// leaves an existing output as it was.
class CameraCutout {
 public:
  using Platform = CutoutPlatform;

  explicit CameraCutout(CutoutJob job, Platform platform = {});

  // Writes the cutout video. Throws ExportFailure: MediaInfo's errors for an input that cannot be
  // opened, "No video track in <input>", "The camera picture is empty" (a side below 2 pixels), "The
  // output <output> is one of the job's inputs", "Cannot read <input>" or the reader's reason, "Cannot
  // write <output>" or the writer's reason, "Cannot write a frame", "The camera file has no frames",
  // "Cannot finish <output>"; the segmenter's errors pass on. Called once.
  void run();

 private:
  void report(double progress);

  CutoutJob job_;
  Platform platform_;
  std::optional<std::chrono::steady_clock::time_point> lastProgress_;  // absent until the first event
};

}  // namespace muvra
