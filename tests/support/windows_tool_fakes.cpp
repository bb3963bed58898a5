// Fake outside programs on Windows: the fake program (windows_fake_tool.cpp) under each tool's
// name, since a Windows process can start programs only, never a shell script.
#include <chrono>
#include <thread>

#include "tests/support/tool_fakes.h"

namespace tarnix::testing {

// The build names the program by its path on the build machine; the cross-built tests run under
// Wine, which shows that machine's root directory as drive Z:.
std::filesystem::path FakeToolProgram() {
  const std::string built = TARNIX_FAKE_TOOL;
  return std::filesystem::path(built.starts_with("/") ? "Z:" + built : built).make_preferred();
}

// Under Wine a fake that has just ended keeps its program file a moment longer, and the file
// removed meanwhile goes only once it is let go, after its directory's removal failed. So the
// removal is tried again, for a bounded time.
ToolFakes::~ToolFakes() {
  constexpr int kRemovalAttempts = 200;
  constexpr std::chrono::milliseconds kRemovalPause{10};
  for (int attempt = 0; attempt < kRemovalAttempts; ++attempt) {
    std::error_code error;
    std::filesystem::remove_all(dir(), error);
    if (!std::filesystem::exists(dir(), error)) return;
    std::this_thread::sleep_for(kRemovalPause);
  }
}

std::filesystem::path ToolFakes::Program(const std::string& name) const {
  return bin() / (name + ".exe");
}

std::string SystemSearchPath() { return "C:\\windows\\system32;C:\\windows"; }

std::string ToolFakes::PathVariable() const { return bin().string() + ";" + SystemSearchPath(); }

void ToolFakes::Install(const std::string& name) {
  const std::filesystem::path program = Program(name);
  if (std::filesystem::exists(program)) return;
  // A copy, never a hard link: Wine refuses to remove a file while any link to it runs as a
  // program, so links would tie every test's directory to the fakes the others are running.
  std::filesystem::copy_file(FakeToolProgram(), program);
}

// The fake program runs as the daemon when it finds "<name>.daemon".
void ToolFakes::Daemon(const std::string& name) {
  Install(name);
  WriteText(dir() / (name + ".daemon"), "");
}

}  // namespace tarnix::testing
