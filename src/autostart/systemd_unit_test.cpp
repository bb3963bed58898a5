// The systemd user unit of the Linux form against a fake systemctl: its file, its enabling and its
// removal, also without a user service manager. Linux only: Windows never takes this form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "autostart/commands.h"
#include "autostart/service_manager.h"
#include "autostart/service_manager_test_support.h"
#include "platform/files.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fakes.h"

namespace tarnix::autostart {
namespace {

using platform::OsFamily;
using tarnix::testing::WriteText;
using SystemdCalls = std::vector<std::vector<std::string>>;

// Exercises the Linux form of ServiceManager: the user unit file under the fixture's home, and the
// systemctl --user calls that probe, enable, disable and reload it, with the fake systemctl
// scripted per test. Unit() gives the path that every test writes or checks, built from
// UnitDirectory of the temporary home, so nothing leaves that home. Several scripts make systemctl
// fail the way it does when no user bus is reachable. They show that installation then leaves no
// files, while removal still deletes the unit and its link. The last tests cover the unit text
// itself and how the prompt wraps an install error.
class SystemdUnitTest : public ServiceManagerFixture {
 protected:
  std::filesystem::path Unit() const { return UnitDirectory(home_.home()) / "tarnix-node.service"; }
};

// The script answers enabled only when its second argument is is-enabled, and the single recorded
// call shows that the query consists of that one systemctl question.
TEST_F(SystemdUnitTest, LinuxQueryAsksSystemd) {
  tools_.Script("systemctl", "[ \"$2\" = is-enabled ] && { echo enabled; exit 0; }\nexit 1\n");
  EXPECT_TRUE(Manager(OsFamily::kLinux).IsAutoStartEnabled());
  EXPECT_EQ(tools_.Calls("systemctl"),
            (SystemdCalls{{"--user", "is-enabled", "tarnix-node.service"}}));
}

// With systemctl failing, the unit file's presence alone decides IsInstalled, while
// IsAutoStartEnabled stays false because it rests on systemctl's answer.
TEST_F(SystemdUnitTest, LinuxUnitFileAloneCountsAsInstalled) {
  tools_.Script("systemctl", "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n");
  EXPECT_FALSE(Manager(OsFamily::kLinux).IsInstalled());
  WriteText(Unit(), "[Unit]\n");
  EXPECT_FALSE(Manager(OsFamily::kLinux).IsAutoStartEnabled());
  EXPECT_TRUE(Manager(OsFamily::kLinux).IsInstalled());
}

TEST_F(SystemdUnitTest, LinuxRemovalTakesTheUnitAndItsLinksEvenWithoutSystemd) {
  // The user manager is not reachable: systemctl fails at everything.
  tools_.Script("systemctl", "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n");
  // The unit, its link under default.target.wants and an unrelated unit fill the directory; only
  // the first two should be removed.
  WriteText(Unit(), "[Unit]\n");
  const auto wants = UnitDirectory(home_.home()) / "default.target.wants";
  std::filesystem::create_directories(wants);
  std::filesystem::create_symlink(Unit(), wants / "tarnix-node.service");
  WriteText(UnitDirectory(home_.home()) / "other.service", "[Unit]\n");

  // Succeeds although every systemctl call fails: disable --now and then daemon-reload are each
  // tried once, and the files are deleted regardless.
  ASSERT_TRUE(Manager(OsFamily::kLinux).UninstallAutoStart().has_value());
  EXPECT_FALSE(std::filesystem::exists(Unit()));
  EXPECT_FALSE(std::filesystem::is_symlink(wants / "tarnix-node.service"));
  EXPECT_TRUE(std::filesystem::exists(UnitDirectory(home_.home()) / "other.service"));
  EXPECT_EQ(tools_.Calls("systemctl"),
            (SystemdCalls{{"--user", "disable", "--now", "tarnix-node.service"},
                          {"--user", "daemon-reload"}}));
  EXPECT_FALSE(Manager(OsFamily::kLinux).IsInstalled());
}

TEST_F(SystemdUnitTest, LinuxRemovalOfNothingSucceeds) {
  tools_.Script("systemctl",
                "echo 'Failed to disable unit: Unit file tarnix-node.service does not exist.' >&2\n"
                "exit 1\n");
  // With no unit file present, disable is the only call made; unlike removal with a file present,
  // no daemon-reload follows.
  EXPECT_TRUE(Manager(OsFamily::kLinux).UninstallAutoStart().has_value());
  EXPECT_EQ(tools_.Calls("systemctl").size(), 1u);
}

TEST_F(SystemdUnitTest, LinuxInstallWritesAndEnablesTheUnit) {
  tools_.Install("systemctl");
  ServiceManager manager = Manager(OsFamily::kLinux);
  ASSERT_TRUE(manager.InstallAutoStart().has_value());
  // The written file must equal UnitFileContent for this executable, and show-environment runs
  // before the reload and the enable, so the user manager is probed first.
  EXPECT_EQ(tarnix::testing::ReadText(Unit()), UnitFileContent(manager.executable_path()));
  EXPECT_EQ(tools_.Calls("systemctl"), (SystemdCalls{{"--user", "show-environment"},
                                                     {"--user", "daemon-reload"},
                                                     {"--user", "enable", "tarnix-node.service"}}));
}

TEST_F(SystemdUnitTest, LinuxInstallWithoutAUserManagerLeavesNothingBehind) {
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
    // Neither failure creates even the unit directory, so a failed probe leaves no trace in the
    // home.
    EXPECT_FALSE(std::filesystem::exists(UnitDirectory(home_.home())));
  }
}

TEST_F(SystemdUnitTest, LinuxInstallReportsARefusedEnable) {
  // Every subcommand except enable succeeds, so the error comes from the final step and quotes its
  // exit status and its stdout.
  tools_.Script("systemctl", "[ \"$2\" = enable ] && { echo 'Access denied'; exit 1; }\nexit 0\n");
  Status installed = Manager(OsFamily::kLinux).InstallAutoStart();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(),
            "failed to enable tarnix-node.service: exit status 1 (output: Access denied\n)");
}

TEST(UnitFile, RunsTheNodeItselfUnderSupervision) {
  // The path holds a blank, a percent sign and a double quote. ExecStart must wrap it in quotes,
  // double the percent and backslash-escape the quote, and it runs the node without --daemon,
  // unlike the Windows task action.
  const std::string unit = UnitFileContent("/opt/My Apps/100%/tar\"nix");
  for (const char* line : {"Environment=TARNIX_BACKGROUND_MODE=true\n",
                           "ExecStart=\"/opt/My Apps/100%%/tar\\\"nix\" device heartbeat start\n",
                           "Restart=on-failure\n", "WantedBy=default.target\n"}) {
    EXPECT_THAT(unit, ::testing::HasSubstr(line));
  }
}

TEST_F(SystemdUnitTest, WithoutAUserManagerThePromptFailsWithTheCause) {
  tools_.Script("systemctl", "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n");
  std::ostringstream out, err;
  // One empty line is the whole input, and the result shows the install was attempted, its cause
  // kept after the prompt's own prefix.
  std::istringstream in("\n");
  console::Console console(out, err, in, false);
  Status prompted = PromptForAutoStartService(console, OsFamily::kLinux);
  ASSERT_FALSE(prompted);
  EXPECT_EQ(prompted.error().message(),
            "failed to install auto-start service: no user service manager is running "
            "(systemctl --user: Failed to connect to bus: No medium found)");
}

}  // namespace
}  // namespace tarnix::autostart
