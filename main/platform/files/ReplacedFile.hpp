#pragma once

#include <string>
#include <string_view>

#include "platform/FileDescriptor.hpp"

namespace muvra::platform {

// An output that replaces its target only once it is complete. The content is written to an unnamed
// file in the target's folder (O_TMPFILE), which commit() links into place, through a rename when a
// target exists (same file system, so it is atomic). A process that dies before then leaves the folder
// as it was. Where the file system has no unnamed files, the content is written under a hidden name
// beside the target (".name.XXXXXX.ext", keeping the extension for writers that go by it), which
// commit() renames over the target, and which only an abrupt end leaves behind. Until commit() an
// existing target stays as it was, and a ReplacedFile dropped without commit() leaves nothing. A target
// that is a symbolic link replaces the file the link points to.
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

  // A path that opens the file being written, for writers that take a name: the unnamed file's
  // /proc/self/fd entry (valid while the ReplacedFile lives; it cannot be renamed or removed), else the
  // hidden file. The file exists and is empty until written.
  const std::string& path() const { return temporary_; }
  // The path that commit() replaces (links resolved).
  const std::string& target() const { return target_; }
  // An open, readable and writable descriptor of path(), for writers that take one; the ReplacedFile
  // owns it.
  int fd() const { return fd_.get(); }

  // Flushes the content to disk, then renames it over the target. Throws when either fails, or when a
  // device, FIFO or socket took the target's place meanwhile; the temporary file is removed then, and
  // the target is unchanged.
  void commit();
  // Removes the file being written now; the target is unchanged. Safe to call more than once.
  void discard() noexcept;
  bool committed() const { return committed_; }

 private:
  void linkInPlace();

  std::string target_;
  std::string temporary_;
  FileDescriptor fd_;
  bool unnamed_ = false;
  bool committed_ = false;
};

// Replaces `target` with `bytes` through a ReplacedFile: a reader sees the old file or the whole new
// one, also after an abrupt end. Throws std::runtime_error with the system's reason.
void writeReplacing(const std::string& target, std::string_view bytes);

}  // namespace muvra::platform
