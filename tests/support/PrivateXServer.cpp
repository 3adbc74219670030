#include "support/PrivateXServer.hpp"

#include <stdexcept>

namespace muvra::test {

// Xvfb writes the display number it took to standard output, once it listens; on standard error it
// reports each number it passed over, which is noise here. -noreset: without it the server resets
// whenever its last client leaves, and a connection made meanwhile is refused.
PrivateXServer::PrivateXServer(const std::string& screen)
    : process_({"sh", "-c",
                "exec Xvfb -displayfd 1 -noreset -nolisten tcp -screen 0 " + screen + " 2>/dev/null"}) {
  auto number = process_.readLine(20s);
  if (!number || number->empty()) throw std::runtime_error("Xvfb did not start");
  name_ = ":" + *number;
}

}  // namespace muvra::test
