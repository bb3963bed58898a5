// The process table: a fixture tree for what real processes cannot show here (other users,
// zombies, replaced executables), and real children for names, paths and signals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "platform/child_process.h"
#include "platform/detached_process.h"
#include "platform/file_system.h"
#include "platform/process_table.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_home.h"

namespace tarnix::platform {
namespace {

using tarnix::testing::Eventually;
using tarnix::testing::TempDir;
using tarnix::testing::WriteText;
namespace fs = std::filesystem;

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

TEST(ProcessTableTest, GivesTheRunningFilesIdentityAndTheStartTime) {
  TempDir dir;
  const fs::path program = dir.path() / "identity-probe";
  ASSERT_TRUE(CopyFile("/bin/sleep", program).has_value());
  ASSERT_TRUE(SetPermissions(program, fs::perms(0755)).has_value());
  const std::optional<FileIdentity> original = IdentityOf(program);
  ASSERT_TRUE(original.has_value());
  auto child = ChildProcess::Spawn({.argv = {program.string(), "60"}});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto entry_of_child = [&]() -> std::optional<ProcessEntry> {
    auto processes = ListProcesses();
    if (!processes) return std::nullopt;
    for (const ProcessEntry& entry : *processes) {
      if (entry.pid == child->pid() && entry.executable == program) return entry;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(Eventually([&] { return entry_of_child().has_value(); }));
  EXPECT_EQ(entry_of_child()->executable_identity, original);
  EXPECT_EQ(entry_of_child()->start_time, ProcessStartTime(child->pid()));

  // Replaced the way an update replaces the program: the process still runs the old file, which
  // only it can reach now.
  const fs::path next = dir.path() / "next";
  ASSERT_TRUE(CopyFile("/bin/sleep", next).has_value());
  fs::rename(next, program);
  ASSERT_NE(IdentityOf(program), original);
  std::optional<ProcessEntry> replaced;
  ASSERT_TRUE(Eventually([&] {
    auto processes = ListProcesses();
    for (const ProcessEntry& entry : processes ? *processes : std::vector<ProcessEntry>{}) {
      if (entry.pid == child->pid()) replaced = entry;
    }
    return replaced && replaced->executable_deleted;
  }));
  EXPECT_EQ(replaced->executable, program);
  EXPECT_EQ(replaced->executable_identity, original);
}

// A process held by a handle: both ways of holding it, the kernel's handle and the start-time
// check of systems without one.
TEST(ProcessHandleTest, SignalsOnlyTheProcessThatStartedThen) {
  for (bool system_handle : {true, false}) {
    SCOPED_TRACE(system_handle ? "pidfd" : "start time");
    auto child = ChildProcess::Spawn({.argv = {"/bin/sleep", "60"}});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    const int pid = child->pid();
    std::optional<uint64_t> started;
    ASSERT_TRUE(Eventually([&] { return (started = ProcessStartTime(pid)).has_value(); }));

    // A start time that is not the process's: the ID names another process by now.
    auto other = ProcessHandle::Open(pid, *started + 1, system_handle);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().message(), "process " + std::to_string(pid) + " is gone");

    auto handle = ProcessHandle::Open(pid, *started, system_handle);
    ASSERT_TRUE(handle.has_value()) << handle.error().message();
    EXPECT_EQ(handle->holds_process(), system_handle);
    EXPECT_TRUE(handle->Running());
    ProcessHandle moved = std::move(*handle);
    ASSERT_TRUE(moved.Signal(ProcessSignal::kKill).has_value());
    EXPECT_EQ(child->Wait()->signal, SIGKILL);
    EXPECT_FALSE(moved.Running());
    auto late = moved.Signal(ProcessSignal::kKill);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message(), "signal " + std::to_string(pid) + ": no such process");
    EXPECT_FALSE(ProcessHandle::Open(pid, *started, system_handle).has_value());
  }
}

// Starts a child that gets the given process ID, through the kernel's "last ID handed out" of
// this PID namespace; nullopt where that cannot be set (no privilege) or another process took the
// ID first every time.
std::optional<ChildProcess> SpawnWithPid(int pid, const std::vector<std::string>& argv) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      if (!last) return std::nullopt;
      last << (pid - 1);
      last.flush();
      if (!last) return std::nullopt;
    }
    auto child = ChildProcess::Spawn({.argv = argv});
    if (!child) return std::nullopt;
    if (child->pid() == pid) return std::move(*child);
  }
  return std::nullopt;
}

// The fault a handle guards against, made real: the listed process ends, a new one gets its ID,
// and the signal meant for the first must not reach the second.
TEST(ProcessHandleTest, AReusedIdIsNeverSignalled) {
  for (bool system_handle : {true, false}) {
    SCOPED_TRACE(system_handle ? "pidfd" : "start time");
    auto first = ChildProcess::Spawn({.argv = {"/bin/sleep", "60"}});
    ASSERT_TRUE(first.has_value());
    const int pid = first->pid();
    std::optional<uint64_t> started;
    ASSERT_TRUE(Eventually([&] { return (started = ProcessStartTime(pid)).has_value(); }));
    auto handle = ProcessHandle::Open(pid, *started, system_handle);
    ASSERT_TRUE(handle.has_value()) << handle.error().message();
    ASSERT_TRUE(SignalProcess(pid, ProcessSignal::kKill).has_value());
    (void)first->Wait();

    // The newcomer must start in a later clock tick than the first, or the start times agree.
    std::optional<ChildProcess> newcomer;
    for (int attempt = 0; attempt < 20 && !newcomer; ++attempt) {
      newcomer = SpawnWithPid(pid, {"/bin/sleep", "60"});
      if (!newcomer) break;
      std::optional<uint64_t> its_start;
      ASSERT_TRUE(Eventually([&] { return (its_start = ProcessStartTime(pid)).has_value(); }));
      if (*its_start == *started) {
        newcomer->Kill();
        newcomer.reset();
      }
    }
    if (!newcomer) GTEST_SKIP() << "cannot hand out a chosen process ID here";
    EXPECT_FALSE(handle->Running());
    EXPECT_FALSE(handle->Signal(ProcessSignal::kKill).has_value());
    EXPECT_TRUE(newcomer->Running());
    // By ID alone the newcomer would have been hit.
    EXPECT_TRUE(ProcessRunning(pid));
  }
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

  // Spawn may return while the child is still between fork and exec, and during the exec the
  // table may show the new name while the new arguments are not in place yet: the entry is
  // whole once both are there.
  std::optional<ProcessEntry> entry;
  ASSERT_TRUE(Eventually([&] {
    auto processes = ListProcesses();
    if (!processes) return false;
    auto found = std::find_if(processes->begin(), processes->end(),
                              [&](const ProcessEntry& p) { return p.pid == pid; });
    if (found == processes->end()) return false;
    entry = *found;
    return entry->name == "table-probe" && !entry->command_line.empty();
  })) << (entry ? entry->name + " [" + entry->command_line + "]" : "not in the table");
  EXPECT_EQ(entry->name, "table-probe");
  EXPECT_EQ(entry->executable, program);
  EXPECT_EQ(entry->uid, CurrentUserId());
  EXPECT_EQ(entry->command_line, program.string() + " 60");
  EXPECT_TRUE(ProcessRunning(pid));
  EXPECT_TRUE(ProcessRunning(CurrentProcessId()));

  ASSERT_TRUE(SignalProcess(pid, ProcessSignal::kKill).has_value());
  // Killed but not reaped yet: a zombie, which counts as ended and is left out of the table.
  EXPECT_TRUE(Eventually([&] { return !ProcessRunning(pid); }));
  auto processes = ListProcesses();
  ASSERT_TRUE(processes.has_value());
  EXPECT_TRUE(std::none_of(processes->begin(), processes->end(),
                           [&](const ProcessEntry& p) { return p.pid == pid; }));
  EXPECT_EQ(child->Wait()->signal, 9);
  EXPECT_FALSE(SignalProcess(pid, ProcessSignal::kTerminate).has_value());
}

}  // namespace
}  // namespace tarnix::platform
