// The process table, process handles, file identities and detached programs on Windows, with
// real processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/child_process.h"
#include "platform/detached_process.h"
#include "platform/process_table.h"
#include "platform/windows_child_helper_test_support.h"
#include "platform/windows_shared.h"

namespace tarnix::platform {
namespace {

using ::testing::HasSubstr;

using windows::ChildHelper;
using windows::kNoHangMs;
using windows::TestProgramPath;

// Starts the helper with a long sleep so that it is still running while each test inspects and
// ends it. EXPECT is used here instead of ASSERT because ASSERT cannot be used in a function that
// returns a value.
ChildProcess Sleeper() {
  auto child = ChildProcess::Spawn({.argv = {ChildHelper(), "sleep", "600000"}});
  EXPECT_TRUE(child) << child.error().message();
  return std::move(*child);
}

// This process must appear in the table with every field filled in: the path, the name, a nonzero
// start time that matches ProcessStartTime, a readable user that is not -1, and an identity
// matching the test program.
TEST(WindowsProcessTableTest, FindsThisProcessWithItsPath) {
  auto processes = ListProcesses();
  ASSERT_TRUE(processes) << processes.error().message();
  const int self = CurrentProcessId();
  auto found = std::find_if(processes->begin(), processes->end(),
                            [&](const ProcessEntry& entry) { return entry.pid == self; });
  ASSERT_NE(found, processes->end());
  ASSERT_TRUE(found->executable);
  // The comparison uses equivalent, which checks that both name the same file, because the image
  // path reported by the system may be spelled differently from TestProgramPath.
  EXPECT_TRUE(std::filesystem::equivalent(*found->executable, TestProgramPath()));
  EXPECT_EQ(found->name, windows::Narrow(TestProgramPath().filename().native()));
  EXPECT_EQ(found->start_time, ProcessStartTime(self));
  EXPECT_NE(found->start_time, 0u);
  EXPECT_EQ(found->uid, CurrentUserId());
  EXPECT_NE(found->uid, -1);
  EXPECT_EQ(found->executable_identity, IdentityOf(TestProgramPath()));
  EXPECT_FALSE(found->executable_deleted);
  // The table must come back in pid order, because ListProcesses sorts the snapshot by pid.
  EXPECT_TRUE(
      std::is_sorted(processes->begin(), processes->end(),
                     [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; }));
}

TEST(WindowsProcessTableTest, SeesAChildWithItsArguments) {
  ChildProcess child = Sleeper();
  auto processes = ListProcesses();
  ASSERT_TRUE(processes);
  auto found = std::find_if(processes->begin(), processes->end(),
                            [&](const ProcessEntry& entry) { return entry.pid == child.pid(); });
  ASSERT_NE(found, processes->end());
  // The line is read out of another process's memory or from the system. HasSubstr is used because
  // the command line also contains the helper's path.
  EXPECT_THAT(found->command_line, HasSubstr("sleep 600000"));
  EXPECT_TRUE(ProcessRunning(child.pid()));
  child.Kill();
  EXPECT_FALSE(ProcessRunning(child.pid()));
}

// Runs once with a held system handle and once without one. Without a handle, Open, Signal and
// Running detect a reused or ended ID only through the start time.
TEST(WindowsProcessTableTest, HandlesSignalTheProcessTheyHoldAndNoOther) {
  for (bool system_handle : {true, false}) {
    ChildProcess child = Sleeper();
    const std::optional<uint64_t> started = ProcessStartTime(child.pid());
    ASSERT_TRUE(started);

    // A start time off by one must be treated like a process whose ID now belongs to someone else.
    auto wrong = ProcessHandle::Open(child.pid(), *started + 1, system_handle);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), fmt::format("process {} is gone", child.pid()));

    auto handle = ProcessHandle::Open(child.pid(), *started, system_handle);
    ASSERT_TRUE(handle) << handle.error().message();
    EXPECT_EQ(handle->holds_process(), system_handle);
    EXPECT_TRUE(handle->Running());
    // The sleeping helper does not answer the termination request, so it is ended with
    // TerminateProcess, and its exit code is nonzero.
    EXPECT_TRUE(handle->Signal(ProcessSignal::kTerminate));
    // Waiting first ensures the process has ended before Running is checked.
    EXPECT_NE(child.Wait()->exit_code, 0);
    EXPECT_FALSE(handle->Running());
    // After the process ends, both forms give the same message: the held handle reports it as
    // ended, and without a handle the start time no longer matches.
    auto again = handle->Signal(ProcessSignal::kKill);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), fmt::format("signal {}: no such process", child.pid()));
    EXPECT_FALSE(ProcessHandle::Open(child.pid(), *started, system_handle));
  }
}

TEST(WindowsProcessTableTest, SignalProcessEndsTheProcess) {
  ChildProcess child = Sleeper();
  EXPECT_TRUE(SignalProcess(child.pid(), ProcessSignal::kKill));
  EXPECT_FALSE(child.Wait()->Succeeded());
  // Pid 0 is rejected before any process is opened.
  EXPECT_FALSE(SignalProcess(0, ProcessSignal::kKill));
}

// A copy of this program with a termination-signal subscription (the background node) cannot be
// sent a console break; the terminate and interrupt signals reach it as its own terminate signal,
// so it ends cleanly. A program that does not listen ends at once, as before.
TEST(WindowsProcessTableTest, TheTerminateSignalReachesAListeningProgramAsItsOwn) {
  // Interrupt and terminate both go through RequestTermination. The helper prints "ready" once its
  // subscription is in place, so the signal cannot arrive too early.
  for (ProcessSignal signal : {ProcessSignal::kTerminate, ProcessSignal::kInterrupt}) {
    auto child = ChildProcess::Spawn(
        {.argv = {ChildHelper(), "await-terminate"}, .output = OutputTarget::Pipe()});
    ASSERT_TRUE(child) << child.error().message();
    std::unique_ptr<LineReader> lines = child->TakeOutputLines();
    ASSERT_EQ(lines->ReadLine(), "ready");
    EXPECT_TRUE(SignalProcess(child->pid(), signal));
    EXPECT_EQ(lines->ReadLine(), "terminate");
    // An exit code of 0 shows that the helper ended its own run, not that TerminateProcess killed
    // it.
    EXPECT_EQ(child->Wait()->exit_code, 0) << "ended by itself, not killed";
  }

  ChildProcess sleeper = Sleeper();
  // The sleeper has no subscription, so the request fails and EndProcess falls back to
  // TerminateProcess. WaitFor with kNoHangMs keeps a missed kill from hanging the test.
  EXPECT_TRUE(SignalProcess(sleeper.pid(), ProcessSignal::kTerminate));
  auto ended = sleeper.WaitFor(std::chrono::milliseconds(kNoHangMs));
  ASSERT_TRUE(ended) << "the sleeper was not ended";
  EXPECT_FALSE(ended->Succeeded());
}

TEST(WindowsProcessTableTest, IdentityNamesTheFileWhateverThePath) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() /
      fmt::format("tarnix-identity-{}", ::GetCurrentProcessId());
  std::filesystem::create_directories(directory);
  std::ofstream(directory / "a") << "a";
  std::ofstream(directory / "b") << "b";
  auto a = IdentityOf(directory / "a");
  ASSERT_TRUE(a);
  // The detour through "." and ".." must lead to the same volume serial number and file index.
  EXPECT_EQ(IdentityOf(directory / "." / ".." / directory.filename() / "a"), a);
  EXPECT_NE(IdentityOf(directory / "b"), a);
  // CreateFileW fails for a missing file, so no identity is returned.
  EXPECT_EQ(IdentityOf(directory / "missing"), std::nullopt);
  std::filesystem::remove_all(directory);
}

TEST(WindowsDetachedProcessTest, RunsWithTheExtraEnvironment) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     fmt::format("tarnix-detached-{}.txt", ::GetCurrentProcessId());
  // Any leftover file from an earlier run is removed first, so the text read later can only come
  // from this child.
  std::filesystem::remove(file);
  auto pid = SpawnDetached(
      {.argv = {ChildHelper(), "env-file", "TARNIX_DETACHED", windows::Narrow(file.native())},
       .extra_environment = {"TARNIX_DETACHED=ünï code"}});
  ASSERT_TRUE(pid) << pid.error().message();
  windows::Handle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(*pid)));
  // The detached child may already have ended and left no process to open; if so, its file is read
  // without waiting.
  if (process.valid()) {
    EXPECT_EQ(::WaitForSingleObject(process.get(), kNoHangMs), static_cast<DWORD>(WAIT_OBJECT_0));
  }
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "ünï code");
  // Closing the stream first is needed because Windows blocks deleting a file that is still open.
  in.close();
  std::filesystem::remove(file);

  // Starting a program that does not exist must fail with an error message that begins with
  // "fork/exec" and the program's path.
  auto missing = SpawnDetached({.argv = {"C:\\tarnix-no-such-program.exe"}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              ::testing::StartsWith("fork/exec C:\\tarnix-no-such-program.exe: "));
}

}  // namespace
}  // namespace tarnix::platform
