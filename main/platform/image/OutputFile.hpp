#pragma once

#include <cstdint>
#include <span>
#include <string>

// A file written from the start, as the picture writers need it: created or emptied on opening,
// written in whole blocks, closed with its error reported. Errors are std::runtime_error with the
// system's reason alone (strerror, e.g. "No space left on device"); the callers put their own words
// around a failure to open.
namespace muvra::platform {

class OutputFile {
 public:
  // Creates the file (mode 0644 less the umask) or empties an existing one.
  explicit OutputFile(const std::string& path);
  ~OutputFile();  // closes without a word when close() was not called
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all bytes, retrying short writes and interruptions.
  void write(std::span<const std::uint8_t> bytes);
  void close();
  bool isOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes bytes as the whole contents of a file.
void writeFile(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace muvra::platform
