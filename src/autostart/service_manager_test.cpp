// The auto-start entry's query and removal against fake schtasks and systemctl.
#include "autostart/service_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fakes.h"

namespace tarnix::autostart {
namespace {

using platform::OsFamily;
using tarnix::testing::TempHome;
using tarnix::testing::ToolFakes;
using tarnix::testing::WriteText;
using Calls = std::vector<std::vector<std::string>>;

class ServiceManagerTest : public ::testing::Test {
 protected:
  ServiceManagerTest() {
    home_.env().Set("PATH", tools_.bin().string());
    home_.env().Set("FAKE_TOOLS_DIR", tools_.dir().string());
  }
  ServiceManager Manager(OsFamily os) {
    auto manager = ServiceManager::Create(os);
    EXPECT_TRUE(manager.has_value());
    return *manager;
  }
  std::filesystem::path Unit() const { return UnitDirectory(home_.home()) / "tarnix-node.service"; }

  TempHome home_;
  ToolFakes tools_;
};

TEST_F(ServiceManagerTest, WindowsQueryIsTheExitStatus) {
  tools_.Script("schtasks", "exit 1\n");
  EXPECT_FALSE(Manager(OsFamily::kWindows).IsAutoStartEnabled());
  tools_.Script("schtasks", "echo 'TaskName Next Run Time Status'\nexit 0\n");
  EXPECT_TRUE(Manager(OsFamily::kWindows).IsInstalled());
  EXPECT_EQ(tools_.Calls("schtasks"),
            (Calls{{"/query", "/tn", "tarnix-node"}, {"/query", "/tn", "tarnix-node"}}));
}

TEST_F(ServiceManagerTest, AMissingToolReadsAsNotEnabled) {
  EXPECT_FALSE(Manager(OsFamily::kWindows).IsAutoStartEnabled());
  EXPECT_FALSE(Manager(OsFamily::kLinux).IsInstalled());
}

TEST_F(ServiceManagerTest, WindowsDeleteTakesCannotFindAsAbsent) {
  struct Case {
    std::string script;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"echo 'SUCCESS: The scheduled task was deleted.'\n", std::nullopt},
      {"echo 'ERROR: The system cannot find the file specified.' >&2\nexit 1\n", std::nullopt},
      {"echo 'ERROR: Access is denied.' >&2\nexit 1\n",
       "failed to delete scheduled task: exit status 1 (output: ERROR: Access is denied.\n)"},
  };
  for (const Case& c : cases) {
    tools_.Script("schtasks", c.script);
    Status removed = Manager(OsFamily::kWindows).UninstallAutoStart();
    EXPECT_EQ(removed ? std::nullopt : std::optional(removed.error().message()), c.error)
        << c.script;
  }
  EXPECT_EQ(tools_.Calls("schtasks")[0],
            (std::vector<std::string>{"/delete", "/tn", "tarnix-node", "/f"}));
}

TEST_F(ServiceManagerTest, LinuxQueryAsksSystemd) {
  tools_.Script("systemctl", "[ \"$2\" = is-enabled ] && { echo enabled; exit 0; }\nexit 1\n");
  EXPECT_TRUE(Manager(OsFamily::kLinux).IsAutoStartEnabled());
  EXPECT_EQ(tools_.Calls("systemctl"), (Calls{{"--user", "is-enabled", "tarnix-node.service"}}));
}

TEST_F(ServiceManagerTest, LinuxUnitFileAloneCountsAsInstalled) {
  tools_.Script("systemctl", "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n");
  EXPECT_FALSE(Manager(OsFamily::kLinux).IsInstalled());
  WriteText(Unit(), "[Unit]\n");
  EXPECT_FALSE(Manager(OsFamily::kLinux).IsAutoStartEnabled());
  EXPECT_TRUE(Manager(OsFamily::kLinux).IsInstalled());
}

TEST_F(ServiceManagerTest, LinuxRemovalTakesTheUnitAndItsLinksEvenWithoutSystemd) {
  // The user manager is not reachable: systemctl fails at everything.
  tools_.Script("systemctl", "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n");
  WriteText(Unit(), "[Unit]\n");
  const auto wants = UnitDirectory(home_.home()) / "default.target.wants";
  std::filesystem::create_directories(wants);
  std::filesystem::create_symlink(Unit(), wants / "tarnix-node.service");
  WriteText(UnitDirectory(home_.home()) / "other.service", "[Unit]\n");

  ASSERT_TRUE(Manager(OsFamily::kLinux).UninstallAutoStart().has_value());
  EXPECT_FALSE(std::filesystem::exists(Unit()));
  EXPECT_FALSE(std::filesystem::is_symlink(wants / "tarnix-node.service"));
  EXPECT_TRUE(std::filesystem::exists(UnitDirectory(home_.home()) / "other.service"));
  EXPECT_EQ(tools_.Calls("systemctl"), (Calls{{"--user", "disable", "--now", "tarnix-node.service"},
                                              {"--user", "daemon-reload"}}));
  EXPECT_FALSE(Manager(OsFamily::kLinux).IsInstalled());
}

TEST_F(ServiceManagerTest, LinuxRemovalOfNothingSucceeds) {
  tools_.Script("systemctl",
                "echo 'Failed to disable unit: Unit file tarnix-node.service does not exist.' >&2\n"
                "exit 1\n");
  EXPECT_TRUE(Manager(OsFamily::kLinux).UninstallAutoStart().has_value());
  EXPECT_EQ(tools_.Calls("systemctl").size(), 1u);
}

TEST_F(ServiceManagerTest, StopsTheSupervisedNodeOnLinuxOnly) {
  tools_.Install("systemctl");
  tools_.Install("schtasks");
  Manager(OsFamily::kWindows).StopSupervisedNode();
  Manager(OsFamily::kLinux).StopSupervisedNode();
  EXPECT_EQ(tools_.Calls(), (Calls{{"systemctl", "--user", "stop", "tarnix-node.service"}}));
}

}  // namespace
}  // namespace tarnix::autostart
