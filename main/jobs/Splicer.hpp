#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/Output.hpp"
#include "jobs/SpliceJob.hpp"
#include "platform/files/WorkFolder.hpp"
#include "platform/image/Image.hpp"

namespace muvra {

// Runs one splice job: the still clips, then the camera video, then the audio tracks, in job order,
// reporting {"ratio"} progress events for the camera video (up to 0.8 when there are audio tracks) and
// after each audio track. Still clips are written in a work folder of the job's own under the system's
// temporary folder ("muvra-splice-" + UUID) and moved into place; the folder goes at the end of the run,
// whether it succeeded or not. Every output replaces its file only once complete, so a failed job leaves
// what was there; outputs finished before a failure stay.
//
// Times are counted in ticks of 1/600 s, each millisecond value rounded on its own (halves away from
// zero). Used by one thread.
class Splicer {
 public:
  explicit Splicer(SpliceJob job);

  // The still entries {"output", "width", "height"} in the order of the still jobs. Throws ExportFailure:
  // "The output <path> is one of the job's inputs" before anything is written, "Bad video segment in
  // the splice job", "Bad audio segment in the splice job", "Cannot read image <file name>", "No video
  // track in <file name>", MediaInfo::read's text, "Cannot export <file name>" for an audio track of no
  // length, or the writer's reason ("Invalid video size W x H", "Cannot write ...").
  Payload run();

  // A clip of the picture in the work folder: H.264 at the picture's size rounded down to even (an odd
  // last column or row left out), the picture at 0 and again
  // one 1/60 s frame before the end (when that is after 0), the track ending at the duration. Returns
  // its path.
  std::string writeStillClip(const platform::Image& picture, double durationMs);

  // One still job: the picture, shrunk to fit `width` × `height` if larger, as a clip at `output`; the
  // entry reports the clip's even size.
  Payload renderStill(const SpliceStillJob& still, double width, double height);

  const std::string& workDir() const { return workDir_.path(); }

 private:
  void buildCamera(const SpliceVideoJob& camera, const std::function<void(double)>& progress, double width,
                   double height);
  void buildAudio(const SpliceAudioJob& audio);

  SpliceJob job_;
  platform::WorkFolder workDir_;
};

}  // namespace muvra
