#pragma once

#include <memory>
#include <string>

#include "support/TestClient.hpp"

namespace muvra::test {

// An Xvfb of the test's own on a free display number, without window manager or monitors set up: for
// tests that need a bare server, or one they may stop. Stopped on destruction.
class PrivateXServer {
 public:
  // Throws std::runtime_error when the server does not come up.
  explicit PrivateXServer(const std::string& screen = "640x480x24");

  std::string displayName() const { return name_; }

  // Ends the server (its clients lose their connection).
  void stop() { process_.terminate(); }

  // The server's process, for a test that stops it (SIGSTOP) so that it hangs.
  pid_t pid() const { return process_.pid(); }

 private:
  TestClient process_;
  std::string name_;
};

}  // namespace muvra::test
