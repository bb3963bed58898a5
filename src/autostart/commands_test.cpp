// The `service` commands and the auto-start question as a user sees them, against a fake schtasks
// (the systemd form's: systemd_unit_test.cpp).
#include "autostart/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "autostart/service_manager.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fakes.h"

namespace tarnix::autostart {
namespace {

using platform::OsFamily;
using tarnix::testing::TempHome;
using tarnix::testing::ToolFakes;
using Calls = std::vector<std::vector<std::string>>;

// schtasks that keeps a task in a file: /create makes it, /delete removes it, /query finds it.
constexpr const char* kStatefulSchtasks = R"(task="$FAKE_TOOLS_DIR/task"
case "$1" in
  /create) : >"$task" ;;
  /delete) [ -f "$task" ] || { echo 'ERROR: The system cannot find the file specified.'; exit 1; }
           rm "$task" ;;
  /query) [ -f "$task" ] || exit 1 ;;
esac
)";

// PATH is pointed only at the fake tools, so the schtasks the code runs is kStatefulSchtasks,
// which keeps its task file in FAKE_TOOLS_DIR. Each test therefore starts with no task.
class AutoStartCommands : public ::testing::Test {
 protected:
  AutoStartCommands() {
    home_.env().Set("PATH", tools_.bin().string());
    home_.env().Set("FAKE_TOOLS_DIR", tools_.dir().string());
    tools_.Script("schtasks", kStatefulSchtasks);
  }

  // Runs one command with `input` on its standard input; returns what it printed.
  std::string Run(const std::function<Status(console::Console&)>& command,
                  const std::string& input = "") {
    // Only the standard output is returned, so anything written to the error stream is not part of
    // the comparisons.
    std::ostringstream out, err;
    std::istringstream in(input);
    console::Console console(out, err, in, false);
    // Kept so that a test can check the returned status after comparing the printed text.
    last_ = command(console);
    return out.str();
  }

  // Derived the same way the code derives it, so the expected text matches wherever the test
  // binary runs.
  std::string Executable() const { return ServiceManager::Create()->executable_path().string(); }

  TempHome home_;
  ToolFakes tools_;
  Status last_;
};

TEST_F(AutoStartCommands, InstallCreatesTheTaskOnceAndUninstallRemovesItOnce) {
  auto install = [](console::Console& c) { return RunInstall(c, OsFamily::kWindows); };
  auto uninstall = [](console::Console& c) { return RunUninstall(c, OsFamily::kWindows); };
  EXPECT_EQ(Run(install),
            "Installing auto-start service...\n"
            "✅ Auto-start service installed successfully\n"
            "The Tarnix node will now start automatically when you log in\n");
  // The /query now finds the task file, so the command stops before /create.
  EXPECT_EQ(Run(install), "⚠️  Auto-start service is already installed\n");
  EXPECT_EQ(Run(uninstall),
            "Uninstalling auto-start service...\n"
            "✅ Auto-start service uninstalled successfully\n");
  // The task file is gone, so IsInstalled reports nothing to remove.
  EXPECT_EQ(Run(uninstall), "⚠️  Auto-start service is not installed\n");
  ASSERT_TRUE(last_);
  // Neither the second install nor the second uninstall ran its command.
  Calls commands;
  // Every command starts with a /query probe, so those calls are dropped and only the calls that
  // change state are counted.
  for (const auto& call : tools_.Calls("schtasks")) {
    if (call[0] != "/query") commands.push_back({call[0]});
  }
  EXPECT_EQ(commands, (Calls{{"/create"}, {"/delete"}}));
}

TEST_F(AutoStartCommands, FailuresAreWrapped) {
  // Every call fails, including /query, so install goes on to /create. The expected message stacks
  // three layers: Install's prefix, InstallAutoStart's own message, then the exit status and the
  // captured output with its newline.
  tools_.Script("schtasks", "echo 'ERROR: Access is denied.'\nexit 1\n");
  Run([](console::Console& c) { return RunInstall(c, OsFamily::kWindows); });
  ASSERT_FALSE(last_);
  EXPECT_EQ(last_.error().message(),
            "failed to install auto-start service: failed to create scheduled task: exit status 1 "
            "(output: ERROR: Access is denied.\n)");
}

// No task file exists, so /query fails and the block shows Disabled.
TEST_F(AutoStartCommands, StatusPrintsTheHumanBlockThenTheJson) {
  const std::string block =
      "Auto-Start Service Status\n"
      "========================\n"
      "Status: ❌ Disabled\n"
      "Platform: windows\n"
      "Service Name: tarnix-node\n"
      "Executable: " +
      Executable() +
      "\n"
      "Task Name: tarnix-node\n";
  EXPECT_EQ(Run([](console::Console& c) { return RunStatus(c, false, OsFamily::kWindows); }),
            block);
  // The keys come out sorted and indented by two, regardless of the order in which
  // GetServiceStatus inserts them.
  EXPECT_EQ(Run([](console::Console& c) { return RunStatus(c, true, OsFamily::kWindows); }),
            block +
                "{\n"
                "  \"enabled\": false,\n"
                "  \"executablePath\": " +
                json::Json(Executable()).dump() +
                ",\n"
                "  \"platform\": \"windows\",\n"
                "  \"serviceName\": \"tarnix-node\",\n"
                "  \"taskName\": \"tarnix-node\"\n"
                "}\n");
}

TEST_F(AutoStartCommands, ThePromptInstallsOnEmptyYesAndEndOfInput) {
  const std::string question =
      "\n🚀 Auto-Start Service Setup\n"
      "Would you like to automatically start the Tarnix node when you log in?\n"
      "This ensures your node stays online and earns rewards even after system restarts.\n"
      "\nInstall auto-start service? (Y/n): ";
  struct Case {
    std::string input;
    bool installs;
  };
  // Covers the empty line, "y" in various cases and spacings, end of input (an empty string) as
  // yes, and three answers that decline, including "sure".
  for (const Case& c : {Case{"\n", true}, Case{"y\n", true}, Case{"Y\n", true},
                        Case{" yes \n", true}, Case{"YES\n", true}, Case{"", true},
                        Case{"n\n", false}, Case{"no\n", false}, Case{"sure\n", false}}) {
    // Removed before each case so that the question is asked every time rather than skipped as
    // already enabled.
    std::filesystem::remove(tools_.dir() / "task");
    const std::string out = Run(
        [](console::Console& con) { return PromptForAutoStartService(con, OsFamily::kWindows); },
        c.input);
    ASSERT_TRUE(last_) << c.input;
    EXPECT_EQ(out,
              question + (c.installs ? "Installing auto-start service...\n"
                                       "✅ Auto-start service installed successfully\n"
                                       "Your Tarnix node will now start automatically when you log "
                                       "in\n"
                                     : "⏭️  Skipping auto-start service installation\n"
                                       "You can install it later with: tarnix service install\n"))
        << c.input;
    // Checks the task file to confirm that /create really ran, or did not.
    EXPECT_EQ(std::filesystem::exists(tools_.dir() / "task"), c.installs) << c.input;
  }
}

// The task file already exists, so /query succeeds; the "n" is never read and the output is the
// single enabled line.
TEST_F(AutoStartCommands, ThePromptIsNotAskedWhenTheTaskExists) {
  tarnix::testing::WriteText(tools_.dir() / "task", "");
  EXPECT_EQ(
      Run([](console::Console& c) { return PromptForAutoStartService(c, OsFamily::kWindows); },
          "n\n"),
      "✅ Auto-start service is already enabled\n");
}

}  // namespace
}  // namespace tarnix::autostart
