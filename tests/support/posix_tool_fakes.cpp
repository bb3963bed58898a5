// Fake outside programs on POSIX systems: links named after each tool to the one shell fake
// (bin/fake-tool), and the daemon as a shell script of it.
#include "tests/support/tool_fakes.h"

namespace tarnix::testing {

std::filesystem::path FakeToolProgram() { return TARNIX_FAKE_TOOL; }

ToolFakes::~ToolFakes() = default;

std::filesystem::path ToolFakes::Program(const std::string& name) const { return bin() / name; }

std::string SystemSearchPath() { return "/usr/bin:/bin"; }

std::string ToolFakes::PathVariable() const { return bin().string() + ":" + SystemSearchPath(); }

void ToolFakes::Install(const std::string& name) {
  const std::filesystem::path link = Program(name);
  if (!std::filesystem::is_symlink(link)) std::filesystem::create_symlink(FakeToolProgram(), link);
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
block="$FAKE_TOOLS_DIR/)" +
                   name + R"(.block.$$"
mkfifo "$block"
read _ <>"$block"
exit 0
)");
}

}  // namespace tarnix::testing
