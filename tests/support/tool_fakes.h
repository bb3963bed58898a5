// Fake outside programs for tests: a directory of programs named after the tools, each answering
// as the test scripts it and recording every call. On POSIX systems they are links to
// tests/support/bin/fake-tool; on Windows copies of windows_fake_tool.exe ("<name>.exe"), which
// records the call itself and answers through that same shell fake, run by Wine's Unix side.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_home.h"

namespace tarnix::testing {

// The fake program every tool is: the shell fake, or on Windows the program copied to each name.
std::filesystem::path FakeToolProgram();

// A private set of fake programs. bin() holds only the tools installed, so a PATH of bin() alone
// makes every other tool missing; the fakes need nothing from PATH themselves. The fakes find
// their scripts and log through the variable FAKE_TOOLS_DIR, which the program under test must
// pass on to them (Environment() gives it, with PATH).
class ToolFakes {
 public:
  ToolFakes();
  ~ToolFakes();
  ToolFakes(const ToolFakes&) = delete;
  ToolFakes& operator=(const ToolFakes&) = delete;

  // Makes the tool exist: without a script it prints nothing and exits with status 0.
  void Install(const std::string& name);
  // Makes the tool missing again.
  void Remove(const std::string& name);
  // Where the tool is installed: bin()/<name>, on Windows bin()/<name>.exe.
  std::filesystem::path Program(const std::string& name) const;
  // A value for PATH: bin() first, then the system's own programs (SystemSearchPath).
  std::string PathVariable() const;
  // Installs the tool with a POSIX shell script that answers its calls: it sees the arguments as
  // "$@", prints what the tool would print and exits with the tool's status.
  void Script(const std::string& name, const std::string& shell);

  // Installs the tool as a long-running program, as a tunnel or server process is. Each run
  // appends its process ID to "<name>.pids" and writes its environment to "<name>.env.<pid>",
  // prints one line "<name> (fake) running as <pid>" on standard output, then runs until it is
  // killed. It ends on its own when told: ExitAfter. On the hang-up signal it appends "hup <pid>"
  // to "<name>.signals" and ends with status 129, as a program without a reload would. On Windows
  // it is a native process (the program's supervisor starts and ends it with the system's calls),
  // which has no hang-up signal; its environment lines are those of the process's own block.
  void Daemon(const std::string& name);
  // Later runs of the daemon end by themselves after this many seconds (0: at once, before the
  // line) with the status; a negative count runs until killed again.
  void ExitAfter(const std::string& name, int seconds, int status = 1);
  // The process IDs of the daemon's runs, in start order.
  std::vector<int> Pids(const std::string& name) const;
  // The environment a run of the daemon had, as NAME=value lines.
  std::string EnvironmentOf(const std::string& name, int pid) const;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir() / "bin"; }

  // Every call so far, in order: the tool's name followed by its arguments.
  std::vector<std::vector<std::string>> Calls() const;
  // The argument lists of one tool's calls.
  std::vector<std::vector<std::string>> Calls(const std::string& name) const;

 private:
  TempDir dir_;
};

// The search path of the system's own programs alone: "/usr/bin:/bin" on POSIX systems, the
// system folders on Windows; tools a test did not install are missing from it.
std::string SystemSearchPath();

}  // namespace tarnix::testing
