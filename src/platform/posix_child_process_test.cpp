// Child processes with real programs: exits and signals, groups, terminate, stops, streams, files.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/signals.h"
#include "tests/support/temp_home.h"

namespace tarnix::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds that only prove a call did not wait for the sleep or the grace it was meant to cut
// short; never a measure of speed.
constexpr auto kNoHang = 10s;

// Passing the whole script as the single argument after -c lets tests use traps, redirections, $$
// and $! without any splitting by this code.
std::vector<std::string> Sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// The state letter of a process in /proc, or nullopt when it no longer exists.
std::optional<char> ProcessState(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name sits in parentheses and may itself hold spaces or ')', so the last ')' is
  // taken; the state letter is two characters past it. For "123 (sleep) S 1 ...", ')' is at index
  // 10 and the state 'S' at 12.
  const size_t name_end = line.rfind(')');
  // Keeps line[name_end + 2] in range when the line is cut short after the name.
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return std::nullopt;
  return line[name_end + 2];
}

// The process group of a process from /proc, or -1.
int ProcessGroup(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  // After ") " the fields run state, parent pid, process group, so three reads in that order land
  // on the group.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  char state;
  int parent = 0, group = -1;
  fields >> state >> parent >> group;
  return group;
}

// Whether a process that is not our child has ended: gone, or a zombie its new parent has not yet
// collected (this machine's first process may never collect it). Waits for it up to kNoHang.
bool EndsSoon(int pid) {
  // Polls every 10ms; a zombie counts as ended because only its new parent can collect it.
  const auto deadline = Clock::now() + kNoHang;
  while (Clock::now() < deadline) {
    auto state = ProcessState(pid);
    if (!state || *state == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A test cannot go on without its child, so a failed spawn records the error message and then
// aborts the whole test binary.
ChildProcess Start(SpawnOptions options) {
  auto child = ChildProcess::Spawn(options);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) std::abort();
  return std::move(*child);
}

// Every test runs twice: with the kernel's process handles, and watching by polling as on a
// system without them. Each must leave no child behind, running or unreaped.
class ChildProcessTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks the watch mode for the whole test: false for process handles, true for
  // polling.
  void SetUp() override { WatchChildrenByPollingForTesting(GetParam()); }
  // Restores the process-handle mode so the plain TESTs further down do not inherit polling.
  void TearDown() override {
    WatchChildrenByPollingForTesting(false);
    siginfo_t info{};
    // WNOWAIT peeks without reaping and WNOHANG returns at once; only ECHILD proves there is no
    // child at all, running or unreaped, since a running child makes waitid return 0.
    const int result = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_TRUE(result == -1 && errno == ECHILD)
        << "a child was left behind: " << (result == 0 ? info.si_pid : -1);
  }
};

// The names match SetUp: false is "ByPidfd", true is "ByPolling".
INSTANTIATE_TEST_SUITE_P(Watching, ChildProcessTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ByPolling" : "ByPidfd"; });

TEST_P(ChildProcessTest, ReportsExitCodesAndDeathBySignal) {
  struct Case {
    std::string script;
    ExitStatus want;
  };
  // ExitStatus is {exit code, signal}: a normal exit has signal 0, and a death by signal has exit
  // code -1.
  const Case cases[] = {
      {"exit 0", {0, 0}},
      {"exit 3", {3, 0}},
      {"exit 255", {255, 0}},
      {"kill -TERM $$", {-1, SIGTERM}},
      {"kill -KILL $$", {-1, SIGKILL}},
      {"kill -HUP $$", {-1, SIGHUP}},
  };
  for (const Case& c : cases) {
    ChildProcess child = Start({.argv = Sh(c.script)});
    auto status = child.Wait();
    ASSERT_TRUE(status) << c.script;
    EXPECT_EQ(*status, c.want) << c.script;
    // Only exit code 0 succeeds; deaths by signal carry -1, so they never do.
    EXPECT_EQ(status->Succeeded(), c.want.exit_code == 0) << c.script;
  }
}

// Running must only look, never collect the status, or the later calls could not report exit 7.
TEST_P(ChildProcessTest, TheProbeLeavesTheStatusForWait) {
  ChildProcess child = Start({.argv = Sh("exit 7")});
  const auto deadline = Clock::now() + kNoHang;
  while (child.Running() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(child.Running());
  // Once the child has ended, Wait, WaitFor(0ms) and Terminate all return the same stored status
  // without waiting or signalling.
  EXPECT_EQ(child.Wait(), (ExitStatus{7, 0}));
  EXPECT_EQ(child.WaitFor(0ms), (ExitStatus{7, 0}));
  EXPECT_EQ(child.Terminate(1s), (ExitStatus{7, 0}));
  // The group is known to be empty: nothing more is sent to it.
  auto signalled = child.Signal(ProcessSignal::kHangUp);
  ASSERT_FALSE(signalled);
  // The error message has the form "signal <pid>: no such process".
  EXPECT_EQ(signalled.error().message(),
            "signal " + std::to_string(child.pid()) + ": no such process");
}

TEST_P(ChildProcessTest, TheProbeDoesNotDisturbARunningChild) {
  ChildProcess child = Start({.argv = {"sleep", "30"}});
  // Repeated probes must not reap the child.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(child.Running());
  // WaitFor gives nullopt when the time-out passes with the child still running.
  EXPECT_EQ(child.WaitFor(20ms), std::nullopt);
  EXPECT_TRUE(child.Running());
  EXPECT_EQ(child.Kill(), (ExitStatus{-1, SIGKILL}));
  EXPECT_FALSE(child.Running());
}

TEST_P(ChildProcessTest, AStopRequestInterruptsTheWait) {
  ChildProcess child = Start({.argv = {"sleep", "30"}});
  std::stop_source stop;
  const auto started = Clock::now();
  // The jthread joins when the test returns, by which point it has long since requested the stop.
  std::jthread requester([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  // The stop ends only the wait; the child is left running, as the next check shows.
  EXPECT_EQ(child.Wait(stop.get_token()), std::nullopt);
  EXPECT_LT(Clock::now() - started, kNoHang);
  EXPECT_TRUE(child.Running());
  // A stop already requested returns at once, the time-out too.
  EXPECT_EQ(child.WaitFor(30s, stop.get_token()), std::nullopt);
  // Cleanup: sleep keeps the default action for TERM, so it dies within the grace.
  EXPECT_EQ(child.Terminate(kNoHang), (ExitStatus{-1, SIGTERM}));
}

TEST_P(ChildProcessTest, StartsInItsOwnGroupWithDefaultSignals) {
  // Whatever this process ignores or blocks, the child starts clean.
  IgnoreBrokenPipeSignal();
  ::signal(SIGHUP, SIG_IGN);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  // The previous mask is saved so it can be restored at the end; other tests run in this same
  // process.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);

  // SIGPIPE is ignored here, yet the child dies of it, which proves the child got the default
  // action back.
  ChildProcess dies = Start({.argv = Sh("kill -PIPE $$; exit 0")});
  EXPECT_EQ(dies.Wait(), (ExitStatus{-1, SIGPIPE}));
  // grep prints the SigBlk and SigIgn lines in that order, each followed by a hex mask of grep's
  // own signals.
  ChildProcess masks = Start({.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"},
                              .output = OutputTarget::Capture()});
  EXPECT_EQ(masks.Wait(), (ExitStatus{0, 0}));
  std::istringstream fields(masks.TakeCapturedOutput());
  std::string blocked_label, ignored_label;
  // Starting at 1 keeps a failed parse from passing as an empty mask.
  uint64_t blocked_bits = 1, ignored_bits = 1;
  // std::hex stays set on the stream, so it applies to both masks.
  fields >> blocked_label >> std::hex >> blocked_bits >> ignored_label >> ignored_bits;
  EXPECT_EQ(blocked_label, "SigBlk:");
  EXPECT_EQ(blocked_bits, 0u);
  EXPECT_EQ(ignored_label, "SigIgn:");
  // Signals 32 and 33 belong to the C library, which leaves them ignored in a child it starts
  // and sets up again in every program; all others are at their default.
  EXPECT_EQ(ignored_bits & ~uint64_t{0x180000000}, 0u);
  ChildProcess sleeper = Start({.argv = {"sleep", "30"}});
  // A group id equal to the pid makes the child the leader of a new group, apart from this test's
  // group.
  EXPECT_EQ(ProcessGroup(sleeper.pid()), sleeper.pid());
  EXPECT_NE(ProcessGroup(sleeper.pid()), ::getpgrp());

  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
}

TEST_P(ChildProcessTest, GetsNoDescriptorOfThisProcessButItsStandardStreams) {
  const int open_here = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(open_here, 0);
  ChildProcess child = Start({.argv = {"ls", "/proc/self/fd"}, .output = OutputTarget::Capture()});
  // The exact list 0 to 3 shows open_here did not reach the child.
  EXPECT_EQ(child.Wait(), (ExitStatus{0, 0}));
  // 3 is the directory ls itself is listing.
  EXPECT_EQ(child.TakeCapturedOutput(), "0\n1\n2\n3\n");
  ::close(open_here);
}

TEST_P(ChildProcessTest, TerminateEndsAChildThatHonoursTheRequestWithinTheGrace) {
  ChildProcess child = Start({.argv = {"sleep", "30"}});
  const auto started = Clock::now();
  // The 30s grace is far above kNoHang, so the time bound proves Terminate returns once the child
  // dies rather than waiting out the grace.
  EXPECT_EQ(child.Terminate(30s), (ExitStatus{-1, SIGTERM}));
  EXPECT_LT(Clock::now() - started, kNoHang);
}

TEST_P(ChildProcessTest, TerminateKillsAChildThatIgnoresTheRequestAfterTheGrace) {
  // The "ready" line is read before terminating so TERM cannot arrive before the trap is set.
  ChildProcess child = Start({.argv = Sh("trap '' TERM; echo ready; while :; do sleep 1; done"),
                              .output = OutputTarget::Pipe()});
  auto lines = child.TakeOutputLines();
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->ReadLine(), "ready");
  const auto started = Clock::now();
  EXPECT_EQ(child.Terminate(200ms), (ExitStatus{-1, SIGKILL}));
  // SIGKILL comes only after the full grace has run out.
  EXPECT_GE(Clock::now() - started, 200ms);
  EXPECT_LT(Clock::now() - started, kNoHang);
}

TEST_P(ChildProcessTest, TerminateKillsTheRestOfTheGroupAfterTheGrace) {
  // The child honours the request; its own child ignores it and would live on.
  ChildProcess child =
      Start({.argv = Sh("(trap '' TERM; echo ready; exec sleep 30) & echo $!; wait"),
             .output = OutputTarget::Pipe()});
  auto lines = child.TakeOutputLines();
  int grandchild = 0;
  bool ready = false;
  // The shell prints $! and the subshell prints "ready" with no fixed order between them, so the
  // loop accepts either line first and waits for both.
  while (grandchild == 0 || !ready) {
    auto line = lines->ReadLine();
    ASSERT_TRUE(line);
    if (*line == "ready") {
      ready = true;
    } else {
      grandchild = std::stoi(*line);
    }
  }
  // The shell itself dies of SIGTERM, and that is the status reported; the kill after the grace
  // still goes to the rest of the group.
  EXPECT_EQ(child.Terminate(300ms), (ExitStatus{-1, SIGTERM}));
  // The grandchild is not this process's child, so only its state in /proc can show that it ended.
  EXPECT_TRUE(EndsSoon(grandchild));
}

TEST_P(ChildProcessTest, SignalsReachTheGroup) {
  ChildProcess child = Start({.argv = Sh("trap 'echo hung up; exit 4' HUP; echo ready; "
                                         "while :; do sleep 1; done"),
                              .output = OutputTarget::Pipe()});
  auto lines = child.TakeOutputLines();
  EXPECT_EQ(lines->ReadLine(), "ready");
  // The signal goes to the group, where the shell's trap prints and exits 4.
  ASSERT_TRUE(child.Signal(ProcessSignal::kHangUp));
  EXPECT_EQ(lines->ReadLine(), "hung up");
  EXPECT_EQ(child.Wait(), (ExitStatus{4, 0}));
}

TEST_P(ChildProcessTest, TheDestructorTerminatesAndReapsARunningChild) {
  int pid = 0;
  {
    ChildProcess child = Start({.argv = {"sleep", "30"}});
    pid = child.pid();
    // The moved-from object must do nothing when it is destroyed; the moved-to object terminates
    // and reaps the child.
    ChildProcess moved = std::move(child);
    EXPECT_TRUE(moved.Running());
  }
  // nullopt, not 'Z', shows the child was reaped as well as ended.
  EXPECT_EQ(ProcessState(pid), std::nullopt);
}

TEST_P(ChildProcessTest, ReadsAPipeLineByLine) {
  ChildProcess child = Start({.argv = Sh("printf 'a\\nbb\\n\\nlast'; printf 'e1\\ne2' >&2"),
                              .output = OutputTarget::Pipe(),
                              .error = OutputTarget::Pipe()});
  auto output = child.TakeOutputLines();
  auto error = child.TakeErrorLines();
  ASSERT_TRUE(output && error);
  // Each reader is handed out only once; a second request gets nullptr.
  EXPECT_EQ(child.TakeOutputLines(), nullptr);
  std::vector<std::string> lines;
  while (auto line = output->ReadLine()) lines.push_back(*line);
  EXPECT_THAT(lines, ElementsAre("a", "bb", "", "last"));
  EXPECT_EQ(error->ReadLine(), "e1");
  EXPECT_EQ(error->ReadLine(), "e2");
  EXPECT_EQ(error->ReadLine(), std::nullopt);
  EXPECT_EQ(child.Wait(), (ExitStatus{0, 0}));
}

TEST_P(ChildProcessTest, AnOverlongLineComesInPieces) {
  // However much of it the reads find at once, the long line is cut at the limit.
  const size_t length = kMaxLineBytes + 1000;
  ChildProcess child = Start(
      {.argv = Sh("head -c " + std::to_string(length) + " /dev/zero | tr '\\0' x; echo; echo y"),
       .output = OutputTarget::Pipe()});
  auto lines = child.TakeOutputLines();
  std::vector<size_t> sizes;
  std::string last;
  while (auto line = lines->ReadLine()) {
    sizes.push_back(line->size());
    // Only the "y" line contains anything other than 'x'.
    if (line->find_first_not_of('x') != std::string::npos) last = *line;
  }
  EXPECT_THAT(sizes, ElementsAre(kMaxLineBytes, 1000, 1));
  EXPECT_EQ(last, "y");
}

TEST_P(ChildProcessTest, AStopRequestInterruptsALineRead) {
  // exec makes sleep hold the pipe open with "partial" buffered and no newline.
  ChildProcess child =
      Start({.argv = Sh("printf partial; exec sleep 30"), .output = OutputTarget::Pipe()});
  auto lines = child.TakeOutputLines();
  std::stop_source stop;
  std::jthread requester([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto started = Clock::now();
  EXPECT_EQ(lines->ReadLine(stop.get_token()), std::nullopt);
  EXPECT_LT(Clock::now() - started, kNoHang);
  // Killing sleep, the pipe's only writer, lets the next reads reach end of stream; the buffered
  // text comes back as a final line.
  child.Kill();
  // What was read before the stop is not lost.
  EXPECT_EQ(lines->ReadLine(), "partial");
  EXPECT_EQ(lines->ReadLine(), std::nullopt);
}

TEST_P(ChildProcessTest, WritesOutputToFiles) {
  tarnix::testing::TempDir dir;
  const auto log = dir.path() / "logs" / "run.log";
  std::filesystem::create_directories(log.parent_path());
  // stderr follows whatever target stdout gets, into the same file.
  const auto both = [&](OutputTarget output) {
    return SpawnOptions{.argv = Sh("echo out; echo err >&2"),
                        .output = std::move(output),
                        .error = OutputTarget::SameAsOutput()};
  };
  EXPECT_EQ(Start(both(OutputTarget::AppendToFile(log))).Wait(), (ExitStatus{0, 0}));
  // Appending twice yields two copies; WriteToFile below truncates the file back to one.
  EXPECT_EQ(Start(both(OutputTarget::AppendToFile(log))).Wait(), (ExitStatus{0, 0}));
  EXPECT_EQ(tarnix::testing::ReadText(log), "out\nerr\nout\nerr\n");
  EXPECT_EQ(Start(both(OutputTarget::WriteToFile(log))).Wait(), (ExitStatus{0, 0}));
  EXPECT_EQ(tarnix::testing::ReadText(log), "out\nerr\n");

  // Separate files, the second created with the mode asked for.
  const auto errors = dir.path() / "errors.log";
  OutputTarget private_file = OutputTarget::WriteToFile(errors);
  private_file.mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  EXPECT_EQ(Start({.argv = Sh("echo out; echo err >&2"),
                   .output = OutputTarget::AppendToFile(log),
                   .error = private_file})
                .Wait(),
            (ExitStatus{0, 0}));
  EXPECT_EQ(tarnix::testing::ReadText(log), "out\nerr\nout\n");
  EXPECT_EQ(tarnix::testing::ReadText(errors), "err\n");
  struct stat info {};
  ASSERT_EQ(::stat(errors.c_str(), &info), 0);
  // Only the permission bits are compared, against the owner read and write asked for.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The missing parent directory makes Spawn fail while opening the file, with the message "open
  // <path>: no such file or directory".
  auto unwritable = ChildProcess::Spawn(
      {.argv = {"true"}, .output = OutputTarget::AppendToFile(dir.path() / "no" / "such.log")});
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message(),
            "open " + (dir.path() / "no" / "such.log").string() + ": no such file or directory");
}

TEST_P(ChildProcessTest, CapturesBothStreamsTogetherInOrder) {
  // With SameAsOutput both streams share one capture in write order, leaving the error capture
  // empty.
  ChildProcess child = Start({.argv = Sh("echo one; echo two >&2; echo three"),
                              .output = OutputTarget::Capture(),
                              .error = OutputTarget::SameAsOutput()});
  EXPECT_EQ(child.Wait(), (ExitStatus{0, 0}));
  EXPECT_EQ(child.TakeCapturedOutput(), "one\ntwo\nthree\n");
  EXPECT_EQ(child.TakeCapturedError(), "");
}

TEST_P(ChildProcessTest, CaptureEndsShortlyAfterTheChildWhenAGrandchildHoldsThePipe) {
  // The background sleep inherits both pipes, so capture cannot wait for end of stream; it has to
  // stop soon after the shell exits.
  ChildProcess child = Start({.argv = Sh("sleep 30 & echo $!; echo done >&2"),
                              .output = OutputTarget::Capture(),
                              .error = OutputTarget::Capture()});
  const auto started = Clock::now();
  EXPECT_EQ(child.Wait(), (ExitStatus{0, 0}));
  const std::string output = child.TakeCapturedOutput();
  EXPECT_EQ(child.TakeCapturedError(), "done\n");
  EXPECT_LT(Clock::now() - started, kNoHang);
  const int grandchild = std::stoi(output);
  // The output must be exactly the pid and a newline, with nothing lost or added.
  EXPECT_EQ(output, std::to_string(grandchild) + "\n");
  ::kill(grandchild, SIGKILL);
}

TEST_P(ChildProcessTest, EnvironmentEntriesAddToOrReplaceTheInheritedOnes) {
  tarnix::testing::ScopedEnv env;
  env.Set("TARNIX_CHILD_INHERITED", "kept");
  env.Set("TARNIX_CHILD_REPLACED", "old");
  ChildProcess child = Start(
      {.argv = Sh("echo \"$TARNIX_CHILD_INHERITED $TARNIX_CHILD_REPLACED $TARNIX_CHILD_NEW\""),
       .extra_environment = {"TARNIX_CHILD_REPLACED=new", "TARNIX_CHILD_NEW=added"},
       .output = OutputTarget::Capture()});
  EXPECT_EQ(child.Wait(), (ExitStatus{0, 0}));
  // "new" shows an extra entry replaces the inherited value; "added" shows new names are appended.
  EXPECT_EQ(child.TakeCapturedOutput(), "kept new added\n");

  // A whole environment replaces the inherited one; extra entries still apply on top.
  ChildProcess replaced = Start({.argv = {"env"},
                                 .environment = std::vector<std::string>{"A=1", "B=2"},
                                 .extra_environment = {"A=3"},
                                 .output = OutputTarget::Capture()});
  EXPECT_EQ(replaced.Wait(), (ExitStatus{0, 0}));
  // env prints the entries in order: A=3 comes after B=2, so replacing an entry moves it to the
  // end.
  EXPECT_EQ(replaced.TakeCapturedOutput(), "B=2\nA=3\n");
}

TEST_P(ChildProcessTest, StartsInTheWorkingDirectory) {
  tarnix::testing::TempDir dir;
  ChildProcess child = Start(
      {.argv = {"pwd", "-P"}, .working_directory = dir.path(), .output = OutputTarget::Capture()});
  EXPECT_EQ(child.Wait(), (ExitStatus{0, 0}));
  EXPECT_EQ(child.TakeCapturedOutput(), std::filesystem::canonical(dir.path()).string() + "\n");

  // The directory is changed after the fork, so the failure carries the "fork/exec " prefix, as
  // exec failures do.
  auto missing = ChildProcess::Spawn({.argv = {"pwd"}, .working_directory = dir.path() / "gone"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("fork/exec "));
  EXPECT_THAT(missing.error().message(), HasSubstr("no such file or directory"));
}

TEST_P(ChildProcessTest, TextInputReachesTheChildAndAChildThatIgnoresItIsFine) {
  ChildProcess echo =
      Start({.argv = {"cat"}, .input = "hello\n", .output = OutputTarget::Capture()});
  EXPECT_EQ(echo.Wait(), (ExitStatus{0, 0}));
  EXPECT_EQ(echo.TakeCapturedOutput(), "hello\n");

  // More than a pipe holds, to a child that never reads: the write fails, this process lives on
  // (SIGPIPE left at its default here).
  ChildProcess deaf = Start({.argv = {"true"}, .input = std::string(1 << 20, 'x')});
  EXPECT_EQ(deaf.Wait(), (ExitStatus{0, 0}));

  // With no input given, cat finds its input at end at once and exits with nothing written.
  ChildProcess null_input = Start({.argv = {"cat"}, .output = OutputTarget::Capture()});
  EXPECT_EQ(null_input.Wait(), (ExitStatus{0, 0}));
  EXPECT_THAT(null_input.TakeCapturedOutput(), IsEmpty());
}

// A plain TEST, so it runs only in the default process-handle mode.
TEST(ChildProcessSpawn, FailsWithoutStartingAnything) {
  EXPECT_EQ(ChildProcess::Spawn({}).error().message(), "exec: no command");
  EXPECT_EQ(ChildProcess::Spawn({.argv = {"tarnix-no-such-program"}}).error().message(),
            "exec: \"tarnix-no-such-program\": executable file not found in $PATH");
  tarnix::testing::TempDir dir;
  const auto not_executable = dir.path() / "script";
  // WriteText leaves the file without execute permission, so exec fails with permission denied.
  tarnix::testing::WriteText(not_executable, "#!/bin/sh\n");
  EXPECT_EQ(ChildProcess::Spawn({.argv = {not_executable.string()}}).error().message(),
            "fork/exec " + not_executable.string() + ": permission denied");
  siginfo_t info{};
  // Even the spawn that got as far as exec left no child behind, running or unreaped.
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
}

}  // namespace
}  // namespace tarnix::platform

namespace tarnix::platform {
namespace {

TEST(ChildProcessRelease, AReleasedChildOutlivesItsObject) {
  int pid = 0;
  {
    auto child = ChildProcess::Spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(child) << child.error().message();
    // Release hands back the pid and gives up ownership, so the destructor neither signals nor
    // reaps the child.
    pid = child->Release();
  }
  ASSERT_GT(pid, 0);
  // Signal 0 only checks that the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);  // still running after the object went
  // Released means nobody reaps it here: the test does, as the system would after the command.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  // Reaping here keeps the killed child from lingering as a zombie for later tests.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

}  // namespace
}  // namespace tarnix::platform
