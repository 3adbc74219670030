#pragma once

#include <string>
#include <vector>

namespace muvra::test {

// Points the output writers at temporary files for its lifetime.
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::string out() const;
  std::string err() const;
  std::vector<std::string> outLines() const;

 private:
  int outFd_;
  int errFd_;
};

std::vector<std::string> splitLines(const std::string& text);

}  // namespace muvra::test
