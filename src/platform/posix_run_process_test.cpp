// Running programs to completion with real processes: results, time-outs, stops, big output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/support/temp_home.h"

namespace tarnix::platform {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only proves a run did not wait for the sleep it was meant to cut short; never a speed measure.
constexpr auto kNoHang = 10s;

// Running under /bin/sh -c makes $$ in a script the pid of the very child RunProcess started,
// which the kill cases below rely on.
std::vector<std::string> Sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Whether a process that is not our child has ended: gone, or a zombie its new parent has not
// collected (this machine's first process may never collect it). Waits up to kNoHang.
bool EndsSoon(int pid) {
  const auto deadline = Clock::now() + kNoHang;
  while (Clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No line to read means the process no longer exists.
    if (!std::getline(stat, line)) return true;
    // The name field sits in parentheses and may hold spaces or ')', so the state letter is looked
    // for after the last ')': in "123 (sleep) Z 1", rfind gives 10 and substr(12, 1) is "Z".
    const size_t name_end = line.rfind(')');
    if (name_end != std::string::npos && line.substr(name_end + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class RunProcessTest : public ::testing::Test {
 protected:
  // Passes only when waitid finds no child at all (ECHILD), so each test must leave every child it
  // started reaped; WNOWAIT keeps the check itself from reaping one.
  void TearDown() override {
    siginfo_t info{};
    const int result = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_TRUE(result == -1 && errno == ECHILD)
        << "a child was left behind: " << (result == 0 ? info.si_pid : -1);
  }

  // On failure the error is recorded and a default ProcessResult comes back, so the caller's own
  // checks still run and report.
  ProcessResult Run(ProcessOptions options) {
    auto result = RunProcess(options);
    EXPECT_TRUE(result) << result.error().message();
    return result.value_or(ProcessResult{});
  }
};

TEST_F(RunProcessTest, ReportsStatusAndBothStreams) {
  struct Case {
    std::string script;
    int exit_code;
    int signal;
    std::string output, error;
  };
  // A child ended by a signal reports exit_code -1 and that signal, one that exits reports signal
  // 0, and output written before the signal is kept.
  const Case cases[] = {
      {"echo out; echo err >&2", 0, 0, "out\n", "err\n"},
      {"printf partial; exit 2", 2, 0, "partial", ""},
      {"echo before >&2; kill -TERM $$", -1, SIGTERM, "", "before\n"},
      {"kill -KILL $$", -1, SIGKILL, "", ""},
  };
  for (const Case& c : cases) {
    ProcessResult result = Run({.argv = Sh(c.script)});
    EXPECT_EQ(result.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(result.signal, c.signal) << c.script;
    EXPECT_EQ(result.output, c.output) << c.script;
    EXPECT_EQ(result.error, c.error) << c.script;
    EXPECT_FALSE(result.timed_out || result.stopped) << c.script;
  }
}

TEST_F(RunProcessTest, FailsOnlyWhenTheProgramCannotStart) {
  tarnix::testing::TempDir dir;
  const auto not_executable = dir.path() / "script";
  tarnix::testing::WriteText(not_executable, "#!/bin/sh\n");
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  // Each case fails before anything runs, and the message names the step that failed.
  const Case cases[] = {
      {{}, "exec: no command"},
      {{"tarnix-no-such-program", "--flag"},
       "exec: \"tarnix-no-such-program\": executable file not found in $PATH"},
      {{not_executable.string()}, "fork/exec " + not_executable.string() + ": permission denied"},
  };
  for (const Case& c : cases) {
    auto result = RunProcess({.argv = c.argv});
    ASSERT_FALSE(result) << c.want;
    EXPECT_EQ(result.error().message(), c.want);
  }
  // The search path is the child's own.
  auto elsewhere =
      RunProcess({.argv = {"sh", "-c", "exit 0"},
                  .environment = std::vector<std::string>{"PATH=" + dir.path().string()}});
  // PATH holds only the temporary directory, so "sh" is not found although this process's own PATH
  // would find it.
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "exec: \"sh\": executable file not found in $PATH");
}

TEST_F(RunProcessTest, TheTimeOutKillsTheChildAndItsGroup) {
  const auto started = Clock::now();
  // The shell prints its backgrounded sleep's pid and waits on it, so only the 200ms time-out can
  // end the run.
  ProcessResult result = Run({.argv = Sh("sleep 30 & echo $!; wait"), .timeout = 200ms});
  EXPECT_LT(Clock::now() - started, kNoHang);
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.stopped);
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_EQ(result.signal, SIGKILL);
  // What was written before the time-out is kept.
  ASSERT_THAT(result.output, ::testing::EndsWith("\n"));
  // The sleep is the shell's child, not ours, so it cannot be waited for; EndsSoon watches /proc
  // instead.
  EXPECT_TRUE(EndsSoon(std::stoi(result.output))) << "the grandchild outlived the time-out";
}

TEST_F(RunProcessTest, AStopRequestKillsTheChildLikeTheTimeOut) {
  std::stop_source stop;
  std::jthread requester([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto started = Clock::now();
  // With a 30s time-out, only the stop requested after 50ms can end the sleep within kNoHang; the
  // jthread is joined when the test leaves.
  ProcessResult result = Run({.argv = {"sleep", "30"}, .timeout = 30s, .stop = stop.get_token()});
  EXPECT_LT(Clock::now() - started, kNoHang);
  EXPECT_TRUE(result.stopped);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, SIGKILL);
}

TEST_F(RunProcessTest, AGrandchildHoldingTheOutputDoesNotHoldUpTheResult) {
  const auto started = Clock::now();
  // The backgrounded sleep keeps the shell's output pipes open after the shell exits; the result
  // is expected when the shell exits, not when the pipes close.
  ProcessResult result = Run({.argv = Sh("sleep 30 & echo $!; echo done >&2")});
  EXPECT_LT(Clock::now() - started, kNoHang);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.error, "done\n");
  // The output must be exactly the pid line; the sleep is then killed by hand so it does not run
  // on for 30 seconds.
  const int grandchild = std::stoi(result.output);
  EXPECT_EQ(result.output, std::to_string(grandchild) + "\n");
  ::kill(grandchild, SIGKILL);
}

TEST_F(RunProcessTest, TenMegabytesOnEachStreamAndInTheInputArriveIntact) {
  tarnix::testing::TempDir dir;
  // 10 << 20 is 10,485,760 bytes, far more than a pipe holds, so the runner must drain both
  // streams and feed the input while the child runs; the fixed seed gives the same bytes each run.
  std::string data(10 << 20, '\0');
  std::mt19937_64 random(8);
  for (char& c : data) c = static_cast<char>(random());
  const auto file = dir.path() / "data";
  tarnix::testing::WriteText(file, data);

  ProcessResult both =
      Run({.argv = {"/bin/sh", "-c", "cat \"$1\"; cat \"$1\" >&2", "sh", file.string()}});
  EXPECT_EQ(both.exit_code, 0);
  EXPECT_EQ(both.output.size(), data.size());
  // Comparing with == keeps a failure from printing 10 MB.
  EXPECT_TRUE(both.output == data) << "standard output differs";
  EXPECT_TRUE(both.error == data) << "standard error differs";

  ProcessResult echoed = Run({.argv = {"cat"}, .input = data});
  EXPECT_EQ(echoed.exit_code, 0);
  EXPECT_TRUE(echoed.output == data) << "the input came back different";
}

TEST_F(RunProcessTest, EnvironmentAndWorkingDirectory) {
  tarnix::testing::TempDir dir;
  // environment replaces the whole environment and extra_environment adds to it; pwd -P prints the
  // physical path, hence the canonical comparison.
  ProcessResult result =
      Run({.argv = Sh("pwd -P; echo \"$TARNIX_RUN_A $TARNIX_RUN_B\""),
           .environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "TARNIX_RUN_A=a"},
           .working_directory = dir.path(),
           .extra_environment = {"TARNIX_RUN_B=b"}});
  EXPECT_EQ(result.output, std::filesystem::canonical(dir.path()).string() + "\na b\n");
}

TEST_F(RunProcessTest, MergedOutputKeepsTheOrderWritten) {
  auto result = RunProcess(
      {.argv = Sh("echo one; echo two >&2; echo three"), .merge_error_into_output = true});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, "one\ntwo\nthree\n");
  EXPECT_EQ(result->error, "");
}

TEST_F(RunProcessTest, ExitFailureWordsHowTheChildEnded) {
  struct Case {
    std::string script;
    std::optional<std::string> want;
  };
  // A clean exit gives no failure, and a signal is named in words, not by number.
  const Case cases[] = {
      {"exit 0", std::nullopt},
      {"exit 1", "exit status 1"},
      {"exit 127", "exit status 127"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const Case& c : cases) {
    auto result = RunProcess({.argv = Sh(c.script)});
    ASSERT_TRUE(result.has_value()) << c.script;
    std::optional<Error> failure = ExitFailure(*result);
    EXPECT_EQ(failure ? std::optional(failure->message()) : std::nullopt, c.want) << c.script;
  }
  auto slow = RunProcess({.argv = Sh("sleep 30"), .timeout = 50ms});
  ASSERT_TRUE(slow.has_value());
  // The time-out is worded as such even though the child ended by SIGKILL.
  EXPECT_EQ(ExitFailure(*slow)->message(), "timed out");
}

}  // namespace
}  // namespace tarnix::platform
