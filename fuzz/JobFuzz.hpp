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

// What the fuzz targets of whole jobs share: a private folder for the files a job reads and writes, so
// that nothing outside it is touched, and standard output (the jobs' progress events) kept quiet.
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

}  // namespace muvra::fuzz
