#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace muvra::test {

// A display server that takes connections and never answers, so that XOpenDisplay on its display
// blocks until the server goes away: the screen-capture service hanging. It claims a free display
// number the way X servers do (the lock file /tmp/.X<N>-lock, so Xvfb -displayfd passes it over) and
// listens on the display's abstract and file sockets, both of which Xlib may try.
class HungDisplayServer {
 public:
  // Throws std::runtime_error when no display number can be had.
  HungDisplayServer();
  // Closes every connection (a hung XOpenDisplay then fails) and gives the number back.
  ~HungDisplayServer();
  HungDisplayServer(const HungDisplayServer&) = delete;
  HungDisplayServer& operator=(const HungDisplayServer&) = delete;

  int number() const { return number_; }
  std::string displayName() const { return ":" + std::to_string(number_); }
  // Connections taken so far.
  size_t connections() const { return connections_; }

 private:
  bool claim(int number);
  void serve();

  int number_ = -1;
  std::string lockPath_;
  std::string socketPath_;
  int abstractSocket_ = -1;
  int fileSocket_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<size_t> connections_{0};
  std::vector<int> accepted_;
  std::thread thread_;
};

}  // namespace muvra::test
