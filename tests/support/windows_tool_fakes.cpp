// Fake outside programs on Windows: the fake program (windows_fake_tool.cpp) under each tool's
// name, since a Windows process can start programs only, never a shell script.
#include "tests/support/tool_fakes.h"

namespace tarnix::testing {

// The build names the program by its path on the build machine; the cross-built tests run under
// Wine, which shows that machine's root directory as drive Z:.
std::filesystem::path FakeToolProgram() {
  const std::string built = TARNIX_FAKE_TOOL;
  return std::filesystem::path(built.starts_with("/") ? "Z:" + built : built).make_preferred();
}

std::filesystem::path ToolFakes::Program(const std::string& name) const {
  return bin() / (name + ".exe");
}

void ToolFakes::Install(const std::string& name) {
  const std::filesystem::path program = Program(name);
  if (std::filesystem::exists(program)) return;
  // A hard link costs nothing; a copy where the temporary directory is on another volume.
  std::error_code linked;
  std::filesystem::create_hard_link(FakeToolProgram(), program, linked);
  if (linked) std::filesystem::copy_file(FakeToolProgram(), program);
}

// The fake program runs as the daemon when it finds "<name>.daemon".
void ToolFakes::Daemon(const std::string& name) {
  Install(name);
  WriteText(dir() / (name + ".daemon"), "");
}

}  // namespace tarnix::testing
