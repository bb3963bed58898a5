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

void ToolFakes::Daemon(const std::string& name) {
  // "exec" is avoided so the process keeps the tool's own command line, as the real one has.
  Script(name, R"(env >"$FAKE_TOOLS_DIR/)" + name + R"(.env.$$"
echo $$ >>"$FAKE_TOOLS_DIR/)" +
                   name + R"(.pids"
after=-1
status=1
if [ -f "$FAKE_TOOLS_DIR/)" +
                   name + R"(.exit-after" ]; then
  read after status <"$FAKE_TOOLS_DIR/)" +
                   name + R"(.exit-after"
fi
[ "$after" = 0 ] && exit "$status"
echo ")" + name + R"( (fake) running as $$"
trap 'echo "hup $$" >>"$FAKE_TOOLS_DIR/)" +
                   name + R"(.signals"; exit 129' HUP
if [ "$after" -gt 0 ]; then
  sleep "$after" &
  wait $!
  exit "$status"
fi
# Blocks in the shell itself, with no child that a signal to the shell would leave behind.
block="$FAKE_TOOLS_DIR/)" + name + R"(.block.$$"
mkfifo "$block"
read _ <>"$block"
exit 0
)");
}

void ToolFakes::ExitAfter(const std::string& name, int seconds, int status) {
  const std::filesystem::path control = dir() / (name + ".exit-after");
  if (seconds < 0) {
    std::filesystem::remove(control);
    return;
  }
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
