/*
 * Runs a child program to its end, feeding its input and draining both of its outputs in one poll
 * loop, so that neither side stalls on a full pipe. The loop lasts until both outputs have ended
 * or the deadline has passed; the child is reaped after it, and its exit status is taken then.
 * Running the recorder is the same path with the binary put before the arguments.
 */
#include "support/Process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace muvra::test {

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in[2], out[2], err[2];
  // The child's dup2 copies lose the close-on-exec flag, while these originals close at exec.
  // Otherwise the child would hold the write end of its own input and never see it end.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (const auto& [name, value] : options.env) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  ProcessResult result;
  std::string_view pending = options.input;
  // Made non-blocking, so that a large input cannot hold up the loop while the child waits for its
  // output to be read.
  int inFd = in[1];
  ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  // With nothing to write, the child sees the end of its input at once; -1 marks the end as closed
  // from here on.
  if (pending.empty() && !options.keepInputOpen) {
    ::close(inFd);
    inFd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    std::vector<pollfd> fds;
    if (outOpen) fds.push_back({out[0], POLLIN, 0});
    if (errOpen) fds.push_back({err[0], POLLIN, 0});
    if (inFd >= 0 && !pending.empty()) fds.push_back({inFd, POLLOUT, 0});
    // With 2500 ms left this waits 1000 ms at most, then the deadline is looked at again.
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (auto& fd : fds) {
      if (!fd.revents) continue;
      if (fd.fd == inFd) {
        ssize_t n = ::write(inFd, pending.data(), pending.size());
        if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
        if (n < 0 || pending.empty()) {
          if (!options.keepInputOpen || n < 0) {
            ::close(inFd);
            inFd = -1;
          }
        }
        continue;
      }
      char chunk[4096];
      ssize_t n = ::read(fd.fd, chunk, sizeof chunk);
      // A hang-up without data also arrives here, as a read of 0 bytes, and ends this stream only.
      if (n <= 0) {
        (fd.fd == out[0] ? outOpen : errOpen) = false;
        continue;
      }
      (fd.fd == out[0] ? result.out : result.err).append(chunk, static_cast<size_t>(n));
    }
  }
  if (inFd >= 0) ::close(inFd);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  if (result.timedOut) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // A program that could not be executed shows up as 127, from the child's _exit.
  if (!result.timedOut && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

ProcessResult runRecorder(const std::vector<std::string>& arguments, const ProcessOptions& options) {
  std::vector<std::string> argv{MUVRA_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runProcess(argv, options);
}

}  // namespace muvra::test
