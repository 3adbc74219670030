#pragma once

#include <string>
#include <string_view>

#include "platform/FileDescriptor.hpp"

namespace muvra::platform {

// An output that replaces its target only once it is complete. The content is written under a hidden
// temporary name in the target's folder (same file system, so the final rename is atomic, and the
// temporary name keeps the target's extension for writers that go by it); commit() renames it over the
// target. Until then an existing target stays as it was, and a ReplacedFile dropped without commit()
// removes its temporary file. A target that is a symbolic link replaces the file the link points to.
//
// Errors are std::runtime_error with the system's reason alone (strerror, e.g. "No space left on
// device"); callers put their own words around them. Not thread-safe; one owner.
class ReplacedFile {
 public:
  // Creates the temporary file (readable by all, less the umask, like any new file). Throws "not a
  // regular file" when the target is a device, FIFO or socket, which no file may replace.
  explicit ReplacedFile(const std::string& target);
  ~ReplacedFile();
  ReplacedFile(ReplacedFile&& other) noexcept;
  ReplacedFile& operator=(ReplacedFile&& other) noexcept;
  ReplacedFile(const ReplacedFile&) = delete;
  ReplacedFile& operator=(const ReplacedFile&) = delete;

  // The path to write: a temporary file that exists and is empty until written.
  const std::string& path() const { return temporary_; }
  // The path that commit() replaces (links resolved).
  const std::string& target() const { return target_; }
  // An open, writable descriptor of path(), for writers that take one; the ReplacedFile owns it.
  int fd() const { return fd_.get(); }

  // Flushes the content to disk, then renames it over the target. Throws when either fails, or when a
  // device, FIFO or socket took the target's place meanwhile; the temporary file is removed then, and
  // the target is unchanged.
  void commit();
  // Removes the temporary file now; the target is unchanged. Safe to call more than once.
  void discard() noexcept;
  bool committed() const { return committed_; }

 private:
  std::string target_;
  std::string temporary_;
  FileDescriptor fd_;
  bool committed_ = false;
};

// Replaces `target` with `bytes` through a ReplacedFile: a reader sees the old file or the whole new
// one, also after an abrupt end. Throws std::runtime_error with the system's reason.
void writeReplacing(const std::string& target, std::string_view bytes);

}  // namespace muvra::platform
