/*
 * Claims a free X display number by its lock file and sockets, then accepts clients on a thread
 * that never answers them. The constructor settles the number, sockets and pipe before it starts
 * serve(), so the thread can read them without a lock. While it runs, accepted_ belongs to the
 * thread alone, and connections_ is atomic because callers may read it meanwhile. A byte in the
 * wake_ pipe ends the thread.
 */
#include "support/HungDisplayServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace muvra::test {

namespace {

constexpr const char* socketFolder = "/tmp/.X11-unix";

// Binds and listens; -1 when the address is taken.
int listenAt(const std::string& path, bool abstract) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t offset = abstract ? 1 : 0;  // an abstract name starts with a NUL byte
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  // An abstract name is exactly as long as the length says, so no closing NUL is counted; a file
  // path includes its own. For "/tmp/.X11-unix/X64", 18 characters, both come to 19 bytes after
  // the offset of sun_path.
  auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

HungDisplayServer::HungDisplayServer() {
  // The umask may strip bits from mkdir's mode, so chmod sets them again, but only on a folder
  // created here.
  if (::mkdir(socketFolder, 01777) == 0) ::chmod(socketFolder, 01777);
  // Far above the numbers real servers and Xvfb -displayfd start from.
  for (int number = 64; number < 1000 && number_ < 0; ++number) claim(number);
  if (number_ < 0) throw std::runtime_error("No free display number for the hung display server");
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { serve(); });
}

bool HungDisplayServer::claim(int number) {
  std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
  std::string path = std::string(socketFolder) + "/X" + std::to_string(number);
  // O_EXCL makes test and creation one step: if the lock exists, the number is passed over.
  int lockFd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (lockFd < 0) return false;
  char pid[16];
  int length = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
  bool written = ::write(lockFd, pid, static_cast<size_t>(length)) == length;
  ::close(lockFd);

  struct stat existing;
  int abstractFd = written ? listenAt(path, true) : -1;
  // A path that already exists, even as a dangling link, rules the number out and is left in
  // place.
  int fileFd = abstractFd >= 0 && ::lstat(path.c_str(), &existing) != 0 ? listenAt(path, false) : -1;
  if (fileFd < 0) {
    if (abstractFd >= 0) ::close(abstractFd);
    ::unlink(lock.c_str());
    return false;
  }
  number_ = number;
  lockPath_ = lock;
  socketPath_ = path;
  abstractSocket_ = abstractFd;
  fileSocket_ = fileFd;
  return true;
}

void HungDisplayServer::serve() {
  for (;;) {
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {abstractSocket_, POLLIN, 0}, {fileSocket_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the sockets, so shutdown goes ahead of waiting clients.
    if (fds[0].revents) return;
    for (int i = 1; i < 3; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int client = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Kept open and never read or written: the client waits for a setup reply that never comes.
      accepted_.push_back(client);
      ++connections_;
    }
  }
}

HungDisplayServer::~HungDisplayServer() {
  char wake = 0;
  [[maybe_unused]] auto written = ::write(wake_[1], &wake, 1);
  // Joined before any descriptor is closed, as the thread still polls them and appends to
  // accepted_ until it ends.
  thread_.join();
  for (int fd : accepted_) ::close(fd);
  for (int fd : {abstractSocket_, fileSocket_, wake_[0], wake_[1]}) ::close(fd);
  ::unlink(socketPath_.c_str());
  ::unlink(lockPath_.c_str());
}

}  // namespace muvra::test
