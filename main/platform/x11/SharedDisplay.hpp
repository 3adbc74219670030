#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/x11/XDisplay.hpp"

namespace muvra::platform::x11 {

// One connection that a service's short questions share, kept open under a lock: opening one costs more
// than asking them. It is opened on the first question and again when it broke.
class SharedDisplay {
 public:
  // The display to use; "" means $DISPLAY.
  explicit SharedDisplay(std::string displayName);

  // Runs `question` on the connection; nothing when no server answers, the question throws
  // std::runtime_error, or the connection breaks during the question.
  template <class T>
  std::optional<T> ask(const std::function<T(XDisplay&)>& question) {
    std::optional<T> answer;
    if (!use([&](XDisplay& display) { answer.emplace(question(display)); })) return std::nullopt;
    return answer;
  }

 private:
  // Whether `work` ran to its end on a connection that still holds.
  bool use(const std::function<void(XDisplay&)>& work);

  std::string displayName_;
  std::mutex lock_;
  std::optional<XDisplay> display_;
};

}  // namespace muvra::platform::x11
