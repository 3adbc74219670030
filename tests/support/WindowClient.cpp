/*
 * Drives a Python helper that shows the windows a test asks for, described to it in one JSON
 * argument. The helper answers in JSON lines: the constructor collects window ids from "mapped"
 * lines until "ready" comes, and afterwards commands and clicks are awaited by matching lines.
 * Lines that do not match stay with the client, so a click reported during a command can still be
 * found later.
 */
#include "support/WindowClient.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace muvra::test {

namespace {

std::string specOf(const std::vector<ClientWindow>& windows, const std::string& name) {
  nlohmann::json spec{{"name", name}, {"windows", nlohmann::json::array()}};
  for (const auto& window : windows) {
    nlohmann::json entry{{"width", window.width}, {"height", window.height}, {"buttons", window.buttons}};
    if (window.title) entry["title"] = *window.title;
    // A position counts only as a pair; with just one coordinate set, neither is passed on.
    if (window.x && window.y) {
      entry["x"] = *window.x;
      entry["y"] = *window.y;
    }
    spec["windows"].push_back(entry);
  }
  return spec.dump();
}

// Parsing without exceptions turns text that is not JSON into a discarded value, and so into an
// empty object. Such a line matches no event and is passed over.
nlohmann::json eventOf(const std::string& line) {
  auto event = nlohmann::json::parse(line, nullptr, false);
  return event.is_object() ? event : nlohmann::json::object();
}

bool isEvent(const std::string& line, const char* name) { return eventOf(line).value("event", "") == name; }

}  // namespace

WindowClient::WindowClient(const std::vector<ClientWindow>& windows, const std::string& name,
                           std::chrono::milliseconds timeout)
    : process_(
          {"/usr/bin/python3", MUVRA_SOURCE_DIR "/tests/support/window_client.py", specOf(windows, name)}),
      xids_(windows.size(), 0) {
  // One deadline for all the windows together, not one for each.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line =
        process_.waitForLine([](const std::string& l) { return isEvent(l, "mapped") || isEvent(l, "ready"); },
                             std::max(left, std::chrono::milliseconds(0)));
    if (!line) throw std::runtime_error("The window client did not show its windows in time");
    auto event = eventOf(*line);
    if (event["event"] == "ready") return;
    // at() throws on an index beyond the windows asked for; a window not reported before "ready"
    // keeps the id 0.
    xids_.at(event["window"].get<size_t>()) = event["xid"].get<unsigned long>();
  }
}

void WindowClient::command(const std::string& line, std::chrono::milliseconds timeout) {
  if (!process_.send(line)) throw std::runtime_error("The window client has quit");
  auto answer = process_.waitForLine(
      [&](const std::string& l) {
        // "done" must repeat the command, so a late answer to a different one is not mistaken for
        // this one. An "error" is taken whatever it refers to.
        auto event = eventOf(l);
        return (event.value("event", "") == "done" && event.value("command", "") == line) ||
               event.value("event", "") == "error";
      },
      timeout);
  if (!answer) throw std::runtime_error("The window client did not carry out \"" + line + "\" in time");
  auto event = eventOf(*answer);
  if (event["event"] == "error") throw std::runtime_error(event.value("message", "error"));
}

std::optional<std::string> WindowClient::waitForClick(size_t window, std::chrono::milliseconds timeout) {
  auto line = process_.waitForLine(
      [&](const std::string& l) {
        auto event = eventOf(l);
        // A click without a window number becomes the largest size_t, which matches no real index.
        return event.value("event", "") == "clicked" && event.value("window", size_t(-1)) == window;
      },
      timeout);
  if (!line) return std::nullopt;
  // An empty string means that the click's line named no button; nothing at all means that no
  // click came.
  return eventOf(*line).value("button", "");
}

}  // namespace muvra::test
