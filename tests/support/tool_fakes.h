// Fake outside programs for tests: a directory of links to tests/support/bin/fake-tool, each
// answering as the test scripts it and recording every call.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_home.h"

namespace tarnix::testing {

// The fake program every link points to.
std::filesystem::path FakeToolProgram();

// A private set of fake programs. bin() holds only the tools installed, so a PATH of bin() alone
// makes every other tool missing; the fakes need nothing from PATH themselves. The fakes find
// their scripts and log through the variable FAKE_TOOLS_DIR, which the program under test must
// pass on to them (Environment() gives it, with PATH).
class ToolFakes {
 public:
  ToolFakes();

  // Makes the tool exist: without a script it prints nothing and exits with status 0.
  void Install(const std::string& name);
  // Installs the tool with a POSIX shell script that answers its calls: it sees the arguments as
  // "$@", prints what the tool would print and exits with the tool's status.
  void Script(const std::string& name, const std::string& shell);

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir() / "bin"; }

  // Every call so far, in order: the tool's name followed by its arguments.
  std::vector<std::vector<std::string>> Calls() const;
  // The argument lists of one tool's calls.
  std::vector<std::vector<std::string>> Calls(const std::string& name) const;

 private:
  TempDir dir_;
};

}  // namespace tarnix::testing
