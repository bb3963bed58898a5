// Process discovery and the stop sequence: the Windows tools' output and their phases against
// fakes, the Linux rules on a table (on real Linux processes: posix_processes_test.cpp).
#include "maintenance/processes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "maintenance/processes_test_support.h"
#include "platform/child_process.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fakes.h"

namespace tarnix::maintenance {
namespace {

using platform::ProcessEntry;
using tarnix::testing::ScopedEnv;
using tarnix::testing::TempDir;
using tarnix::testing::ToolFakes;
using tarnix::testing::WriteText;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Processes that run until they have been looked at a number of times.
class CountdownControl : public ProcessControl {
 public:
  // Each entry maps a pid to how many more IsRunning calls report it as running.
  explicit CountdownControl(std::map<int, int> looks_left) : looks_left_(std::move(looks_left)) {}
  // Only IsRunning matters to WaitUntilGone; the other operations succeed and do nothing.
  Result<std::vector<ProcessInfo>> List() override { return std::vector<ProcessInfo>{}; }
  Status Interrupt(int) override { return Ok(); }
  Status Terminate(int) override { return Ok(); }
  Status KillWithSystemCommand(int) override { return Ok(); }
  // A pid missing from the map, or one whose count is zero, is gone. A positive count is spent one
  // per look, so {1, 3} answers true three times and false from the fourth look on. A negative
  // count is never spent.
  bool IsRunning(int pid) override {
    auto left = looks_left_.find(pid);
    if (left == looks_left_.end() || left->second == 0) return false;
    if (left->second > 0) --left->second;
    return true;
  }

 private:
  std::map<int, int> looks_left_;  // -1: runs for ever
};

// The first two cases have a 0ms limit and still expect true, so WaitUntilGone must look at least
// once before it gives up on time. In the third case the limit is kNeverInTests, so true can only
// come from the countdowns reaching zero.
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
      {"gone after a few looks", {{1, 3}, {2, 5}}, kNeverInTests, true},
      {"one never goes", {{1, 0}, {2, -1}}, 50ms, false},
  };
  for (const Case& c : cases) {
    CountdownControl control(c.looks_left);
    std::vector<ProcessInfo> processes;
    // The list is built from the map's keys, so only the pids are set. Those are all that
    // IsRunning checks.
    for (const auto& [pid, looks] : c.looks_left) processes.push_back({.pid = pid});
    // A 1ms look keeps the countdown cases quick. The last case has to use up its whole 50ms
    // limit.
    EXPECT_EQ(WaitUntilGone(control, processes, c.limit, 1ms), c.want) << c.name;
  }
}

// Each rejected line tests one filter: the header, a different image, a line of only spaces, "N/A"
// as the identifier, and a line with no comma. "TARNIX.EXE" passes because the match ignores case,
// and its command repeats the image name.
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
  // The first line is skipped as the header even when it reads like a program record. So output of
  // a single line yields nothing.
  EXPECT_TRUE(ParseTasklist("\"tarnix.exe\",\"1\"\n").empty());  // the header line only
}

// 4120 is already present and must not appear twice. "System" and "cloudflared.exe" lack the name.
// "old-Tarnix-copy.exe" is kept because containing "tarnix" in any case is enough. New entries
// follow the existing one, in table order.
TEST(AddTableProcessesTest, AddsProgramImagesTasklistLeftOut) {
  std::vector<ProcessInfo> processes = {
      {.pid = 4120, .name = "tarnix.exe", .command = "tarnix.exe"}};
  const std::vector<ProcessEntry> table = {
      {.pid = 4, .name = "System"},
      {.pid = 4120, .name = "tarnix.exe"},
      {.pid = 4300, .name = "TARNIX.EXE"},
      {.pid = 4350, .name = "cloudflared.exe"},
      {.pid = 4400, .name = "old-Tarnix-copy.exe"},
  };
  AddTableProcesses(table, processes);
  EXPECT_EQ(processes,
            (std::vector<ProcessInfo>{
                {.pid = 4120, .name = "tarnix.exe", .command = "tarnix.exe"},
                {.pid = 4300, .name = "TARNIX.EXE", .command = "TARNIX.EXE"},
                {.pid = 4400, .name = "old-Tarnix-copy.exe", .command = "old-Tarnix-copy.exe"}}));
}

// 10 matches by identity, 11 by identity despite its name, 16 by path though the file there is now
// another, and 18 by identity through another path. 12 is another file at another path. 13 and 14
// have neither a listed path nor the program's identity. 15 belongs to user 0. 17, 19 and 20 run
// another file or show no executable.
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
  // The uid is set here rather than taken from CurrentUserId, so the result does not depend on who
  // runs the test.
  LinuxDiscoveryRules rules{.executables = {installed}, .identities = {program}, .uid = 1000};
  std::vector<int> pids;
  for (const ProcessInfo& process : SelectProgramProcesses(table, rules))
    pids.push_back(process.pid);
  EXPECT_EQ(pids, (std::vector<int>{10, 11, 16, 18}));
  // Index 1 is pid 11, whose command comes from its command line, not from its name.
  EXPECT_EQ(SelectProgramProcesses(table, rules)[1].command, "tarnix device heartbeat start");
}

// The Windows forms against fake tools. A simulated process is a file "alive/<pid>" holding how
// it dies: "interrupt", "terminate", "taskkill<n>" (at the n-th taskkill; terminate appears to
// work but leaves it running) or "never".
class WindowsStopTest : public ::testing::Test {
 protected:
  // PATH holds only the fakes' directory, so tasklist, taskkill and the program resolve to
  // scripts. FAKE_TOOLS_DIR tells those scripts where the alive/ files and the call counts are.
  WindowsStopTest() {
    env_.Set("PATH", tools_.bin().string());
    env_.Set("FAKE_TOOLS_DIR", tools_.dir().string());
    fs::create_directories(Alive());
    // The fake tasklist prints the header, then one tarnix.exe record per file in alive/, using
    // the file name as the PID. The -e test skips the unexpanded pattern the shell leaves behind
    // when alive/ is empty.
    tools_.Script("tasklist",
                  "echo '\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"'\n"
                  "for f in \"$FAKE_TOOLS_DIR\"/alive/*; do\n"
                  "  [ -e \"$f\" ] && echo \"\\\"tarnix.exe\\\",\\\"${f##*/}\\\",\\\"Console\\\","
                  "\\\"1\\\",\\\"1 K\\\"\"\n"
                  "done\nexit 0\n");
    // taskkill is called as /F /PID <pid>, so $3 is the pid. A missing file exits 128 as not
    // found. Otherwise the per-pid counter in count-<pid> goes up, and the process dies when its
    // mode is taskkill<n> for that count or taskkill1, which ends at any call. Every other mode is
    // denied with exit 1.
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

  // The signal fake records every call before acting, so tests can check who was signalled even
  // when the call fails. "interrupt" ends on kInterrupt and "terminate" on kKill. "never" fails
  // kKill. A taskkill<n> mode gets Ok while its file stays.
  std::unique_ptr<ProcessControl> Control() {
    return MakeWindowsProcessControl(
        {.signal = [this](int pid, platform::ProcessSignal signal) -> Status {
           signals_.push_back({pid, signal});
           const fs::path file = Alive() / std::to_string(pid);
           // A pid with no file fails, as opening a process that has ended would.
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
         .running = [this](int pid) { return Running(pid); },
         .table = [this] { return table_; }});
  }

  ScopedEnv env_;
  ToolFakes tools_;
  // What the system's process table shows; empty unless a test fills it.
  Result<std::vector<ProcessEntry>> table_ = std::vector<ProcessEntry>{};
  std::vector<std::pair<int, platform::ProcessSignal>> signals_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::istringstream in_;
  // Declared after the three streams it refers to, so they are constructed before it.
  console::Console console_{out_, err_, in_, false};
};

// 4120 comes from tasklist through its alive/ file. The table adds 4500 by a case-insensitive name
// match, does not repeat 4120, and drops explorer.exe.
TEST_F(WindowsStopTest, ListsFromTasklistThenTheProcessTable) {
  Start(4120, "never");
  table_ = std::vector<ProcessEntry>{{.pid = 4120, .name = "tarnix.exe"},
                                     {.pid = 4500, .name = "Tarnix.exe"},
                                     {.pid = 4600, .name = "explorer.exe"}};
  auto processes = Control()->List();
  ASSERT_TRUE(processes.has_value()) << processes.error().message();
  EXPECT_EQ(*processes, (std::vector<ProcessInfo>{
                            {.pid = 4120, .name = "tarnix.exe", .command = "tarnix.exe"},
                            {.pid = 4500, .name = "Tarnix.exe", .command = "Tarnix.exe"}}));
  EXPECT_EQ(tools_.Calls("tasklist"), (std::vector<std::vector<std::string>>{{"/fo", "csv"}}));

  // A table that cannot be read leaves tasklist's list.
  table_ = Fail("open process table: Access is denied.");
  processes = Control()->List();
  ASSERT_TRUE(processes.has_value());
  EXPECT_EQ(
      *processes,
      (std::vector<ProcessInfo>{{.pid = 4120, .name = "tarnix.exe", .command = "tarnix.exe"}}));
}

// With the fake removed from the only directory on PATH, running tasklist fails, and List returns
// that failure as its error.
TEST_F(WindowsStopTest, WithoutTasklistDiscoveryFails) {
  tools_.Remove("tasklist");
  auto processes = Control()->List();
  ASSERT_FALSE(processes.has_value());
  EXPECT_EQ(
      processes.error().message(),
      "failed to run tasklist command: exec: \"tasklist\": executable file not found in $PATH");
}

// Each pid tests one phase: 200 ends on the graceful interrupt, 300 on the forced kill, and 400
// only through taskkill. 100 is self_pid and must be left alone.
TEST_F(WindowsStopTest, EveryPhaseEndsItsKindOfProcess) {
  Start(100, "never");  // the uninstalling process itself
  Start(200, "interrupt");
  Start(300, "terminate");
  Start(400, "taskkill2");
  auto control = Control();
  // The executable is empty because KillAllTarnixProcesses does not run the stop command.
  // ShortStopTimings keeps the phase waits brief.
  ProcessStopper stopper(console_, *control, 100, "", ShortStopTimings());
  Status status = stopper.KillAllTarnixProcesses();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_TRUE(Running(100));
  EXPECT_FALSE(Running(200));
  EXPECT_FALSE(Running(300));
  EXPECT_FALSE(Running(400));
  // signals_ records every call, successful or not, so not even a failed attempt may target the
  // calling process.
  for (const auto& [pid, signal] : signals_) EXPECT_NE(pid, 100);
  // 400 survived the graceful and the force phase; taskkill took it at the second attempt.
  EXPECT_EQ(tools_.Calls("taskkill"),
            (std::vector<std::vector<std::string>>{{"/F", "/PID", "400"}, {"/F", "/PID", "400"}}));
}

TEST_F(WindowsStopTest, AProcessThatNeverEndsIsReported) {
  Start(100, "never");
  Start(500, "never");
  auto control = Control();
  ProcessStopper stopper(console_, *control, 100, "", ShortStopTimings());
  Status status = stopper.KillAllTarnixProcesses();
  ASSERT_FALSE(status.has_value());
  // The error names the survivor's pid. The calling process 100 is also "never" but is not
  // counted.
  EXPECT_EQ(status.error().message(), "process 500 is still running after all kill attempts");
  // Force phase once, then the final phase's three attempts.
  EXPECT_EQ(tools_.Calls("taskkill").size(), 4u);
}

// With only the calling process alive, the stop command succeeds and nothing is left to kill, so
// taskkill never runs.
TEST_F(WindowsStopTest, OnlyTheUninstallingProcessStillRunsTheSteps) {
  Start(100, "never");
  // The program's own stop command, as a fake.
  tools_.Script("tarnix", "echo \"stopped $*\"\n");
  // The fake script's path becomes the executable the stopper runs with device heartbeat stop.
  const fs::path program = tools_.Program("tarnix");
  auto control = Control();
  ProcessStopper stopper(console_, *control, 100, program, ShortStopTimings());
  ASSERT_TRUE(stopper.StopAllProcesses().has_value());
  EXPECT_EQ(out_.str(),
            "🛑 Stopping Tarnix processes...\n   ✅ Heartbeat service stopped gracefully\n"
            "   ✅ All processes stopped\n");
  EXPECT_EQ(tools_.Calls("tarnix"),
            (std::vector<std::vector<std::string>>{{"device", "heartbeat", "stop"}}));
  EXPECT_TRUE(tools_.Calls("taskkill").empty());
}

// A failing stop command only prints a warning with its exit status and captured output; the
// output's trailing newline sits inside the parentheses. The returned error comes from the kill
// phases, wrapped with "failed to stop processes: ".
TEST_F(WindowsStopTest, StopAllReportsWhatItCouldNotDo) {
  Start(100, "never");
  Start(500, "never");
  tools_.Script("tarnix", "echo 'Error: node unreachable'\nexit 1\n");
  const fs::path program = tools_.Program("tarnix");
  auto control = Control();
  ProcessStopper stopper(console_, *control, 100, program, ShortStopTimings());
  Status status = stopper.StopAllProcesses();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "failed to stop processes: process 500 is still running after all kill attempts");
  EXPECT_EQ(out_.str(),
            "🛑 Stopping Tarnix processes...\n   Warning: Failed to stop heartbeat service "
            "gracefully: failed to stop heartbeat service: exit status 1 (output: Error: node "
            "unreachable\n)\n");

  // A second run on the same stopper: with tasklist gone, listing fails first, and its error is
  // wrapped with "failed to get running processes: ".
  tools_.Remove("tasklist");
  out_.str("");
  status = stopper.StopAllProcesses();
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().message(),
              ::testing::StartsWith("failed to get running processes: failed to run tasklist "
                                    "command: "));
}

}  // namespace
}  // namespace tarnix::maintenance
