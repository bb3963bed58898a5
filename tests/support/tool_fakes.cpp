// Fake outside programs: links to the one scriptable fake, and the log of their calls.
#include "tests/support/tool_fakes.h"

#include <fstream>
#include <sstream>

namespace tarnix::testing {

std::filesystem::path FakeToolProgram() { return TARNIX_FAKE_TOOL; }

ToolFakes::ToolFakes() { std::filesystem::create_directories(bin()); }

void ToolFakes::Install(const std::string& name) {
  const std::filesystem::path link = bin() / name;
  if (!std::filesystem::is_symlink(link)) std::filesystem::create_symlink(FakeToolProgram(), link);
}

void ToolFakes::Script(const std::string& name, const std::string& shell) {
  Install(name);
  WriteText(dir() / (name + ".sh"), shell);
}

std::vector<std::vector<std::string>> ToolFakes::Calls() const {
  std::vector<std::vector<std::string>> calls;
  std::ifstream log(dir() / "calls.log");
  std::string line;
  while (std::getline(log, line)) {
    std::vector<std::string> words;
    std::stringstream fields(line);
    std::string word;
    while (std::getline(fields, word, '\t')) words.push_back(word);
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
