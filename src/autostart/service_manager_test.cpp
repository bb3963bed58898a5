// The auto-start entry's installation, query, status and removal against a fake schtasks, and
// the choice between the two forms (the systemd form's own tests: systemd_unit_test.cpp).
#include "autostart/service_manager.h"
#include "autostart/service_manager_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fakes.h"

namespace tarnix::autostart {
namespace {

using platform::OsFamily;
using Calls = std::vector<std::vector<std::string>>;

using ServiceManagerTest = ServiceManagerFixture;

// Drives ServiceManager through the fixture's fake tools. Each test scripts or installs a fake
// schtasks or systemctl, builds a fresh manager for a chosen OS family, makes one query or action,
// then checks both the result and the exact argument lists the fakes recorded. Recorded calls
// accumulate over a whole test: a later Script call changes how the fake behaves but keeps what
// earlier runs logged, so an index such as [0] picks out the first run. The Linux family appears
// here only where a test sets the two families side by side.
TEST_F(ServiceManagerTest, WindowsQueryIsTheExitStatus) {
  tools_.Script("schtasks", "exit 1\n");
  EXPECT_FALSE(Manager(OsFamily::kWindows).IsAutoStartEnabled());
  tools_.Script("schtasks", "echo 'TaskName Next Run Time Status'\nexit 0\n");
  EXPECT_TRUE(Manager(OsFamily::kWindows).IsInstalled());
  EXPECT_EQ(tools_.Calls("schtasks"),
            (Calls{{"/query", "/tn", "tarnix-node"}, {"/query", "/tn", "tarnix-node"}}));
}

// No fake was scripted or installed, so neither tool exists on the fixture's search path, and both
// queries come back false instead of failing.
TEST_F(ServiceManagerTest, AMissingToolReadsAsNotEnabled) {
  EXPECT_FALSE(Manager(OsFamily::kWindows).IsAutoStartEnabled());
  EXPECT_FALSE(Manager(OsFamily::kLinux).IsInstalled());
}

// Only a refusal for some other reason surfaces as an error: the cannot-find message on stderr
// with exit 1 is taken as success, so removing an absent task does not fail.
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
    // Success maps to nullopt and failure to its message, so one comparison covers both outcomes;
    // the script is streamed in to show which case went wrong.
    EXPECT_EQ(removed ? std::nullopt : std::optional(removed.error().message()), c.error)
        << c.script;
  }
  // Calls from all three cases accumulate, so [0] is the run made for the first case.
  EXPECT_EQ(tools_.Calls("schtasks")[0],
            (std::vector<std::string>{"/delete", "/tn", "tarnix-node", "/f"}));
}

TEST_F(ServiceManagerTest, WindowsInstallCreatesTheLogOnTask) {
  tools_.Install("schtasks");
  ServiceManager manager = Manager(OsFamily::kWindows);
  // The action is a single argument: the executable path in double quotes followed by the start
  // words, scheduled onlogon with the limited run level.
  ASSERT_TRUE(manager.InstallAutoStart().has_value());
  EXPECT_EQ(
      tools_.Calls("schtasks"),
      (Calls{{"/create", "/tn", "tarnix-node", "/tr",
              "\"" + manager.executable_path().string() + "\" device heartbeat start --daemon",
              "/sc", "onlogon", "/rl", "limited", "/f", "/it"}}));

  // The same manager is reused to show that a non-zero exit becomes an error carrying the exit
  // status and the tool's output verbatim, trailing newline included.
  tools_.Script("schtasks", "echo 'ERROR: Access is denied.'\nexit 1\n");
  Status refused = manager.InstallAutoStart();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to create scheduled task: exit status 1 (output: ERROR: Access is denied.\n)");
}

// systemctl exiting 1 makes Linux report not enabled, while the installed schtasks fake makes
// Windows report enabled; every other key matches for both families apart from the platform name.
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

// Both tools are present, yet the only recorded call is the Linux systemctl stop, so the Windows
// manager invokes nothing here.
TEST_F(ServiceManagerTest, StopsTheSupervisedNodeOnLinuxOnly) {
  tools_.Install("systemctl");
  tools_.Install("schtasks");
  Manager(OsFamily::kWindows).StopSupervisedNode();
  Manager(OsFamily::kLinux).StopSupervisedNode();
  EXPECT_EQ(tools_.Calls(), (Calls{{"systemctl", "--user", "stop", "tarnix-node.service"}}));
}

}  // namespace
}  // namespace tarnix::autostart
