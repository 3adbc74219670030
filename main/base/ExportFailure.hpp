#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace muvra {

// The error of every offline job (and of the screenshot writer): `message` is the text the client gets.
class ExportFailure : public std::runtime_error {
 public:
  explicit ExportFailure(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

// A reader's or writer's own words when it has them, else `otherwise`.
inline std::string reasonOr(const std::exception& error, const std::string& otherwise) {
  return *error.what() != '\0' ? error.what() : otherwise;
}

}  // namespace muvra
