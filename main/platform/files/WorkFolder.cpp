/*
 * Provides uniquely named scratch folders and moves finished files out of them or elsewhere. A
 * WorkFolder only picks its path when constructed, using a random UUID; create() touches the disk
 * and the destructor deletes the tree. Moving tries a plain rename first and falls back to copy,
 * sync and unlink when the two paths lie on different file systems.
 */
#include "platform/files/WorkFolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#include "platform/FileDescriptor.hpp"

namespace muvra::platform {

namespace {

[[noreturn]] void cannotMove(int error) { throw std::runtime_error(std::strerror(error)); }

// Copies the bytes and syncs them; errno of the first failure, or 0.
int copyFile(const std::string& from, const std::string& to) {
  // The source is opened first, so a missing or unreadable one is reported before the target is
  // created or truncated.
  FileDescriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return errno;
  FileDescriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  // The errno value is taken before the descriptors are destroyed, so closing them cannot change
  // the result.
  if (!target.valid()) return errno;
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    const ssize_t count = ::read(source.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (count == 0) break;
    // A write may be short: if 4096 of 65536 bytes are taken, the next one starts at offset 4096.
    for (ssize_t done = 0; done < count;) {
      const ssize_t written = ::write(target.get(), buffer.data() + done, std::size_t(count - done));
      if (written < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += written;
    }
  }
  if (::fsync(target.get()) != 0 || !target.close()) return errno;
  return 0;
}

}  // namespace

std::string randomUuid() {
  std::random_device device;
  std::array<std::uint8_t, 16> bytes{};
  // Four 32-bit draws fill the 16 bytes, the low byte of each first.
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t value = device();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(value >> (8 * j));
  }
  // Only the high four bits are replaced, so 0xAB becomes 0x4B; in byte 8 only the top two are, so
  // 0xFF becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 32 digits, 4 hyphens and the closing NUL.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

WorkFolder::WorkFolder(const std::string& prefix) {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) folder = "/tmp";
  path_ = (folder / (prefix + randomUuid())).string();
}

WorkFolder::~WorkFolder() { remove(); }

void WorkFolder::create() {
  std::error_code error;
  // A folder that already exists is not an error here.
  std::filesystem::create_directories(path_, error);
  if (error) throw std::runtime_error("Cannot create " + path_ + ": " + error.message());
}

void WorkFolder::remove() noexcept {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void moveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) {
    // The content reaches the disk before anyone renames it further.
    FileDescriptor moved(::open(to.c_str(), O_RDONLY | O_CLOEXEC));
    if (moved.valid()) ::fsync(moved.get());
    return;
  }
  // Only a move between file systems can be mended by copying; any other reason is reported as it
  // is.
  if (errno != EXDEV) cannotMove(errno);
  if (const int error = copyFile(from, to); error != 0) cannotMove(error);
  // The old file goes only after the copy has been synced and closed. If the unlink fails, both
  // files exist and the caller gets the error.
  if (::unlink(from.c_str()) != 0) cannotMove(errno);
}

}  // namespace muvra::platform
