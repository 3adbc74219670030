/*
 * Runs one offline job from the command line and reports it as a result line and an exit status.
 * The accepting check has to come first, because the dispatch reads the job name and its first
 * argument without testing that they exist. Each job returns a payload or throws, and the run
 * function alone turns either into output.
 */
#include "host/OneShot.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/ExportFailure.hpp"
#include "export/ExportJob.hpp"
#include "export/Exporter.hpp"
#include "export/SourceTimeline.hpp"
#include "jobs/AudioLevels.hpp"
#include "jobs/CameraCutout.hpp"
#include "jobs/ScreenActivity.hpp"
#include "jobs/ScreenText.hpp"
#include "jobs/SpliceJob.hpp"
#include "jobs/Splicer.hpp"
#include "platform/files/InputFile.hpp"
#include "services/MediaInfo.hpp"

namespace muvra {
namespace {

// A name added here also needs its own branch in runJob; without one it would be run as an export.
constexpr std::array<const char*, 7> kJobs = {"probe",    "export", "splice", "levels",
                                              "activity", "ocr",    "cutout"};

int64_t truncatedSize(double value) {
  // The range is tested before the cast because converting NaN or a value too large for the
  // integer is undefined. 1919.9 becomes 1919, and -5 becomes 0.
  if (!std::isfinite(value) || value < 0 || value > 1.0e9) return 0;
  return static_cast<int64_t>(value);
}

Payload runExport(const std::string& jobPath) {
  ExportJob job = ExportJob::load(jobPath);
  std::vector<std::string> inputs = job.inputs();
  // The job file counts as an input, so an output path naming it is refused before the exporter is
  // created.
  inputs.push_back(jobPath);
  platform::refuseOutputAmongInputs(job.output, inputs);
  // Copied now because the job is moved into the exporter on the next line, yet the reply still
  // needs the path.
  const std::string output = job.output;
  Exporter exporter(std::move(job));
  exporter.run();
  return {{"path", output}};
}

Payload runCutout(const std::string& jobPath) {
  CutoutJob job = CutoutJob::load(jobPath);
  platform::refuseOutputAmongInputs(job.output, {jobPath});
  const std::string output = job.output;
  CameraCutout cutout(std::move(job));
  cutout.run();
  return {{"path", output}};
}

Payload runSplice(const std::string& jobPath) {
  SpliceJob job = SpliceJob::load(jobPath);
  // The splicer refuses outputs among the media it reads; the job file is an input too.
  for (const SpliceStillJob& still : job.stills.value_or(std::vector<SpliceStillJob>{}))
    platform::refuseOutputAmongInputs(still.output, {jobPath});
  if (job.camera) platform::refuseOutputAmongInputs(job.camera->output, {jobPath});
  for (const SpliceAudioJob& audio : job.audio) platform::refuseOutputAmongInputs(audio.output, {jobPath});
  Splicer splicer(std::move(job));
  return {{"stills", splicer.run()}};
}

Payload runJob(const std::vector<std::string>& arguments) {
  const std::string& job = arguments[1];
  if (job == "probe") return probeMedia(arguments[2]);
  if (job == "levels") return AudioLevels::run(arguments[2]);
  if (job == "activity")
    return ScreenActivity::analyze(SourceSpec::load(arguments[2]), {}, lastPathComponent(arguments[2]));
  if (job == "ocr") {
    // Checked before the timeline is read.
    if (arguments.size() < 4) throw ExportFailure("Usage: ocr <source-json> <jobs-json>");
    return ScreenText::run(SourceSpec::load(arguments[2]), arguments[3]);
  }
  if (job == "cutout") return runCutout(arguments[2]);
  if (job == "splice") return runSplice(arguments[2]);
  // Every other accepted name is "export".
  return runExport(arguments[2]);
}

}  // namespace

namespace OneShot {

bool accepts(const std::vector<std::string>& arguments) {
  // An "ocr" call with only three arguments passes here and then fails in runJob, so it is
  // answered with a usage error and status 1.
  if (arguments.size() < 3) return false;
  for (const char* job : kJobs) {
    if (arguments[1] == job) return true;
  }
  return false;
}

int run(const std::vector<std::string>& arguments) {
  bool written;
  int status;
  try {
    Payload payload = runJob(arguments);
    written = reply(std::nullopt, std::move(payload));
    status = 0;
  } catch (const std::exception& error) {
    written = replyError(std::nullopt, error.what());
    status = 1;
  }
  if (!written) {
    // A result line that cannot be written leaves only the log to tell of it, and the status is 1
    // even if the job itself succeeded.
    log(std::string("cannot write the result line: ") + std::strerror(errno));
    return 1;
  }
  return status;
}

}  // namespace OneShot

Payload probeMedia(const std::string& path) {
  MediaInfo info = MediaInfo::read(path);
  // Video decides the shape of the reply: a file with both tracks reports hasAudio, and only a
  // file without video gets zero sizes and the "audio" key.
  if (info.video) {
    return {{"width", truncatedSize(info.size.width)},
            {"height", truncatedSize(info.size.height)},
            {"durationMs", info.durationMs},
            {"hasAudio", info.audio.has_value()}};
  }
  if (info.audio) return {{"width", 0}, {"height", 0}, {"durationMs", info.durationMs}, {"audio", true}};
  throw ExportFailure("No video or audio track in " + path);
}

}  // namespace muvra
