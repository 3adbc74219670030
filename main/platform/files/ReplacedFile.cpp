/*
 * Writes new content to a hidden temporary file beside its target and renames it into place on
 * commit. The constructor settles the real target and opens the temporary file, the caller writes
 * through the descriptor or the path, and commit() syncs, closes, checks the target again and
 * renames. A non-empty temporary name means there is still a file to remove, so each failure path
 * and the destructor can go through discard().
 */
#include "platform/files/ReplacedFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace muvra::platform {

namespace {

[[noreturn]] void throwErrno(int error) { throw std::runtime_error(std::strerror(error)); }

// The process's umask, read without changing it (umask() is process-wide and would race other
// threads).
mode_t currentUmask() {
  // The kernel gives the mask as octal text such as "Umask:", a tab, "0022"; strtoul skips the
  // blank and reads 18, that is 022. When no such line can be read, 022 is assumed.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

std::string resolvedTarget(const std::string& target) {
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(target, error);
    if (!error) return resolved.string();
  }
  return target;
}

// A device, FIFO or socket at the target is never replaced by a file (a folder fails the rename).
void refuseSpecialTarget(const std::string& target) {
  // A target that does not exist fails stat() and passes, since there is nothing to protect.
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode))
    throw std::runtime_error("not a regular file");
}

}  // namespace

ReplacedFile::ReplacedFile(const std::string& target) : target_(resolvedTarget(target)) {
  refuseSpecialTarget(target_);
  const std::filesystem::path path(target_);
  const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
  const std::string extension = path.extension().string();
  // For "out/clip.mp4" the pattern is "out/.clip.XXXXXX.mp4" with a suffix length of 4, so only
  // the six X are replaced.
  std::string pattern = folder + "/." + path.stem().string() + ".XXXXXX" + extension;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemps(name.data(), static_cast<int>(extension.size()), O_CLOEXEC);
  if (fd < 0) throwErrno(errno);
  fd_ = FileDescriptor(fd);
  temporary_ = name.data();
  // mkostemps creates the file with mode 0600, so the usual mode is set here: with a umask of 022,
  // 0666 becomes 0644.
  if (::fchmod(fd, 0666 & ~currentUmask() & 0777) != 0) {
    const int error = errno;
    // The destructor does not run when a constructor throws, so the file is removed by hand; errno
    // is saved first because the cleanup may change it.
    discard();
    throwErrno(error);
  }
}

ReplacedFile::~ReplacedFile() { discard(); }

ReplacedFile::ReplacedFile(ReplacedFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(other.fd_.release()),
      committed_(other.committed_) {}

ReplacedFile& ReplacedFile::operator=(ReplacedFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is given up before its name is overwritten, or it would stay on disk.
    discard();
    target_ = std::move(other.target_);
    temporary_ = std::exchange(other.temporary_, {});
    fd_ = FileDescriptor(other.fd_.release());
    committed_ = other.committed_;
  }
  return *this;
}

void ReplacedFile::commit() {
  if (committed_) return;
  // After discard() or a move there is nothing to rename.
  if (temporary_.empty()) throwErrno(ENOENT);
  // Syncing through any descriptor of the file also covers writers that reopened it by name.
  if (::fsync(fd_.get()) != 0 || !fd_.close()) {
    const int error = errno;
    discard();
    throwErrno(error);
  }
  try {
    refuseSpecialTarget(target_);
  } catch (...) {
    discard();
    throw;
  }
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    discard();
    throwErrno(error);
  }
  // The name no longer belongs to this object, so a later discard() must not unlink it.
  temporary_.clear();
  committed_ = true;
}

void writeReplacing(const std::string& target, std::string_view bytes) {
  ReplacedFile file(target);
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.fd(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno);
    }
    // A write may take only part of the bytes; the rest goes round again. Empty input skips the
    // loop and commits an empty file.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  file.commit();
}

void ReplacedFile::discard() noexcept {
  fd_.close();
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

}  // namespace muvra::platform
