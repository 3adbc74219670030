/*
 * Owns a POSIX descriptor opened for writing, writes to it until all bytes are out, and closes it
 * once. An fd_ of -1 means that no file is held, after close() or a move: closing then does
 * nothing, while write() fails with EBADF.
 */
#include "platform/image/OutputFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace muvra::platform {

namespace {

// Reads errno, so it has to follow the failed call directly.
[[noreturn]] void throwErrno() { throw std::runtime_error(std::strerror(errno)); }

}  // namespace

OutputFile::OutputFile(const std::string& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
  if (fd_ < 0) throwErrno();
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed first, or its descriptor would leak.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OutputFile::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) {
    errno = EBADF;
    throwErrno();
  }
  // A short write drops only what was taken: 10 of 25 bytes leave 15 for the next round.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

void OutputFile::close() {
  // The descriptor is gone whatever close answers; only the answer is reported.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throwErrno();
}

void writeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  OutputFile file(path);
  file.write(bytes);
  // Closed here so that a late error throws; the destructor would swallow it.
  file.close();
}

}  // namespace muvra::platform
