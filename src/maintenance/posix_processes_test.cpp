// The Linux form of process discovery and the stop sequence on real processes and files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "maintenance/processes.h"
#include "maintenance/processes_test_support.h"
#include "platform/child_process.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_home.h"

namespace tarnix::maintenance {
namespace {

using platform::ProcessEntry;
using tarnix::testing::Eventually;
using tarnix::testing::TempDir;
using tarnix::testing::WriteText;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LinuxDiscoveryRulesTest, ForFilesResolvesLinksAndTakesTheIdentities) {
  TempDir dir;
  const fs::path file = dir.path() / "tarnix";
  WriteText(file, "program");
  fs::create_symlink(file, dir.path() / "link");
  const fs::path missing = dir.path() / "missing";
  LinuxDiscoveryRules rules =
      LinuxDiscoveryRules::ForFiles({dir.path() / "link", file, missing, ""});
  EXPECT_EQ(rules.executables, (std::vector<fs::path>{fs::canonical(file), missing}));
  EXPECT_EQ(rules.identities, (std::vector<platform::FileIdentity>{*platform::IdentityOf(file)}));
}

// Real processes on Linux. "The program" is a copy of the shell made for each test, and its
// copies are scripts it runs (a script's process runs its interpreter's file), so the rules name
// this test's own files only and nothing else on the machine is ever touched.
class LinuxStopTest : public ::testing::Test {
 protected:
  LinuxStopTest() { installed_ = Copy("installed-agent", "/bin/sh"); }

  // A copy of `source` under `name` (a path below the test's directory).
  fs::path Copy(const std::string& name, const std::string& source = "/bin/sleep") {
    const fs::path program = dir_.path() / name;
    fs::create_directories(program.parent_path());
    EXPECT_TRUE(platform::CopyFile(source, program).has_value());
    fs::permissions(program, fs::perms(0755));
    return program;
  }
  // A script for `interpreter` that runs `prelude`, marks "<name>.ready" and waits for ever.
  fs::path Script(const std::string& name, const std::string& prelude,
                  const fs::path& interpreter) {
    const fs::path script = dir_.path() / name;
    fs::create_directories(script.parent_path());
    WriteText(script, "#!" + interpreter.string() + "\n" + prelude + ": >'" + Ready(name).string() +
                          "'\nwhile :; do sleep 1 & wait $!; done\n");
    fs::permissions(script, fs::perms(0755));
    return script;
  }
  fs::path Ready(const std::string& name) const {
    return dir_.path() / (fs::path(name).filename().string() + ".ready");
  }
  // A copy of the program running a script that has done its prelude.
  platform::ChildProcess StartCopy(const std::string& name, const std::string& prelude = "") {
    auto child = Start({Script(name, prelude, installed_).string()});
    EXPECT_TRUE(Eventually([&] { return fs::exists(Ready(name)); })) << name;
    return child;
  }
  platform::ChildProcess Start(const std::vector<std::string>& argv) {
    auto child = platform::ChildProcess::Spawn({.argv = argv});
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  }
  // Whether the child runs `program`'s file under its own name.
  static bool Became(platform::ChildProcess& child, const fs::path& program) {
    auto table = platform::ListProcesses();
    if (!table) return false;
    for (const ProcessEntry& entry : *table) {
      if (entry.pid == child.pid()) {
        return entry.executable == program && entry.name == program.filename().string();
      }
    }
    return false;
  }
  static std::set<int> Pids(const std::vector<ProcessInfo>& processes) {
    std::set<int> pids;
    for (const ProcessInfo& process : processes) pids.insert(process.pid);
    return pids;
  }

  TempDir dir_;
  fs::path installed_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::istringstream in_;
  console::Console console_{out_, err_, in_, false};
};

TEST_F(LinuxStopTest, EndsCopiesOfTheProgramAndLeavesEverythingElse) {
  auto agent = StartCopy("agent");
  // A copy that only the terminate signal cannot end.
  auto resisting = StartCopy("resisting", "trap '' TERM\n");
  // Stands in for the uninstalling process: a copy of the program the stopper must leave alone.
  // (Naming this test binary instead would end its sibling test processes run in parallel.)
  auto uninstalling = StartCopy("uninstalling");
  // Processes merely named like the program: a script of the system's shell, another program.
  auto named_script = Start({Script("scripts/tarnix", "", "/bin/sh").string()});
  const fs::path named_program = Copy("other/tarnix");
  auto named = Start({named_program.string(), "60"});
  ASSERT_TRUE(Eventually(
      [&] { return fs::exists(Ready("scripts/tarnix")) && Became(named, named_program); }));

  auto control = MakeLinuxProcessControl(LinuxDiscoveryRules::ForFiles({installed_}));
  auto listed = control->List();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(Pids(*listed), (std::set<int>{agent.pid(), resisting.pid(), uninstalling.pid()}));
  // An ID it did not list is nobody's business of the stopper.
  EXPECT_FALSE(control->Terminate(named.pid()).has_value());
  EXPECT_FALSE(control->IsRunning(named.pid()));

  const fs::path stop_log = dir_.path() / "stop.log";
  const fs::path program = dir_.path() / "tarnix";
  WriteText(program, "#!/bin/sh\necho \"$*\" >> '" + stop_log.string() + "'\n");
  fs::permissions(program, fs::perms(0755));
  StopTimings timings = ShortStopTimings();
  timings.after_force =
      kNeverInTests;  // the kill signal ends every copy left, however loaded the machine
  ProcessStopper stopper(console_, *control, uninstalling.pid(), program, timings);
  ASSERT_TRUE(stopper.StopAllProcesses().has_value()) << out_.str();
  EXPECT_EQ(out_.str(),
            "🛑 Stopping Tarnix processes...\n   ✅ Heartbeat service stopped gracefully\n"
            "   ✅ All processes stopped\n");
  EXPECT_EQ(tarnix::testing::ReadText(stop_log), "device heartbeat stop\n");
  EXPECT_EQ(agent.Wait()->signal, SIGTERM);
  EXPECT_EQ(resisting.Wait()->signal, SIGKILL);
  EXPECT_TRUE(uninstalling.Running());
  EXPECT_TRUE(named_script.Running());
  EXPECT_TRUE(named.Running());
}

// The program's file found whatever path led to it: a copy started before an update replaced the
// file, and one started through a hard link under another name.
TEST_F(LinuxStopTest, FindsCopiesOfAReplacedFileAndUnderOtherNames) {
  auto before_update = StartCopy("before-update");
  const fs::path update = Copy("update", "/bin/sh");
  fs::rename(update, installed_);
  const fs::path alias = dir_.path() / "alias";
  fs::create_hard_link(installed_, alias);
  auto via_alias = Start({Script("via-alias", "", alias).string()});
  ASSERT_TRUE(Eventually([&] { return fs::exists(Ready("via-alias")); }));

  auto control = MakeLinuxProcessControl(LinuxDiscoveryRules::ForFiles({installed_}));
  auto listed = control->List();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(Pids(*listed), (std::set<int>{before_update.pid(), via_alias.pid()}));
  ASSERT_TRUE(control->Interrupt(before_update.pid()).has_value());
  ASSERT_TRUE(control->Interrupt(via_alias.pid()).has_value());
  EXPECT_EQ(before_update.Wait()->signal, SIGTERM);
  EXPECT_EQ(via_alias.Wait()->signal, SIGTERM);
}

// A listed copy that ends and whose ID passes to another process is not signalled again: the
// control holds each copy, not its ID.
TEST_F(LinuxStopTest, ACopyThatEndedIsNotSignalledThroughItsId) {
  for (bool system_handles : {true, false}) {
    SCOPED_TRACE(system_handles ? "pidfd" : "start time");
    auto copy = StartCopy(system_handles ? "copy-a" : "copy-b");
    auto control = MakeLinuxProcessControl(LinuxDiscoveryRules::ForFiles({installed_}), "/proc",
                                           system_handles);
    ASSERT_TRUE(control->List().has_value());
    ASSERT_TRUE(control->IsRunning(copy.pid()));
    copy.Kill();
    EXPECT_FALSE(control->IsRunning(copy.pid()));
    EXPECT_FALSE(control->Terminate(copy.pid()).has_value());
  }
}

TEST_F(LinuxStopTest, ACopyThatTakesAMomentToEndIsGivenItAndNotKilled) {
  // Like the node: on the terminate signal it finishes its work first, then ends by itself.
  auto polite = StartCopy("polite", "trap 'sleep 0.3; exit 0' TERM\n");
  auto uninstalling = StartCopy("uninstalling");

  auto control = MakeLinuxProcessControl(LinuxDiscoveryRules::ForFiles({installed_}));
  ProcessStopper stopper(console_, *control, uninstalling.pid(), "",
                         {.after_heartbeat_stop = 0ms,
                          .after_kill_all = 0ms,
                          .after_graceful = kNeverInTests,
                          .after_force = kNeverInTests,
                          .look = 5ms});
  ASSERT_TRUE(stopper.StopAllProcesses().has_value()) << out_.str();
  EXPECT_THAT(out_.str(), ::testing::EndsWith("   ✅ All processes stopped\n"));
  auto ended = polite.Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, 0) << "killed instead of given its moment";
  EXPECT_EQ(ended->exit_code, 0);
  EXPECT_TRUE(uninstalling.Running());
}

}  // namespace
}  // namespace tarnix::maintenance
