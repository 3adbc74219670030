#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ExportFailure.hpp"
#include "base/JsonDecode.hpp"
#include "export/SourceTimeline.hpp"

// What the fuzz targets of whole jobs share: the small media they run on (made by fuzz/CMakeLists.txt)
// and the failures that are the jobs' own answers. A job may refuse its input in words (DecodeError,
// ExportFailure: the result line's "error"); any other exception, a crash, a sanitizer report, a hang or
// memory beyond the fuzzer's limit is a finding.
namespace muvra::fuzz {

// A timeline from fuzz input; the relative paths of its pieces and stills name files of the media
// folder. Throws DecodeError.
SourceSpec mediaTimeline(std::string_view json);

template <class Run>
int job(Run&& run) {
  try {
    run();
  } catch (const DecodeError&) {
  } catch (const ExportFailure&) {
  }
  return 0;
}

}  // namespace muvra::fuzz
