#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Output.hpp"
#include "support/ColourWindow.hpp"
#include "support/TempDir.hpp"
#include "support/TestClient.hpp"

// The recorder binary as its parent application drives it, and what the tests make happen on the
// desktop meanwhile.
namespace muvra::test {

// The recorder as its parent application sees it: commands in, replies and events out.
class RecorderSession {
 public:
  explicit RecorderSession(const std::map<std::string, std::optional<std::string>>& env = {});

  // Sends a command and gives its reply; the events that came before the reply are kept in order.
  Payload command(const Payload& line, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // The error text of a command that must fail.
  std::string error(const Payload& line);

  // Waits for an event that may come between commands.
  std::optional<Payload> waitForEvent(const std::string& name,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The first event of that name: one already kept, else one waited for.
  std::optional<Payload> firstEvent(const std::string& name,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::vector<std::string> eventNames() const;

  TestClient& client() { return client_; }

  std::vector<Payload> events;

 private:
  TestClient client_;
};

// Repaints a window again and again so that the screen keeps changing; the colour family says which
// part of the recording a picture comes from.
class Animator {
 public:
  Animator(RootBox box, uint32_t colour);
  ~Animator();
  // Takes effect at the next repaint; waits for it.
  void paint(uint32_t colour);

 private:
  ColourWindow window_;
  std::atomic<uint32_t> colour_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A tone made by sox and played into a sink by paplay for as long as the player lives (30 s at most).
class Tone {
 public:
  Tone(const TempDir& dir, const std::string& sink, int frequency);

 private:
  std::unique_ptr<TestClient> player_;
};

}  // namespace muvra::test
