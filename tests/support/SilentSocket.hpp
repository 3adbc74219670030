#pragma once

#include <string>

namespace muvra::test {

// A Unix socket in a fresh temporary folder that takes connections into its backlog and never answers:
// a server that hangs. `missingPath()` names a socket in the same folder that does not exist.
class SilentSocket {
 public:
  SilentSocket();
  ~SilentSocket();
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;

  const std::string& path() const { return path_; }
  std::string missingPath() const { return folder_ + "/missing"; }

 private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace muvra::test
