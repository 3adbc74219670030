/*
 * Guards file input and output by asking the file system what a path refers to. Reading checks the
 * type and size on the open descriptor, then copies blocks into a string while enforcing the limit
 * again. The overwrite check compares device and inode when both files exist, and resolved paths
 * otherwise. No state is kept between calls.
 */
#include "platform/files/InputFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/FileDescriptor.hpp"

namespace muvra::platform {

namespace {

[[noreturn]] void cannotRead(const std::string& path, int error) {
  // The error number arrives by value, so building the message cannot disturb it through errno.
  throw std::runtime_error("Cannot read " + path + ": " + std::strerror(error));
}

void requireRegular(const std::string& path, const struct stat& info) {
  if (!S_ISREG(info.st_mode)) throw std::runtime_error(path + " is not a regular file");
}

}  // namespace

std::uint64_t requireRegularFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) cannotRead(path, errno);
  requireRegular(path, info);
  return static_cast<std::uint64_t>(info.st_size);
}

std::string readInputFile(const std::string& path, std::uint64_t maxBytes) {
  // O_NONBLOCK: a FIFO put in place between the check and the open must not block the open.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) cannotRead(path, errno);
  struct stat info {};
  // Examines the descriptor, not the path, so type and size belong to the file being read even if
  // the path is replaced meanwhile.
  if (::fstat(file.get(), &info) != 0) cannotRead(path, errno);
  requireRegular(path, info);
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) throw std::runtime_error(path + " is too large");
  std::string bytes;
  // The size is only a reservation; the loop runs to end of file, so a file that shrinks gives a
  // shorter string.
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      cannotRead(path, errno);
    }
    if (count == 0) break;
    // The file may grow while it is read.
    if (bytes.size() + static_cast<std::size_t>(count) > maxBytes)
      throw std::runtime_error(path + " is too large");
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  return bytes;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {
  }, second{};
  // Two missing paths count as different even when spelled alike, so callers must handle absence
  // themselves.
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

namespace {

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::filesystem::path resolved(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::weakly_canonical(path, error);
  return error ? std::filesystem::path(path).lexically_normal() : absolute;
}

}  // namespace

void refuseOutputAmongInputs(const std::string& output, const std::vector<std::string>& inputs) {
  const bool outputExists = exists(output);
  for (const std::string& input : inputs) {
    // Inodes also match hard links, whose resolved paths differ.
    const bool same =
        outputExists && exists(input) ? sameFile(output, input) : resolved(output) == resolved(input);
    if (same) throw std::runtime_error("The output " + output + " is one of the job's inputs");
  }
}

}  // namespace muvra::platform
