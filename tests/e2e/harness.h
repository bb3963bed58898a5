// Runs the built tarnix binary the way a user would: its own HOME, a chosen environment and
// standard input; returns the exit status and everything it printed.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/temp_home.h"

namespace tarnix::e2e {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// One user's machine: a temporary HOME and working directory, a minimal environment (PATH, HOME,
// TERM=dumb) to which tests add variables, and every outside address pointed at a closed local
// port so nothing reaches the internet.
class Machine {
 public:
  Machine();

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path ConfigPath() const { return home() / ".tarnix" / "config.json"; }
  std::filesystem::path WorkDir() const { return home() / "work"; }

  // Sets a variable for every later run; an empty name list entry is not allowed.
  void Set(const std::string& name, const std::string& value) { env_[name] = value; }
  void Unset(const std::string& name) { env_.erase(name); }

  // Runs `tarnix <args...>` with `input` on standard input.
  Outcome Run(const std::vector<std::string>& args, const std::string& input = "") const;
  // Runs another program (a sandbox copy of tarnix, or tarnix under another user) the same way.
  Outcome RunCommand(const std::vector<std::string>& argv, const std::string& input = "") const;
  // The environment every run gets, as NAME=value entries.
  std::vector<std::string> Environment() const;

 private:
  testing::TempDir home_;
  std::map<std::string, std::string> env_;
};

// The path of the binary under test.
std::filesystem::path TarnixBinary();

// What each system's programs need of the environment to run as a user's: the home directory
// ("HOME" on POSIX systems, "%USERPROFILE%" on Windows), a search path, a dumb terminal, UTF-8.
std::map<std::string, std::string> SystemEnvironment(const std::filesystem::path& home);

}  // namespace tarnix::e2e
