/*
 * Forks the program at MUVRA_BINARY with its standard input and output joined to two pipes, so
 * that a benchmark can send it lines and time the answers. The destructor closes both pipes first,
 * which ends the child's input, and then waits for it to exit.
 */
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace muvra::bench {

// The recorder binary in its long-running mode, over pipes.
class RecorderProcess {
 public:
  RecorderProcess() {
    int in[2], out[2];
    if (::pipe(in) || ::pipe(out)) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(MUVRA_BINARY, MUVRA_BINARY, nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~RecorderProcess() {
    ::close(toChild_);
    ::close(fromChild_);
    int status;
    ::waitpid(pid_, &status, 0);
  }

  // Writes a command line and reads the next line of output.
  std::string roundTrip(const std::string& line) {
    send(line);
    return readLine();
  }

  void send(const std::string& line) {
    if (::write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("write failed");
  }

  // Reads byte by byte so that nothing after the newline is taken from the next call. If the
  // output ends early, what has arrived is returned, possibly nothing.
  std::string readLine() {
    std::string reply;
    char c;
    while (::read(fromChild_, &c, 1) == 1 && c != '\n') reply.push_back(c);
    return reply;
  }

 private:
  pid_t pid_;
  int toChild_;
  int fromChild_;
};

}  // namespace muvra::bench
