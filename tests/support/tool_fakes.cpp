// Fake outside programs: their scripts and controls, and the log of their calls; what installs a
// fake is each system's own (posix_tool_fakes.cpp, windows_tool_fakes.cpp).
#include "tests/support/tool_fakes.h"

#include <fstream>
#include <sstream>

namespace tarnix::testing {

// Fake tools kept as files under one temporary directory. bin/ holds the installed programs, and
// "<name>.sh" holds each script. "<name>.exit-after" controls the daemon. The fakes write
// "calls.log", "<name>.pids" and "<name>.env.<pid>", which this code reads back, and a missing
// file gives an empty result.
ToolFakes::ToolFakes() { std::filesystem::create_directories(bin()); }

void ToolFakes::Script(const std::string& name, const std::string& shell) {
  Install(name);
  // The script sits beside bin/, not in it, so bin/ holds only programs.
  WriteText(dir() / (name + ".sh"), shell);
}

void ToolFakes::Remove(const std::string& name) { std::filesystem::remove(Program(name)); }

void ToolFakes::ExitAfter(const std::string& name, int seconds, int status) {
  const std::filesystem::path control = dir() / (name + ".exit-after");
  // A negative count deletes the control, so later runs block until killed.
  if (seconds < 0) {
    std::filesystem::remove(control);
    return;
  }
  // For example, (5, 1) writes "5 1\n", which the daemon script reads as after and status.
  WriteText(control, std::to_string(seconds) + " " + std::to_string(status) + "\n");
}

std::vector<int> ToolFakes::Pids(const std::string& name) const {
  std::vector<int> pids;
  std::ifstream file(dir() / (name + ".pids"));
  int pid = 0;
  while (file >> pid) pids.push_back(pid);
  return pids;
}

std::string ToolFakes::EnvironmentOf(const std::string& name, int pid) const {
  const std::filesystem::path path = dir() / (name + ".env." + std::to_string(pid));
  return std::filesystem::exists(path) ? ReadText(path) : "";
}

std::vector<std::vector<std::string>> ToolFakes::Calls() const {
  std::vector<std::vector<std::string>> calls;
  std::ifstream log(dir() / "calls.log");
  std::string line;
  while (std::getline(log, line)) {
    // A last line without its line break is a call still being written.
    if (log.eof()) break;
    std::vector<std::string> words;
    std::stringstream fields(line);
    std::string word;
    while (std::getline(fields, word, '\t')) words.push_back(word);
    // getline yields no final empty field, so for "echo\t" the empty last argument is added here:
    // ["echo", ""].
    if (!line.empty() && line.back() == '\t') words.emplace_back();
    calls.push_back(std::move(words));
  }
  return calls;
}

std::vector<std::vector<std::string>> ToolFakes::Calls(const std::string& name) const {
  std::vector<std::vector<std::string>> calls;
  for (auto& call : Calls()) {
    if (!call.empty() && call[0] == name) calls.emplace_back(call.begin() + 1, call.end());
  }
  return calls;
}

}  // namespace tarnix::testing
