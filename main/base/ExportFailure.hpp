#pragma once

#include <stdexcept>
#include <string>

namespace muvra {

// The error of every offline job (and of the screenshot writer): `message` is the text the client gets.
class ExportFailure : public std::runtime_error {
 public:
  explicit ExportFailure(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

}  // namespace muvra
