// Running a child program to completion with its standard streams captured.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarnix::platform {

struct ProcessOptions {
  // The program and its arguments; no shell is involved. A program name without a slash is looked
  // up in the PATH of the child's environment ("/usr/bin:/bin" when that has none).
  std::vector<std::string> argv;
  // The child's whole environment as NAME=value entries; nullopt inherits this process's.
  std::optional<std::vector<std::string>> environment;
  // Written to the child's standard input, which is then closed.
  std::string input;
  std::filesystem::path working_directory;
  // The child and everything it started in its process group are killed when it runs longer;
  // nullopt waits as long as it takes.
  std::optional<std::chrono::milliseconds> timeout;
  // NAME=value entries added to the environment above, each replacing an entry of the same name.
  std::vector<std::string> extra_environment;
  // A stop request kills the child and its group as the time-out does.
  std::stop_token stop;
  // Standard error goes where standard output goes, both in ProcessResult::output in the order
  // written (ProcessResult::error stays empty).
  bool merge_error_into_output = false;
};

struct ProcessResult {
  int exit_code = -1;      // the exit status, or -1 when a signal ended the child
  int signal = 0;          // the signal that ended the child, or 0
  bool timed_out = false;  // the child was killed because it outran the time-out
  std::string output;      // everything written to standard output
  std::string error;       // everything written to standard error
  bool stopped = false;    // the child was killed because a stop was requested
};

// Runs the program and waits for it (a ChildProcess with both output streams captured). Returns
// when the child has ended, not when its output pipes close: what its own children still write
// after a short drain (kDrainQuietAfterExit, at most kDrainLimitAfterExit) is not waited for.
// Fails only when it cannot be started ("exec: "name": executable file not found in $PATH",
// "fork/exec <program>: <cause>"); a program that fails is a result with its exit status. Safe to
// call from several threads at once.
Result<ProcessResult> RunProcess(const ProcessOptions& options);

// Why a finished child counts as failed, worded as users know it from other tools: "exit status
// 2", "signal: killed", "timed out"; nullopt when it exited with status 0.
std::optional<Error> ExitFailure(const ProcessResult& result);

// The full path of `name` found in the colon-separated `search_path`, or an error as above.
Result<std::filesystem::path> FindExecutable(const std::string& name,
                                             const std::string& search_path);

// This process's environment as NAME=value entries.
std::vector<std::string> CurrentEnvironment();

}  // namespace tarnix::platform
