#pragma once

#include <string>
#include <vector>

#include "base/Output.hpp"

namespace muvra {

// The one-shot mode: one offline job named on the command line, one result line, status 0 or 1.
namespace OneShot {

// True when there are at least three arguments (program name first) and the second names a job.
bool accepts(const std::vector<std::string>& arguments);
// Runs the job and writes its one result line; returns the exit status.
int run(const std::vector<std::string>& arguments);

}  // namespace OneShot

// The basic facts of a media file: "width", "height", "durationMs" and "hasAudio", or "audio" for sound
// only. Throws ExportFailure.
Payload probeMedia(const std::string& path);

}  // namespace muvra
