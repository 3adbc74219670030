// The fuzz target "levels": the input is the bytes of a media file, measured by the real levels job.
// The job may refuse the file with its own error (ExportFailure); anything else is a finding.
#include <cstddef>
#include <cstdint>

#include "base/ExportFailure.hpp"
#include "fuzz/JobFuzz.hpp"
#include "jobs/AudioLevels.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const muvra::fuzz::WorkFolder folder;
  const std::string path = folder.write("input", data, size);
  try {
    (void)muvra::AudioLevels::run(path);
  } catch (const muvra::ExportFailure&) {
  }
  return 0;
}
