/*
 * Listens on a Unix socket without ever accepting, so that clients connect through the kernel's
 * backlog and then wait for an answer in vain.
 */
#include "support/SilentSocket.hpp"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace muvra::test {

SilentSocket::SilentSocket() {
  char folder[] = "/tmp/muvra-silent-XXXXXX";
  if (!::mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
  folder_ = folder;
  path_ = folder_ + "/socket";
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on " + path_);
  }
}

SilentSocket::~SilentSocket() {
  // The socket file has to go before the folder, because rmdir removes only an empty one.
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
  ::rmdir(folder_.c_str());
}

}  // namespace muvra::test
