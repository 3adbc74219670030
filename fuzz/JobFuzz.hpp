#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/ExportFailure.hpp"
#include "base/JsonDecode.hpp"
#include "export/SourceTimeline.hpp"

// What the fuzz targets of whole jobs share: a private folder for the files a job reads and writes, so
// that nothing outside it is touched, and standard output (the jobs' progress events) kept quiet; the
// small media some of them run on (made by fuzz/CMakeLists.txt) and the failures that are the jobs' own
// answers. A job may refuse its input in words (DecodeError, ExportFailure: the result line's "error");
// any other exception, a crash, a sanitizer report, a hang or memory beyond the fuzzer's limit is a
// finding.
namespace muvra::fuzz {

class WorkFolder {
 public:
  WorkFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "muvra-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("Cannot make the fuzz folder");
    path_ = pattern;
    // The jobs' own temporary folders go here too.
    ::setenv("TMPDIR", path_.c_str(), 1);
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) {
      ::dup2(quiet, STDOUT_FILENO);
      ::close(quiet);
    }
  }
  ~WorkFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }

  // Writes `size` bytes to the file `name` in the folder, replacing it; gives its path.
  std::string write(const std::string& name, const std::uint8_t* data, std::size_t size) const {
    const std::string path = file(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("Cannot write " + path);
    return path;
  }

 private:
  std::filesystem::path path_;
};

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
