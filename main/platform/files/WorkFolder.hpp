#pragma once

#include <string>

namespace muvra::platform {

// A new random UUID in its standard 36-character text form, upper case.
std::string randomUuid();

// A folder of a job's own under the system's temporary folder ($TMPDIR, else /tmp), named
// `prefix` + a random UUID. The name is fixed at construction; create() makes the folder (with its
// parents) and the destructor removes it with everything in it, whatever happened meanwhile.
class WorkFolder {
 public:
  explicit WorkFolder(const std::string& prefix);
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const std::string& path() const { return path_; }
  // Throws std::runtime_error "Cannot create <path>: <reason>".
  void create();
  // Removes the folder now; failures are ignored.
  void remove() noexcept;

 private:
  std::string path_;
};

// Moves a file, also across file systems (copied, synced, then removed at its old place), replacing any
// file at `to`. Throws std::runtime_error with the system's reason alone ("No space left on device");
// a copy that fails leaves `from` in place.
void moveFile(const std::string& from, const std::string& to);

}  // namespace muvra::platform
