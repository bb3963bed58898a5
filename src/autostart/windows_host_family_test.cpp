// On Windows the auto-start entry is the scheduled task, created through schtasks with its action
// as one argument whatever quotes and blanks it holds.
#include <gtest/gtest.h>

#include <sstream>

#include "autostart/commands.h"
#include "autostart/service_manager.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fakes.h"

namespace tarnix::autostart {
namespace {

TEST(WindowsHostFamilyTest, InstallCreatesTheScheduledTask) {
  tarnix::testing::TempHome home;
  tarnix::testing::ToolFakes tools;
  home.env().Set("PATH", tools.bin().string());
  home.env().Set("FAKE_TOOLS_DIR", tools.dir().string());
  tools.Script("schtasks", "[ \"$1\" = /query ] && exit 1\nexit 0\n");
  tools.Install("systemctl");
  auto manager = ServiceManager::Create();
  ASSERT_TRUE(manager.has_value());
  EXPECT_EQ(manager->os(), platform::OsFamily::kWindows);

  std::ostringstream out, err;
  std::istringstream in;
  console::Console console(out, err, in, false);
  ASSERT_TRUE(RunInstall(console).has_value());
  // The fake reads its arguments with CommandLineToArgvW, as schtasks does.
  EXPECT_EQ(tools.Calls(), (std::vector<std::vector<std::string>>{
                               {"schtasks", "/query", "/tn", "tarnix-node"},
                               {"schtasks", "/create", "/tn", "tarnix-node", "/tr",
                                TaskAction(manager->executable_path()), "/sc", "onlogon", "/rl",
                                "limited", "/f", "/it"}}));
  EXPECT_EQ(TaskAction(manager->executable_path()),
            "\"" + manager->executable_path().string() + "\" device heartbeat start --daemon");
}

}  // namespace
}  // namespace tarnix::autostart
