// Process discovery and the stop sequence: the Windows tools' output and their phases against
// fakes, the Linux rules on a table and on real processes.
#include "maintenance/processes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/child_process.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fakes.h"

namespace tarnix::maintenance {
namespace {

using platform::ProcessEntry;
using tarnix::testing::Eventually;
using tarnix::testing::ScopedEnv;
using tarnix::testing::TempDir;
using tarnix::testing::ToolFakes;
using tarnix::testing::WriteText;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A limit no run comes near: a wait given it has to end because the processes did.
constexpr milliseconds kNever = std::chrono::hours(1);

// Limits for the phases that the tests' processes outlast; never a speed measure.
StopTimings ShortTimings() {
  return {.after_heartbeat_stop = 50ms,
          .after_kill_all = 50ms,
          .after_graceful = 300ms,
          .after_force = 300ms,
          .between_system_kills = 10ms,
          .look = 5ms};
}

// Processes that run until they have been looked at a number of times.
class CountdownControl : public ProcessControl {
 public:
  explicit CountdownControl(std::map<int, int> looks_left) : looks_left_(std::move(looks_left)) {}
  Result<std::vector<ProcessInfo>> List() override { return std::vector<ProcessInfo>{}; }
  Status Interrupt(int) override { return Ok(); }
  Status Terminate(int) override { return Ok(); }
  Status KillWithSystemCommand(int) override { return Ok(); }
  bool IsRunning(int pid) override {
    auto left = looks_left_.find(pid);
    if (left == looks_left_.end() || left->second == 0) return false;
    if (left->second > 0) --left->second;
    return true;
  }

 private:
  std::map<int, int> looks_left_;  // -1: runs for ever
};

TEST(WaitUntilGoneTest, EndsWhenTheProcessesAreGoneOrTheLimitHasPassed) {
  struct Case {
    const char* name;
    std::map<int, int> looks_left;
    milliseconds limit;
    bool want;
  };
  const std::vector<Case> cases = {
      {"nothing to wait for", {}, 0ms, true},
      {"already gone", {{1, 0}, {2, 0}}, 0ms, true},
      {"gone after a few looks", {{1, 3}, {2, 5}}, kNever, true},
      {"one never goes", {{1, 0}, {2, -1}}, 50ms, false},
  };
  for (const Case& c : cases) {
    CountdownControl control(c.looks_left);
    std::vector<ProcessInfo> processes;
    for (const auto& [pid, looks] : c.looks_left) processes.push_back({.pid = pid});
    EXPECT_EQ(WaitUntilGone(control, processes, c.limit, 1ms), c.want) << c.name;
  }
}

TEST(ParseTasklistTest, KeepsProgramLinesWithANumber) {
  const std::string output =
      "\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n"
      "\"tarnix.exe\",\"4120\",\"Console\",\"1\",\"12,345 K\"\r\n"
      "\"cloudflared.exe\",\"5000\",\"Console\",\"1\",\"30,000 K\"\r\n"
      "   \r\n"
      "\"TARNIX.EXE\",\"4200\",\"Console\",\"1\",\"9,000 K\"\r\n"
      "\"tarnix.exe\",\"N/A\",\"Console\",\"1\",\"0 K\"\r\n"
      "no separator here\r\n";
  EXPECT_EQ(
      ParseTasklist(output),
      (std::vector<ProcessInfo>{{.pid = 4120, .name = "tarnix.exe", .command = "tarnix.exe"},
                                {.pid = 4200, .name = "TARNIX.EXE", .command = "TARNIX.EXE"}}));
  EXPECT_TRUE(ParseTasklist("").empty());
  EXPECT_TRUE(ParseTasklist("\"tarnix.exe\",\"1\"\n").empty());  // the header line only
}

TEST(AddWmicProcessesTest, AddsOnlyNewIdentifiers) {
  std::vector<ProcessInfo> processes = {
      {.pid = 4120, .name = "tarnix.exe", .command = "tarnix.exe"}};
  const std::string output =
      "\r\n"
      "Node,CommandLine,Name,ProcessId\r\n"
      "PC,\"C:\\t\\tarnix.exe\" device heartbeat start,4120,tarnix.exe\r\n"
      "PC,C:\\t\\tarnix.exe,4300,tarnix.exe\r\n"
      "PC,4400,tarnix.exe\r\n"
      "PC,C:\\x,notanumber,tarnix.exe\r\n"
      "\r\n";
  AddWmicProcesses(output, processes);
  EXPECT_EQ(processes, (std::vector<ProcessInfo>{
                           {.pid = 4120, .name = "tarnix.exe", .command = "tarnix.exe"},
                           {.pid = 4300, .name = "tarnix.exe", .command = "tarnix.exe"}}));
}

TEST(SelectProgramProcessesTest, OnlyThisUsersProcessesRunningTheProgramsFile) {
  const fs::path installed = "/home/u/.local/bin/tarnix";
  const platform::FileIdentity program{.device = 2049, .inode = 77};
  const platform::FileIdentity other{.device = 2049, .inode = 78};
  const std::vector<ProcessEntry> table = {
      {.pid = 10,
       .uid = 1000,
       .name = "tarnix",
       .executable = installed,
       .executable_identity = program},
      {.pid = 11,
       .uid = 1000,
       .name = "node-agent",
       .executable = installed,
       .executable_identity = program,
       .command_line = "tarnix device heartbeat start"},  // renamed itself: the file tells
      {.pid = 12,
       .uid = 1000,
       .name = "tarnix",
       .executable = "/opt/other/tarnix",
       .executable_identity = other},  // merely named like the program
      {.pid = 13, .uid = 1000, .name = "tarnix-helper", .executable = "/usr/bin/tarnix-helper"},
      {.pid = 14, .uid = 1000, .name = "xtarnix", .executable = "/usr/bin/xtarnix"},
      {.pid = 15,
       .uid = 0,
       .name = "tarnix",
       .executable = installed,
       .executable_identity = program},  // another user's
      {.pid = 16,
       .uid = 1000,
       .name = "tarnixd",
       .executable = installed,
       .executable_deleted = true,
       .executable_identity = other},  // replaced by an update since it started
      {.pid = 17, .uid = 1000, .name = "bash", .executable = std::nullopt},
      {.pid = 18,
       .uid = 1000,
       .name = "agent",
       .executable = "/srv/agent",
       .executable_identity = program},  // the same file through a hard link or a bind mount
      {.pid = 19,
       .uid = 1000,
       .name = "tarnix",
       .executable = "/usr/bin/dash",
       .command_line = "/bin/sh /home/u/tarnix"},  // a script named like the program
      {.pid = 20, .uid = 1000, .name = "tarnix", .executable = std::nullopt},  // unreadable
  };
  LinuxDiscoveryRules rules{.executables = {installed}, .identities = {program}, .uid = 1000};
  std::vector<int> pids;
  for (const ProcessInfo& process : SelectProgramProcesses(table, rules))
    pids.push_back(process.pid);
  EXPECT_EQ(pids, (std::vector<int>{10, 11, 16, 18}));
  EXPECT_EQ(SelectProgramProcesses(table, rules)[1].command, "tarnix device heartbeat start");
}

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

// The Windows forms against fake tools. A simulated process is a file "alive/<pid>" holding how
// it dies: "interrupt", "terminate", "taskkill<n>" (at the n-th taskkill; terminate appears to
// work but leaves it running) or "never".
class WindowsStopTest : public ::testing::Test {
 protected:
  WindowsStopTest() {
    env_.Set("PATH", tools_.bin().string());
    env_.Set("FAKE_TOOLS_DIR", tools_.dir().string());
    fs::create_directories(Alive());
    tools_.Script("tasklist",
                  "echo '\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"'\n"
                  "for f in \"$FAKE_TOOLS_DIR\"/alive/*; do\n"
                  "  [ -e \"$f\" ] && echo \"\\\"tarnix.exe\\\",\\\"${f##*/}\\\",\\\"Console\\\","
                  "\\\"1\\\",\\\"1 K\\\"\"\n"
                  "done\nexit 0\n");
    tools_.Script("taskkill",
                  "pid=$3; f=\"$FAKE_TOOLS_DIR/alive/$pid\"\n"
                  "[ -e \"$f\" ] || { echo \"ERROR: process $pid not found\" >&2; exit 128; }\n"
                  "n=$(cat \"$FAKE_TOOLS_DIR/count-$pid\" 2>/dev/null || echo 0); n=$((n+1))\n"
                  "echo $n > \"$FAKE_TOOLS_DIR/count-$pid\"\n"
                  "case \"$(cat \"$f\")\" in taskkill$n|taskkill1) rm \"$f\"; exit 0;; esac\n"
                  "echo 'ERROR: Access is denied.' >&2; exit 1\n");
  }
  fs::path Alive() const { return tools_.dir() / "alive"; }
  void Start(int pid, const std::string& dies_on) {
    WriteText(Alive() / std::to_string(pid), dies_on);
  }
  bool Running(int pid) const { return fs::exists(Alive() / std::to_string(pid)); }

  std::unique_ptr<ProcessControl> Control() {
    return MakeWindowsProcessControl(
        {.signal = [this](int pid, platform::ProcessSignal signal) -> Status {
           signals_.push_back({pid, signal});
           const fs::path file = Alive() / std::to_string(pid);
           if (!fs::exists(file)) return Fail("OpenProcess: The parameter is incorrect.");
           const std::string how = tarnix::testing::ReadText(file);
           if ((how == "interrupt" && signal == platform::ProcessSignal::kInterrupt) ||
               (how == "terminate" && signal == platform::ProcessSignal::kKill)) {
             fs::remove(file);
           }
           if (how == "never" && signal == platform::ProcessSignal::kKill) {
             return Fail("TerminateProcess: Access is denied.");
           }
           return Ok();
         },
         .running = [this](int pid) { return Running(pid); }});
  }

  ScopedEnv env_;
  ToolFakes tools_;
  std::vector<std::pair<int, platform::ProcessSignal>> signals_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::istringstream in_;
  console::Console console_{out_, err_, in_, false};
};

TEST_F(WindowsStopTest, ListsFromTasklistAndAddsWmic) {
  Start(4120, "never");
  tools_.Script("wmic",
                "printf '\\r\\nNode,CommandLine,Name,ProcessId\\r\\nPC,x,4120,tarnix.exe\\r\\n"
                "PC,y,4500,tarnix.exe\\r\\n'\n");
  auto processes = Control()->List();
  ASSERT_TRUE(processes.has_value()) << processes.error().message();
  ASSERT_EQ(processes->size(), 2u);
  EXPECT_EQ((*processes)[1].pid, 4500);
  EXPECT_EQ(tools_.Calls("wmic")[0],
            (std::vector<std::string>{"process", "where", "name like '%tarnix%'", "get",
                                      "ProcessId,Name,CommandLine", "/format:csv"}));
  EXPECT_EQ(tools_.Calls("tasklist")[0], (std::vector<std::string>{"/fo", "csv"}));
}

TEST_F(WindowsStopTest, WithoutTasklistDiscoveryFails) {
  fs::remove(tools_.bin() / "tasklist");
  auto processes = Control()->List();
  ASSERT_FALSE(processes.has_value());
  EXPECT_EQ(
      processes.error().message(),
      "failed to run tasklist command: exec: \"tasklist\": executable file not found in $PATH");
}

TEST_F(WindowsStopTest, EveryPhaseEndsItsKindOfProcess) {
  Start(100, "never");  // the uninstalling process itself
  Start(200, "interrupt");
  Start(300, "terminate");
  Start(400, "taskkill2");
  auto control = Control();
  ProcessStopper stopper(console_, *control, 100, "", ShortTimings());
  Status status = stopper.KillAllTarnixProcesses();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_TRUE(Running(100));
  EXPECT_FALSE(Running(200));
  EXPECT_FALSE(Running(300));
  EXPECT_FALSE(Running(400));
  for (const auto& [pid, signal] : signals_) EXPECT_NE(pid, 100);
  // 400 survived the graceful and the force phase; taskkill took it at the second attempt.
  EXPECT_EQ(tools_.Calls("taskkill"),
            (std::vector<std::vector<std::string>>{{"/F", "/PID", "400"}, {"/F", "/PID", "400"}}));
}

TEST_F(WindowsStopTest, AProcessThatNeverEndsIsReported) {
  Start(100, "never");
  Start(500, "never");
  auto control = Control();
  ProcessStopper stopper(console_, *control, 100, "", ShortTimings());
  Status status = stopper.KillAllTarnixProcesses();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "process 500 is still running after all kill attempts");
  // Force phase once, then the final phase's three attempts.
  EXPECT_EQ(tools_.Calls("taskkill").size(), 4u);
}

TEST_F(WindowsStopTest, OnlyTheUninstallingProcessStillRunsTheSteps) {
  Start(100, "never");
  TempDir dir;
  const fs::path program = dir.path() / "tarnix";
  WriteText(program, "#!/bin/sh\necho \"stopped $*\"\n");
  fs::permissions(program, fs::perms(0755));
  auto control = Control();
  ProcessStopper stopper(console_, *control, 100, program, ShortTimings());
  ASSERT_TRUE(stopper.StopAllProcesses().has_value());
  EXPECT_EQ(out_.str(),
            "🛑 Stopping Tarnix processes...\n   ✅ Heartbeat service stopped gracefully\n"
            "   ✅ All processes stopped\n");
  EXPECT_TRUE(tools_.Calls("taskkill").empty());
}

TEST_F(WindowsStopTest, StopAllReportsWhatItCouldNotDo) {
  Start(100, "never");
  Start(500, "never");
  TempDir dir;
  const fs::path program = dir.path() / "tarnix";
  WriteText(program, "#!/bin/sh\necho 'Error: node unreachable'\nexit 1\n");
  fs::permissions(program, fs::perms(0755));
  auto control = Control();
  ProcessStopper stopper(console_, *control, 100, program, ShortTimings());
  Status status = stopper.StopAllProcesses();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "failed to stop processes: process 500 is still running after all kill attempts");
  EXPECT_EQ(out_.str(),
            "🛑 Stopping Tarnix processes...\n   Warning: Failed to stop heartbeat service "
            "gracefully: failed to stop heartbeat service: exit status 1 (output: Error: node "
            "unreachable\n)\n");

  fs::remove(tools_.bin() / "tasklist");
  out_.str("");
  status = stopper.StopAllProcesses();
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().message(),
              ::testing::StartsWith("failed to get running processes: failed to run tasklist "
                                    "command: "));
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
  StopTimings timings = ShortTimings();
  timings.after_force = kNever;  // the kill signal ends every copy left, however loaded the machine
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
                          .after_graceful = kNever,
                          .after_force = kNever,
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
