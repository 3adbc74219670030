#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/TestClient.hpp"

namespace muvra::test {

// One window of a WindowClient: ClientWindow("Alpha", 640, 480).at(100, 80).withButtons({"OK"}).
struct ClientWindow {
  ClientWindow(std::optional<std::string> title_, int width_ = 400, int height_ = 300)
      : title(std::move(title_)), width(width_), height(height_) {}
  ClientWindow& at(int x_, int y_) {
    x = x_;
    y = y_;
    return *this;
  }
  ClientWindow& withButtons(std::vector<std::string> labels) {
    buttons = std::move(labels);
    return *this;
  }

  std::optional<std::string> title;  // none: the window has no title at all
  int width;
  int height;
  std::optional<int> x;  // a position request in root coordinates, with y
  std::optional<int> y;
  std::vector<std::string> buttons;  // push buttons, in a column
};

// A GTK 3 application (tests/support/window_client.py) that shows the given windows on the test
// desktop. The constructor returns once every window is mapped; the window manager may still be busy
// with them, so poll the window tree for what it decides (frame, stacking, focus).
class WindowClient {
 public:
  // `name` is the process name (/proc/PID/comm) and the WM_CLASS instance; the WM_CLASS class is the
  // name capitalised. Throws std::runtime_error when the windows do not come up in time.
  explicit WindowClient(const std::vector<ClientWindow>& windows, const std::string& name = "muvra-client",
                        std::chrono::milliseconds timeout = 30s);

  unsigned long xid(size_t window) const { return xids_.at(window); }
  pid_t pid() const { return process_.pid(); }
  TestClient& process() { return process_; }

  // Carries out a command of the client ("close 0", "title 1 New title", "move 0 100 80", "resize 0
  // 640 480", "iconify 0", "present 0", "untitle 0") and waits until it is done. Throws
  // std::runtime_error with the client's message when it fails.
  void command(const std::string& line, std::chrono::milliseconds timeout = 10s);

  // The label of the next button clicked in the window; nothing when none is clicked in time.
  std::optional<std::string> waitForClick(size_t window, std::chrono::milliseconds timeout = 10s);

 private:
  TestClient process_;
  std::vector<unsigned long> xids_;
};

}  // namespace muvra::test
