#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace muvra::test {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed by a signal or timed out
  bool timedOut = false;
  bool killed = false;  // by the test, on `killOnOutput`
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string input;                                      // written to standard input, then closed
  bool keepInputOpen = false;                             // leave standard input open until the end
  std::map<std::string, std::optional<std::string>> env;  // set, or unset when empty
  std::chrono::milliseconds timeout{60'000};
  std::string workingDirectory;  // the child's, when not empty
  // Kills the process (SIGKILL, as a crash or the system would) once its standard output holds this.
  std::string killOnOutput;
};

// This process's environment with `changes` made (set, or unset when empty), as NAME=VALUE texts.
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes);

// The texts' characters as the null-ended array that exec and spawn take; valid while `strings` is.
std::vector<char*> pointers(std::vector<std::string>& strings);

// Runs a program to its end and collects what it wrote.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs the recorder binary built beside the tests.
ProcessResult runRecorder(const std::vector<std::string>& arguments, const ProcessOptions& options = {});

}  // namespace muvra::test
