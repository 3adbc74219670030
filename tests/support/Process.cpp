/*
 * Runs a program to its end as a child process and gathers its standard output and error in
 * memory. The argument and environment arrays are built first, then the child is spawned on three
 * pipes, and a single poll loop feeds its input and drains both outputs together, so that a full
 * pipe on one stream does not stall the others. The child is reaped only after that loop.
 * TestClient builds its arrays with the same two helpers.
 */
#include "support/Process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace muvra::test {

// Changed names are left out of the copy and appended afterwards, so an inherited value does not
// stand beside its replacement. With A=1 and B=2 inherited and the changes A: none, C: 3, the
// result is B=2, C=3.
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    if (!changes.contains(name)) result.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// The pointers lead into the strings' own storage, so make this call once the texts are final:
// growing the vector or changing a text can leave them dangling.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw std::runtime_error("runProcess needs a program");
  int in[2], out[2], err[2];
  // Close-on-exec keeps the pipe ends from leaking into children. A child that held the write end
  // of its own input would wait for an end of file that cannot come.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  // Spawned, not forked: a forked child of this process, whose other threads may hold the allocator's
  // locks, may make only async-signal-safe calls until exec, so its arguments and environment are
  // made here beforehand.
  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = environmentWith(options.env);
  auto argumentPointers = pointers(arguments);
  auto environmentPointers = pointers(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose the close-on-exec flag, so just these three survive into the
  // program.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (!options.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  pid_t pid = -1;
  const int spawnError = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, argumentPointers.data(),
                                        environmentPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawnError != 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    ProcessResult failed;
    failed.status = 127;  // as a shell reports a program it cannot run
    failed.err = "Cannot run " + argv[0] + ": " + std::strerror(spawnError);
    return failed;
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  ProcessResult result;
  std::string_view pending = options.input;
  int inFd = in[1];
  ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  // Closing at once lets a program that reads its input see end of file instead of waiting.
  if (pending.empty() && !options.keepInputOpen) {
    ::close(inFd);
    inFd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool outOpen = true, errOpen = true;
  // Ends when both outputs reach end of file, not when the program exits: a descendant that
  // inherited one of them keeps the loop going until the deadline.
  while (outOpen || errOpen) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    std::vector<pollfd> fds;
    if (outOpen) fds.push_back({out[0], POLLIN, 0});
    if (errOpen) fds.push_back({err[0], POLLIN, 0});
    // Watched only while bytes remain; an idle pipe with room is always writable and would make
    // the loop spin.
    if (inFd >= 0 && !pending.empty()) fds.push_back({inFd, POLLOUT, 0});
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (auto& fd : fds) {
      // Any flag counts, not just POLLIN: a pipe whose writer has gone may report POLLHUP alone,
      // and the read of 0 bytes that follows is what marks the stream as ended.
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
      if (n <= 0) {
        (fd.fd == out[0] ? outOpen : errOpen) = false;
        continue;
      }
      (fd.fd == out[0] ? result.out : result.err).append(chunk, static_cast<size_t>(n));
      // Searches all the output so far, since the text may be split between two reads ("REA", then
      // "DY"). The loop goes on after the kill to collect what is still in the pipes.
      if (!result.killed && !options.killOnOutput.empty() &&
          result.out.find(options.killOnOutput) != std::string::npos) {
        ::kill(pid, SIGKILL);
        result.killed = true;
      }
    }
  }
  // Must come before waitpid: a program that closed its outputs but still reads its input would
  // otherwise never end.
  if (inFd >= 0) ::close(inFd);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  if (result.timedOut) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  if (!result.timedOut && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

ProcessResult runRecorder(const std::vector<std::string>& arguments, const ProcessOptions& options) {
  std::vector<std::string> argv{MUVRA_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runProcess(argv, options);
}

}  // namespace muvra::test
