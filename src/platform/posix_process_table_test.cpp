// The process table: a fixture tree for what real processes cannot show here (other users,
// zombies, replaced executables), and real children for names, paths and signals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/child_process.h"
#include "platform/file_system.h"
#include "platform/process_table.h"
#include "tests/support/temp_home.h"

namespace tarnix::platform {
namespace {

using tarnix::testing::TempDir;
using tarnix::testing::WriteText;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

struct FixtureProcess {
  std::string pid;
  std::string stat;
  std::string status;
  std::string comm;
  std::string exe;  // the link's target; empty gives no link
  std::string cmdline;
};

void AddProcess(const fs::path& root, const FixtureProcess& p) {
  const fs::path dir = root / p.pid;
  WriteText(dir / "stat", p.stat);
  WriteText(dir / "status", p.status);
  WriteText(dir / "comm", p.comm);
  WriteText(dir / "cmdline", p.cmdline);
  if (!p.exe.empty()) fs::create_symlink(p.exe, dir / "exe");
}

TEST(ProcessTableTest, ReadsAFixtureTree) {
  TempDir root;
  AddProcess(root.path(),
             {"12", "12 (tarnix) S 1 12", "Name:\ttarnix\nUid:\t1000\t1000\t1000\t1000\n",
              "tarnix\n", "/home/u/.local/bin/tarnix", std::string("tarnix\0uninstall\0", 17)});
  // A command name with blanks and parentheses does not hide the state.
  AddProcess(root.path(), {"7", "7 (a) b (c)) R 1 7", "Name:\ta\nUid:\t0\t0\t0\t0\n", "a) b (c\n",
                           "/usr/bin/a", "a"});
  AddProcess(root.path(),
             {"30", "30 (tarnix) Z 1 30", "Uid:\t1000\t1000\t1000\t1000\n", "tarnix\n", "", ""});
  AddProcess(root.path(), {"31", "31 (tarnix) S 1 31", "Uid:\t1000\t1000\t1000\t1000\n", "tarnix\n",
                           "/opt/tarnix (deleted)", ""});
  WriteText(root.path() / "self" / "stat", "1 (x) S");  // not a process directory
  WriteText(root.path() / "40", "a file, not a process");
  fs::create_directories(root.path() / "50");  // ended while being read: no stat

  auto processes = ListProcesses(root.path());
  ASSERT_TRUE(processes.has_value()) << processes.error().message();
  ASSERT_EQ(processes->size(), 3u);
  const ProcessEntry& a = (*processes)[0];
  EXPECT_EQ(a.pid, 7);
  EXPECT_EQ(a.uid, 0);
  EXPECT_EQ(a.name, "a) b (c");
  const ProcessEntry& tarnix = (*processes)[1];
  EXPECT_EQ(tarnix.pid, 12);
  EXPECT_EQ(tarnix.uid, 1000);
  EXPECT_EQ(tarnix.name, "tarnix");
  EXPECT_EQ(tarnix.executable, fs::path("/home/u/.local/bin/tarnix"));
  EXPECT_FALSE(tarnix.executable_deleted);
  EXPECT_EQ(tarnix.command_line, "tarnix uninstall");
  const ProcessEntry& replaced = (*processes)[2];
  EXPECT_EQ(replaced.pid, 31);
  EXPECT_EQ(replaced.executable, fs::path("/opt/tarnix"));
  EXPECT_TRUE(replaced.executable_deleted);
}

TEST(ProcessTableTest, MissingRootFails) {
  TempDir root;
  EXPECT_FALSE(ListProcesses(root.path() / "none").has_value());
}

TEST(ProcessTableTest, SeesSignalsAndOutlivesARealChild) {
  TempDir dir;
  // A copy under a name of its own, so the command name and the executable are the test's.
  const fs::path program = dir.path() / "table-probe";
  ASSERT_TRUE(CopyFile("/bin/sleep", program).has_value());
  ASSERT_TRUE(SetPermissions(program, fs::perms(0755)).has_value());
  auto child = ChildProcess::Spawn({.argv = {program.string(), "60"}});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const int pid = child->pid();

  // Spawn may return while the child is still between fork and exec; the table shows the new
  // program once the exec is through.
  Result<std::vector<ProcessEntry>> processes;
  std::vector<ProcessEntry>::iterator found;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
    processes = ListProcesses();
    ASSERT_TRUE(processes.has_value());
    found = std::find_if(processes->begin(), processes->end(),
                         [&](const ProcessEntry& p) { return p.pid == pid; });
    ASSERT_NE(found, processes->end());
    if (found->name == "table-probe" || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(found->name, "table-probe");
  EXPECT_EQ(found->executable, program);
  EXPECT_EQ(found->uid, CurrentUserId());
  EXPECT_EQ(found->command_line, program.string() + " 60");
  EXPECT_TRUE(ProcessRunning(pid));
  EXPECT_TRUE(ProcessRunning(CurrentProcessId()));

  ASSERT_TRUE(SignalProcess(pid, ProcessSignal::kKill).has_value());
  // Killed but not reaped yet: a zombie, which counts as ended and is left out of the table.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ProcessRunning(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_FALSE(ProcessRunning(pid));
  processes = ListProcesses();
  ASSERT_TRUE(processes.has_value());
  EXPECT_TRUE(std::none_of(processes->begin(), processes->end(),
                           [&](const ProcessEntry& p) { return p.pid == pid; }));
  EXPECT_EQ(child->Wait()->signal, 9);
  EXPECT_FALSE(SignalProcess(pid, ProcessSignal::kTerminate).has_value());
}

}  // namespace
}  // namespace tarnix::platform
