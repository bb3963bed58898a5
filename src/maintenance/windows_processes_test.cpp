// Discovery and stop of real processes on Windows: a stray copy of the program that tasklist does
// not show is found through the system's process table and ended, by the platform's termination
// and by the system's taskkill.
#include <gtest/gtest.h>

#include <algorithm>

#include "maintenance/processes.h"
#include "platform/child_process.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fakes.h"

namespace tarnix::maintenance {
namespace {

bool Lists(ProcessControl& control, int pid, const std::string& name) {
  auto listed = control.List();
  EXPECT_TRUE(listed.has_value()) << listed.error().message();
  return listed && std::ranges::any_of(*listed, [&](const ProcessInfo& process) {
           return process.pid == pid && process.name == name;
         });
}

TEST(WindowsProcessControlTest, FindsAStrayCopyThroughTheTableAndEndsIt) {
  tarnix::testing::TempHome home;
  tarnix::testing::ToolFakes tools;
  // The fakes first, then the system's own programs (taskkill).
  const char* system_root = std::getenv("SystemRoot");
  home.env().Set("PATH", tools.bin().string() + ";" +
                             (system_root != nullptr ? system_root : "C:\\windows") + "\\system32");
  home.env().Set("FAKE_TOOLS_DIR", tools.dir().string());
  // A tasklist that shows nothing: whatever is found, the table found.
  tools.Script("tasklist",
               "echo '\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"'\n");
  // Copies of a program that runs until it is ended, under names like the program's.
  tools.Daemon("tarnix-stray");
  tools.Daemon("Tarnix-Other");
  auto control = MakeWindowsProcessControl(SystemWindowsProcessAccess());

  struct Case {
    std::string name;
    bool by_taskkill;
  };
  for (const Case& c : {Case{"tarnix-stray", false}, Case{"Tarnix-Other", true}}) {
    auto child = platform::ChildProcess::Spawn({.argv = {tools.Program(c.name).string()}});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    const int pid = child->pid();
    EXPECT_TRUE(Lists(*control, pid, c.name + ".exe")) << c.name;
    EXPECT_TRUE(control->IsRunning(pid)) << c.name;

    Status stopped = c.by_taskkill ? control->KillWithSystemCommand(pid) : control->Interrupt(pid);
    ASSERT_TRUE(stopped.has_value()) << c.name << ": " << stopped.error().message();
    // Wine's taskkill ends a process with status 0, Windows's with 1: only the end counts.
    ASSERT_TRUE(child->Wait().has_value());
    EXPECT_FALSE(control->IsRunning(pid)) << c.name;
    EXPECT_FALSE(Lists(*control, pid, c.name + ".exe")) << c.name;
  }
}

}  // namespace
}  // namespace tarnix::maintenance
