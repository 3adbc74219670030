/*
 * Redirects the program's output writers into two temporary files and reads them back as text or
 * lines. The constructor creates the files and switches the writers over, and the destructor
 * switches them back.
 */
#include "support/CapturedOutput.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

#include "base/Output.hpp"

namespace muvra::test {
namespace {

// The name is removed at once, so the file lives only as long as its descriptor and nothing is
// left behind.
int temporaryFile() {
  char name[] = "/tmp/muvra-output-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("cannot create a temporary file");
  ::unlink(name);
  return fd;
}

std::string contents(int fd) {
  std::string text;
  char chunk[4096];
  off_t offset = 0;
  for (;;) {
    // Reads at its own offset, leaving the file position where the writers continue.
    ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

}  // namespace

CapturedOutput::CapturedOutput() : outFd_(temporaryFile()), errFd_(temporaryFile()) {
  redirectOutputForTesting(outFd_, errFd_);
}

CapturedOutput::~CapturedOutput() {
  // The writers must let go of the descriptors before these are closed.
  redirectOutputForTesting(-1, -1);
  ::close(outFd_);
  ::close(errFd_);
}

std::string CapturedOutput::out() const { return contents(outFd_); }
std::string CapturedOutput::err() const { return contents(errFd_); }
std::vector<std::string> CapturedOutput::outLines() const { return splitLines(out()); }

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace muvra::test
