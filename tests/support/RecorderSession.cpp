/*
 * Speaks the recorder's protocol of one JSON document per line, and gives it something to record:
 * a window that keeps changing and a tone. A line with an "event" key is an event; command() takes
 * the first line without one as its reply. Commands and waits read from the same client and add
 * the events they meet to `events`, which can be searched afterwards.
 */
#include "support/RecorderSession.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/Process.hpp"

namespace muvra::test {

using namespace std::chrono_literals;

RecorderSession::RecorderSession(const std::map<std::string, std::optional<std::string>>& env)
    : client_({MUVRA_BINARY}, env) {}

Payload RecorderSession::command(const Payload& line, std::chrono::milliseconds timeout) {
  EXPECT_TRUE(client_.send(line.dump()));
  for (;;) {
    // The timeout starts anew with each line: at 60 s, an event after 50 s leaves another 60 s for
    // the reply.
    auto text = client_.readLine(timeout);
    if (!text) {
      ADD_FAILURE() << "no reply to " << line.dump();
      // The failure is recorded without stopping the test, and the empty object lets the caller go
      // on.
      return Payload::object();
    }
    auto parsed = Payload::parse(*text);
    if (!parsed.contains("event")) return parsed;
    events.push_back(std::move(parsed));
  }
}

std::string RecorderSession::error(const Payload& line) {
  auto reply = command(line);
  // A reply without "ok" gives null here, which is not equal to false, so it fails the expectation
  // too.
  EXPECT_EQ(reply["ok"], false) << line.dump() << " -> " << reply.dump();
  return reply.value("error", "");
}

std::optional<Payload> RecorderSession::waitForEvent(const std::string& name,
                                                     std::chrono::milliseconds timeout) {
  // One deadline covers all the lines read. Events kept earlier are not looked at; firstEvent()
  // does that.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto text = client_.readLine(left);
    if (!text) return std::nullopt;
    auto parsed = Payload::parse(*text);
    events.push_back(parsed);
    if (parsed.value("event", "") == name) return parsed;
  }
}

std::optional<Payload> RecorderSession::firstEvent(const std::string& name,
                                                   std::chrono::milliseconds timeout) {
  for (const auto& event : events) {
    // The event stays in the list, so asking again gives the same one.
    if (event.value("event", "") == name) return event;
  }
  return waitForEvent(name, timeout);
}

std::vector<std::string> RecorderSession::eventNames() const {
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event["event"]);
  return names;
}

Animator::Animator(RootBox box, uint32_t colour)
    : window_(ColourWindow::Kind::bare, box, colour), colour_(colour) {
  // Started in the body, when the window, the colour and the flag it uses have been built.
  thread_ = std::thread([this] {
    bool dim = false;
    while (!done_) {
      uint32_t c = colour_;
      // Every channel at 0xff becomes 0xd8 every other frame: the same family, new content.
      window_.fill(dim ? (c & 0xd8d8d8) : c);
      dim = !dim;
      std::this_thread::sleep_for(30ms);
    }
  });
}

Animator::~Animator() {
  // The thread paints into window_ until it sees the flag, so it is joined before the members go.
  done_ = true;
  thread_.join();
}

void Animator::paint(uint32_t colour) {
  colour_ = colour;
  // Leaves time for several repaints, which come about 30 ms apart.
  std::this_thread::sleep_for(150ms);
}

Tone::Tone(const TempDir& dir, const std::string& sink, int frequency) {
  auto path = dir.file("tone-" + sink + ".wav");
  // sox runs to its end first, so that paplay finds a complete file. The player opens it on its
  // own, so `dir` has to outlive that moment.
  auto made = runProcess({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", path, "synth", "30", "sine",
                          std::to_string(frequency), "vol", "0.5"});
  if (made.status != 0) throw std::runtime_error("sox failed: " + made.err);
  player_ = std::make_unique<TestClient>(std::vector<std::string>{"paplay", "-d", sink, path});
}

}  // namespace muvra::test
