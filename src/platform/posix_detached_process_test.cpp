// Detached programs, process start times and file stamps against real processes and files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "platform/child_process.h"
#include "platform/detached_process.h"
#include "platform/file_stamp.h"
#include "platform/files.h"
#include "platform/process_table.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_home.h"

namespace tarnix::platform {
namespace {

using namespace std::chrono_literals;

using tarnix::testing::Eventually;

// The fields of /proc/<pid>/stat after the command name: state, parent, group, session, ...
std::vector<std::string> StatFields(int pid) {
  // The command name sits in parentheses and may itself contain spaces or ')', so the last ')' is
  // used. The +2 skips it and the following space, which leaves fields[0] as the state, fields[2]
  // as the process group and fields[3] as the session.
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return {};
  std::istringstream rest(stat->substr(stat->rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

TEST(SpawnDetached, RunsInASessionOfItsOwnWithTheExtraEnvironment) {
  testing::TempDir dir;
  const auto marker = dir.path() / "marker";
  // The shell writes $DETACHED_MARK into the file named by $0, the marker path passed after the
  // script. It then execs sleep, so the pid stays the same process while it is inspected.
  auto pid =
      SpawnDetached({.argv = {"/bin/sh", "-c", "echo \"$DETACHED_MARK\" > \"$0\"; exec sleep 30",
                              marker.string()},
                     .extra_environment = {"DETACHED_MARK=yes"}});
  ASSERT_TRUE(pid) << pid.error().message();
  // The detached child runs on its own, so the marker is polled for rather than expected at once.
  ASSERT_TRUE(
      Eventually([&] { return Exists(marker) && ReadFile(marker).value_or("") == "yes\n"; }));
  std::vector<std::string> fields = StatFields(*pid);
  ASSERT_GE(fields.size(), 4u);
  EXPECT_EQ(fields[3], std::to_string(*pid)) << "the program leads a session of its own";
  EXPECT_NE(fields[2], std::to_string(::getpgrp())) << "not in this process's group";
  // Killed before being reaped, so waitpid returns this pid and no zombie remains.
  ASSERT_TRUE(SignalProcess(*pid, ProcessSignal::kKill));
  // Still this process's child until this process ends: reaped here, as the other tests of this
  // binary expect no child left behind.
  EXPECT_EQ(::waitpid(*pid, nullptr, 0), *pid);
}

TEST(SpawnDetached, AProgramThatCannotStart) {
  auto pid = SpawnDetached({.argv = {"/nonexistent/program"}});
  ASSERT_FALSE(pid);
  // The message carries the program name even though the failure comes from inside the spawn.
  EXPECT_THAT(pid.error().message(), ::testing::StartsWith("fork/exec /nonexistent/program: "));
}

TEST(ProcessStartTime, NamesOneProcess) {
  auto first = ChildProcess::Spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(first);
  auto start = ProcessStartTime(first->pid());
  ASSERT_TRUE(start);
  // Read twice from a running process, the value must not drift.
  EXPECT_EQ(ProcessStartTime(first->pid()), start) << "stable while it runs";
  EXPECT_TRUE(ProcessStartTime(CurrentProcessId()));
  // The test process started before the child it spawned, so its start time is no later.
  EXPECT_LE(*ProcessStartTime(CurrentProcessId()), *start) << "this process started earlier";
  first->Kill();
  EXPECT_FALSE(ProcessStartTime(first->pid())) << "an ended process has none";
  EXPECT_FALSE(ProcessStartTime(0));
  EXPECT_FALSE(ProcessStartTime(-5));
}

TEST(StampOf, ChangesWithEveryKindOfWrite) {
  testing::TempDir dir;
  const auto path = dir.path() / "config.json";
  // stat fails on a missing file, so there is no stamp.
  EXPECT_FALSE(StampOf(path)) << "no file, no stamp";
  testing::WriteText(path, "one");
  auto first = StampOf(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(StampOf(path), first) << "unchanged file, same stamp";
  ASSERT_TRUE(WriteFileAtomic(
      path, "two", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write));
  auto replaced = StampOf(path);
  ASSERT_TRUE(replaced);
  // "one" and "two" have the same size, so only the device, inode or modified time can tell the
  // two stamps apart.
  EXPECT_NE(replaced, first) << "an atomic replace, even with as many bytes";
  testing::WriteText(path, "three!");
  // "three!" is six bytes against three, so the size alone already differs.
  EXPECT_NE(StampOf(path), replaced) << "a write in place";
}

}  // namespace
}  // namespace tarnix::platform
