// The auto-start entry's installation, query, status and removal against fake schtasks and
// systemctl.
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

TEST_F(ServiceManagerTest, WindowsInstallCreatesTheLogOnTask) {
  tools_.Install("schtasks");
  ServiceManager manager = Manager(OsFamily::kWindows);
  ASSERT_TRUE(manager.InstallAutoStart().has_value());
  EXPECT_EQ(
      tools_.Calls("schtasks"),
      (Calls{{"/create", "/tn", "tarnix-node", "/tr",
              "\"" + manager.executable_path().string() + "\" device heartbeat start --daemon",
              "/sc", "onlogon", "/rl", "limited", "/f", "/it"}}));

  tools_.Script("schtasks", "echo 'ERROR: Access is denied.'\nexit 1\n");
  Status refused = manager.InstallAutoStart();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to create scheduled task: exit status 1 (output: ERROR: Access is denied.\n)");
}

TEST_F(ServiceManagerTest, LinuxInstallWritesAndEnablesTheUnit) {
  tools_.Install("systemctl");
  ServiceManager manager = Manager(OsFamily::kLinux);
  ASSERT_TRUE(manager.InstallAutoStart().has_value());
  EXPECT_EQ(tarnix::testing::ReadText(Unit()), UnitFileContent(manager.executable_path()));
  EXPECT_EQ(tools_.Calls("systemctl"), (Calls{{"--user", "show-environment"},
                                              {"--user", "daemon-reload"},
                                              {"--user", "enable", "tarnix-node.service"}}));
}

TEST_F(ServiceManagerTest, LinuxInstallWithoutAUserManagerLeavesNothingBehind) {
  struct Case {
    bool systemctl_present;
    std::string want_prefix;
  };
  // systemd absent first: the fake, once installed, stays.
  for (const Case& c : {Case{false, "systemctl not found: "},
                        Case{true,
                             "no user service manager is running (systemctl --user: Failed to "
                             "connect to bus: No medium found)"}}) {
    if (c.systemctl_present) {
      tools_.Script("systemctl", "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n");
    }
    Status installed = Manager(OsFamily::kLinux).InstallAutoStart();
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error().message(), ::testing::StartsWith(c.want_prefix));
    EXPECT_FALSE(std::filesystem::exists(UnitDirectory(home_.home())));
  }
}

TEST_F(ServiceManagerTest, LinuxInstallReportsARefusedEnable) {
  tools_.Script("systemctl", "[ \"$2\" = enable ] && { echo 'Access denied'; exit 1; }\nexit 0\n");
  Status installed = Manager(OsFamily::kLinux).InstallAutoStart();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(),
            "failed to enable tarnix-node.service: exit status 1 (output: Access denied\n)");
}

TEST(UnitFile, RunsTheNodeItselfUnderSupervision) {
  const std::string unit = UnitFileContent("/opt/My Apps/100%/tar\"nix");
  for (const char* line : {"Environment=TARNIX_BACKGROUND_MODE=true\n",
                           "ExecStart=\"/opt/My Apps/100%%/tar\\\"nix\" device heartbeat start\n",
                           "Restart=on-failure\n", "WantedBy=default.target\n"}) {
    EXPECT_THAT(unit, ::testing::HasSubstr(line));
  }
}

TEST_F(ServiceManagerTest, StatusMapPerFamily) {
  tools_.Install("schtasks");
  tools_.Script("systemctl", "exit 1\n");
  for (OsFamily os : {OsFamily::kWindows, OsFamily::kLinux}) {
    ServiceManager manager = Manager(os);
    const json::Json status = manager.GetServiceStatus();
    EXPECT_EQ(status, (json::Json{{"enabled", os == OsFamily::kWindows},
                                  {"executablePath", manager.executable_path().string()},
                                  {"platform", os == OsFamily::kWindows ? "windows" : "linux"},
                                  {"serviceName", "tarnix-node"},
                                  {"taskName", "tarnix-node"}}));
  }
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
