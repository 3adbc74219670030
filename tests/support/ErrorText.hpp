#pragma once

#include <exception>
#include <string>

namespace muvra::test {

// The text of what a call throws, or "no error" when it returns: failure texts compare in one line.
std::string errorOf(auto&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace muvra::test
