/*
 * Makes a uniquely named folder, resolves file names beneath it and removes the whole tree on
 * destruction.
 */
#include "support/TempDir.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace muvra::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "muvra-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a folder at " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const { return (path_ / name).string(); }

std::string TempDir::write(std::string_view name, std::string_view bytes) const {
  std::string target = file(name);
  std::ofstream out(target, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing brings out write errors that the stream's destructor would swallow.
  if (!out.flush()) throw std::runtime_error("cannot write " + target);
  return target;
}

}  // namespace muvra::test
