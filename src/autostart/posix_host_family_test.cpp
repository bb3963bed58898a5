// On Linux the auto-start entry is the systemd user unit.
#include <gtest/gtest.h>

#include <sstream>

#include "autostart/commands.h"
#include "autostart/service_manager.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fakes.h"

namespace tarnix::autostart {
namespace {

// Create() without an argument must pick Linux on this host. The systemctl fake fails only
// is-enabled, so install proceeds past the enabled check. A schtasks fake is also present, yet the
// expected call list holds no schtasks call.
TEST(PosixHostFamilyTest, InstallWritesAndEnablesTheUnit) {
  tarnix::testing::TempHome home;
  tarnix::testing::ToolFakes tools;
  home.env().Set("PATH", tools.bin().string());
  home.env().Set("FAKE_TOOLS_DIR", tools.dir().string());
  tools.Script("systemctl", "[ \"$2\" = is-enabled ] && exit 1\nexit 0\n");
  tools.Install("schtasks");
  auto manager = ServiceManager::Create();
  ASSERT_TRUE(manager.has_value());
  EXPECT_EQ(manager->os(), platform::OsFamily::kLinux);

  std::ostringstream out, err;
  std::istringstream in;
  console::Console console(out, err, in, false);
  ASSERT_TRUE(RunInstall(console).has_value());
  // The order matters: the enabled check, then the user-manager probe, then the unit reload, and
  // only then the enable.
  EXPECT_EQ(tools.Calls(), (std::vector<std::vector<std::string>>{
                               {"systemctl", "--user", "is-enabled", "tarnix-node.service"},
                               {"systemctl", "--user", "show-environment"},
                               {"systemctl", "--user", "daemon-reload"},
                               {"systemctl", "--user", "enable", "tarnix-node.service"}}));
  // The unit file lands under the temporary home.
  EXPECT_TRUE(std::filesystem::exists(UnitDirectory(home.home()) / "tarnix-node.service"));
}

}  // namespace
}  // namespace tarnix::autostart
