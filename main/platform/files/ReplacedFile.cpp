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
#include <random>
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

std::string folderOf(const std::string& target) {
  const std::filesystem::path path(target);
  return path.has_parent_path() ? path.parent_path().string() : ".";
}

std::string extensionOf(const std::string& target) {
  return std::filesystem::path(target).extension().string();
}

// ".name.XXXXXX.ext" beside the target, null-ended, as mkostemps takes it.
std::vector<char> hiddenName(const std::string& target) {
  const std::filesystem::path path(target);
  const std::string pattern =
      folderOf(target) + "/." + path.stem().string() + ".XXXXXX" + extensionOf(target);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  return name;
}

// Gives the unnamed file at `from` (its /proc/self/fd path) the name `to`; errno when taken or failed.
int linkUnnamed(const std::string& from, const std::string& to) {
  return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// A hidden name beside the target for the unnamed file, for a rename over an existing target.
std::string linkHidden(const std::string& from, const std::string& target) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::vector<char> name = hiddenName(target);
    const std::size_t at = name.size() - 1 - extensionOf(target).size() - 6;
    for (std::size_t i = 0; i < 6; ++i) name[at + i] = kLetters[random() % (sizeof kLetters - 1)];
    const std::string path(name.data());
    const int error = linkUnnamed(from, path);
    if (error == 0) return path;
    if (error != EEXIST) throwErrno(error);
  }
  throwErrno(EEXIST);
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
  // Unnamed until complete, so that a process killed while writing leaves nothing behind; file systems
  // without unnamed files get a hidden name.
  FileDescriptor unnamed(::open(folderOf(target_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  if (unnamed.valid()) {
    std::string path = "/proc/self/fd/" + std::to_string(unnamed.get());
    // Linking it into place later goes through that path.
    if (::access(path.c_str(), F_OK) == 0) {
      fd_ = std::move(unnamed);
      temporary_ = std::move(path);
      unnamed_ = true;
      return;
    }
  }
  std::vector<char> name = hiddenName(target_);
  const int fd = ::mkostemps(name.data(), static_cast<int>(extensionOf(target_).size()), O_CLOEXEC);
  if (fd < 0) throwErrno(errno);
  fd_ = FileDescriptor(fd);
  temporary_ = name.data();
  if (::fchmod(fd, 0666 & ~currentUmask() & 0777) != 0) {
    const int error = errno;
    discard();
    throwErrno(error);
  }
}

ReplacedFile::~ReplacedFile() { discard(); }

ReplacedFile::ReplacedFile(ReplacedFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(other.fd_.release()),
      unnamed_(other.unnamed_),
      committed_(other.committed_) {}

ReplacedFile& ReplacedFile::operator=(ReplacedFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temporary_ = std::exchange(other.temporary_, {});
    fd_ = FileDescriptor(other.fd_.release());
    unnamed_ = other.unnamed_;
    committed_ = other.committed_;
  }
  return *this;
}

void ReplacedFile::commit() {
  if (committed_) return;
  if (temporary_.empty()) throwErrno(ENOENT);
  // Syncing through any descriptor of the file also covers writers that reopened it by name.
  if (::fsync(fd_.get()) != 0) {
    const int error = errno;
    discard();
    throwErrno(error);
  }
  try {
    refuseSpecialTarget(target_);
    if (unnamed_) {
      linkInPlace();
    } else {
      if (!fd_.close()) throwErrno(errno);
      if (::rename(temporary_.c_str(), target_.c_str()) != 0) throwErrno(errno);
    }
  } catch (...) {
    discard();
    throw;
  }
  fd_.close();
  temporary_.clear();
  committed_ = true;
}

void ReplacedFile::linkInPlace() {
  // A new output takes its name at once; an existing one is replaced by a rename, which is atomic.
  const int error = linkUnnamed(temporary_, target_);
  if (error == 0) return;
  if (error != EEXIST) throwErrno(error);
  const std::string hidden = linkHidden(temporary_, target_);
  if (::rename(hidden.c_str(), target_.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(hidden.c_str());
    throwErrno(renameError);
  }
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
  if (!temporary_.empty() && !unnamed_) {
    ::unlink(temporary_.c_str());
  }
  temporary_.clear();
}

}  // namespace muvra::platform
