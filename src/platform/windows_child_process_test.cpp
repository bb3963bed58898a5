// Child processes on Windows with real processes: argument quoting, streams, environment, exit
// codes, stops, time-outs, and a child's own children ending with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/windows_child_helper_test_support.h"
#include "platform/windows_shared.h"

namespace tarnix::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using windows::ChildHelper;
using windows::kNoHangMs;

// Puts the helper program's path in front of the given arguments, so that it becomes argv[0] and
// the rest are its mode and operands.
std::vector<std::string> HelperArgs(std::vector<std::string> args) {
  args.insert(args.begin(), ChildHelper());
  return args;
}

// A failed start is recorded as a test failure with its message. The test then goes on with a
// default ProcessResult instead of stopping, so the later expectations fail on their own.
ProcessResult RunHelper(ProcessOptions options) {
  auto result = RunProcess(options);
  EXPECT_TRUE(result) << result.error().message();
  return result.value_or(ProcessResult{});
}

// Each byte is written as two lowercase hex digits and a newline ends the whole, so "hi" gives
// "6869\n". Comparing in this form keeps control characters, quotes and multibyte text readable in
// a failure.
std::string Hex(const std::string& text) {
  std::string hex;
  for (unsigned char c : text) hex += fmt::format("{:02x}", c);
  return hex + "\n";
}

// Each case runs alone, so a quoting fault shows up under its own argument. The helper's "args"
// mode is expected to print each argument as Hex does, one line per argument. An empty argument
// gives a line of its own: Hex("") is "\n".
TEST(WindowsChildProcessTest, ArgumentsArriveExactlyAsSent) {
  const std::vector<std::string> cases = {
      "plain",
      "",
      "two words",
      "tab\there",
      "say \"hi\"",
      "\"",
      "\"\"",
      "back\\slash",
      "trailing\\",
      "trailing space\\",
      "two\\\\",
      "\\\"",
      "\\\\\"quoted\\\\\"",
      "a\\\\b c",
      "  ",
      "%PATH%",
      "^&|<>",
      "grüße 日本 \xF0\x9F\x98\x80",
      "new\nline",
  };
  for (const std::string& argument : cases) {
    ProcessResult result = RunHelper({.argv = HelperArgs({"args", argument})});
    EXPECT_EQ(result.exit_code, 0) << argument;
    EXPECT_EQ(result.output, Hex(argument)) << "argument: [" << argument << "]";
  }
  // All at once: an empty argument between others keeps its place.
  std::vector<std::string> args = {"args"};
  std::string want;
  for (const std::string& argument : cases) {
    args.push_back(argument);
    want += Hex(argument);
  }
  EXPECT_EQ(RunHelper({.argv = HelperArgs(args)}).output, want);
}

TEST(WindowsChildProcessTest, ExitCodesComeBack) {
  // 1000 is above one byte, so the code must come back whole rather than cut to 8 bits.
  // ExitFailure is set exactly when the code is not zero.
  for (int code : {0, 1, 3, 42, 255, 1000}) {
    ProcessResult result = RunHelper({.argv = HelperArgs({"exit", std::to_string(code)})});
    EXPECT_EQ(result.exit_code, code);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(ExitFailure(result).has_value(), code != 0);
  }
  EXPECT_EQ(ExitFailure(RunHelper({.argv = HelperArgs({"exit", "2"})}))->message(),
            "exit status 2");
  // The codes this program ends processes with, through any process (a second copy's stop, the
  // kill of a process found in the table), read as the signals they stand for.
  ProcessResult killed = RunHelper({.argv = HelperArgs({"exit", "137"})});
  EXPECT_EQ(killed.signal, 9);
  EXPECT_EQ(ExitFailure(killed)->message(), "signal: killed");
  ProcessResult terminated = RunHelper({.argv = HelperArgs({"exit", "143"})});
  EXPECT_EQ(terminated.signal, 15);
  EXPECT_EQ(ExitFailure(terminated)->message(), "signal: terminated");
}

TEST(WindowsChildProcessTest, CapturesOutputAndErrorApartOrTogether) {
  ProcessResult apart = RunHelper({.argv = HelperArgs({"streams", "to out", "to err"})});
  EXPECT_EQ(apart.output, "to out");
  EXPECT_EQ(apart.error, "to err");

  // With merging, both streams share one pipe. The helper writes output before error, so the order
  // holds, and nothing is left for the error field.
  ProcessResult together =
      RunHelper({.argv = HelperArgs({"streams", "out;", "err"}), .merge_error_into_output = true});
  EXPECT_EQ(together.output, "out;err");
  EXPECT_EQ(together.error, "");
}

// The echo comes back through a pipe that fills many times over on the way.
TEST(WindowsChildProcessTest, InputReachesTheChild) {
  std::string input;
  // 10000 numbered lines, so a lost, doubled or reordered piece of the echo shows in the
  // comparison.
  for (int i = 0; i < 10000; ++i) input += fmt::format("input line {}\n", i);
  ProcessResult result = RunHelper({.argv = HelperArgs({"echo-stdin"}), .input = input});
  EXPECT_EQ(result.output, input);
  // Without input the child reads the null device: an immediate end of file.
  EXPECT_EQ(RunHelper({.argv = HelperArgs({"echo-stdin"})}).output, "");
}

TEST(WindowsChildProcessTest, ExtraEnvironmentReplacesWithoutRegardToCase) {
  struct Case {
    std::vector<std::string> environment;
    std::vector<std::string> extra;
    std::string name;
    std::string want;
  };
  // The cases cover several rules. A whole environment with an extra entry of the same name takes
  // the extra's value. Names that differ only in case count as one. An entry with no extra is
  // kept. An extra with no base is added. A name set nowhere gives the helper's "<unset>".
  const std::vector<Case> cases = {
      {{"TARNIX_A=old"}, {"TARNIX_A=new"}, "TARNIX_A", "new"},
      {{"Tarnix_B=old"}, {"TARNIX_B=new"}, "tarnix_b", "new"},
      {{"TARNIX_C=kept"}, {}, "TARNIX_C", "kept"},
      {{}, {"TARNIX_D=ünïcode"}, "TARNIX_D", "ünïcode"},
      {{"TARNIX_E=x"}, {}, "TARNIX_F", "<unset>"},
  };
  for (const Case& c : cases) {
    ProcessResult result = RunHelper({.argv = HelperArgs({"env", c.name}),
                                      .environment = c.environment,
                                      .extra_environment = c.extra});
    EXPECT_EQ(result.output, c.want) << c.name;
  }
  // Added to this process's own environment when no whole environment is given.
  EXPECT_EQ(
      RunHelper({.argv = HelperArgs({"env", "TARNIX_G"}), .extra_environment = {"TARNIX_G=g"}})
          .output,
      "g");
}

TEST(WindowsChildProcessTest, StartFailuresSayWhy) {
  // A bare name that the search path cannot resolve fails before any process exists, with the "not
  // found in $PATH" text.
  auto missing = RunProcess({.argv = {"tarnix-no-such-program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"tarnix-no-such-program\": executable file not found in $PATH");

  // A missing working directory fails at process creation, so only the "fork/exec " prefix is
  // fixed; the system's error text follows it.
  auto no_directory = RunProcess(
      {.argv = HelperArgs({"exit", "0"}), .working_directory = "C:\\tarnix-no-such-directory"});
  ASSERT_FALSE(no_directory);
  EXPECT_THAT(no_directory.error().message(), StartsWith("fork/exec "));

  // An output file that cannot be opened fails Spawn with an "open <path>: " message, before the
  // child is started.
  auto no_file = ChildProcess::Spawn(
      {.argv = HelperArgs({"exit", "0"}),
       .output = OutputTarget::WriteToFile("C:\\tarnix-no-such-directory\\out.txt")});
  ASSERT_FALSE(no_file);
  EXPECT_THAT(no_file.error().message(),
              StartsWith("open C:\\tarnix-no-such-directory\\out.txt: "));
}

TEST(WindowsChildProcessTest, ProgramsAndDirectoriesMayHaveNamesBeyondAscii) {
  // The process id in the directory name keeps runs at the same time from sharing the directory.
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() /
      windows::Widen(fmt::format("tarnix-grüße-{}", ::GetCurrentProcessId()));
  std::filesystem::create_directories(directory);
  const std::filesystem::path copy = directory / L"h\u00e9lper.exe";
  std::filesystem::copy_file(ChildHelper(), copy, std::filesystem::copy_options::overwrite_existing);
  const std::string program = windows::Narrow(copy.native());
  // Program path, argument and working directory are all non-ASCII, so each must pass through the
  // wide-character conversion both ways.
  ProcessResult result =
      RunHelper({.argv = {program, "args", "ünï"}, .working_directory = directory});
  EXPECT_EQ(result.output, Hex("ünï"));

  auto missing = RunProcess(
      {.argv = {program, "exit", "0"}, .working_directory = directory / L"m\u00efssing"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("fork/exec " + program + ": "));
  // The system may still hold the program's file for a moment after it ended.
  std::error_code ignored;
  // The error code form of remove_all does not throw, so a file still locked leaves debris instead
  // of failing the test.
  std::filesystem::remove_all(directory, ignored);
}

TEST(WindowsChildProcessTest, FindsProgramsOnTheSearchPath) {
  const std::filesystem::path helper = ChildHelper();
  const std::string directory = windows::Narrow(helper.parent_path().native());
  struct Case {
    std::string name;
    std::string search_path;
    bool found;
  };
  // Several rules are covered. Empty entries and a directory that is missing are skipped. Quotes
  // around an entry are removed. The name's case does not matter. ".exe" is added when the name
  // has no ending. A ".com" name does not match the ".exe" helper.
  const Case cases[] = {
      {"tarnix_child_helper", "C:\\nowhere;" + directory, true},
      {"tarnix_child_helper.exe", directory, true},
      {"TARNIX_CHILD_HELPER", ";;" + directory + ";", true},
      {"tarnix_child_helper", "\"" + directory + "\"", true},
      {"tarnix_child_helper", "C:\\nowhere", false},
      {"tarnix_child_helper", "", false},
      {"tarnix_child_helper.com", directory, false},
  };
  for (const Case& c : cases) {
    auto found = FindExecutable(c.name, c.search_path);
    ASSERT_EQ(found.has_value(), c.found) << c.name << " in " << c.search_path;
    if (found) {
      EXPECT_TRUE(std::filesystem::equivalent(*found, helper)) << c.name;
    } else {
      EXPECT_EQ(found.error().message(),
                "exec: \"" + c.name + "\": executable file not found in $PATH");
    }
  }
  // A name with a directory in it is taken as it is, its ending added where it has none.
  auto direct = FindExecutable((helper.parent_path() / L"tarnix_child_helper").string(), "");
  ASSERT_TRUE(direct);
  EXPECT_TRUE(std::filesystem::equivalent(*direct, helper));
}

TEST(WindowsChildProcessTest, OutputGoesToFiles) {
  // Removing the file first makes the two appends below start from nothing, whatever an earlier
  // run left behind.
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     fmt::format("tarnix-child-{}.txt", ::GetCurrentProcessId());
  std::filesystem::remove(file);
  // Two runs append to the same file. Error shares the output handle, so each run adds "out,err;"
  // and the file holds it twice.
  for (int i = 0; i < 2; ++i) {
    auto child = ChildProcess::Spawn({.argv = HelperArgs({"streams", "out,", "err;"}),
                                      .output = OutputTarget::AppendToFile(file),
                                      .error = OutputTarget::SameAsOutput()});
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(child->Wait(), (ExitStatus{.exit_code = 0, .signal = 0}));
  }
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "out,err;out,err;");
  // Closed before the same file is opened for writing and then removed below.
  in.close();

  // WriteToFile truncates, so the earlier "out,err;out,err;" is gone and only "new" is left.
  auto truncating = ChildProcess::Spawn(
      {.argv = HelperArgs({"streams", "new", ""}), .output = OutputTarget::WriteToFile(file)});
  ASSERT_TRUE(truncating);
  truncating->Wait();
  std::ifstream again(file, std::ios::binary);
  std::string replaced((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_EQ(replaced, "new");
  again.close();
  std::filesystem::remove(file);
}

TEST(WindowsChildProcessTest, PipedLinesArriveOneByOne) {
  auto child =
      ChildProcess::Spawn({.argv = HelperArgs({"lines", "3"}), .output = OutputTarget::Pipe()});
  ASSERT_TRUE(child) << child.error().message();
  // TakeOutputLines hands over the piped output, so the test checks it is not null before reading.
  // The end of the stream reads as nullopt.
  auto lines = child->TakeOutputLines();
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ(lines->ReadLine(), "line 0");
  EXPECT_EQ(lines->ReadLine(), "line 1");
  EXPECT_EQ(lines->ReadLine(), "line 2");
  EXPECT_EQ(lines->ReadLine(), std::nullopt);
  EXPECT_EQ(child->Wait()->exit_code, 0);
}

TEST(WindowsChildProcessTest, TimeOutAndStopKillTheChild) {
  // The helper would sleep ten minutes, so only the 100 ms time-out can end it. That ending is
  // reported as signal 9 with the "timed out" message.
  ProcessResult timed_out = RunHelper(
      {.argv = HelperArgs({"sleep", "600000"}), .timeout = std::chrono::milliseconds(100)});
  EXPECT_TRUE(timed_out.timed_out);
  EXPECT_EQ(timed_out.signal, 9);
  EXPECT_EQ(ExitFailure(timed_out)->message(), "timed out");

  // The stop is requested before the run starts; the run must still start, kill the child and
  // report it as stopped.
  std::stop_source stop;
  stop.request_stop();
  ProcessResult stopped =
      RunHelper({.argv = HelperArgs({"sleep", "600000"}), .stop = stop.get_token()});
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(stopped.signal, 9);
}

TEST(WindowsChildProcessTest, AStopEndsAWaitOnALongChild) {
  auto child = ChildProcess::Spawn({.argv = HelperArgs({"sleep", "600000"})});
  ASSERT_TRUE(child) << child.error().message();
  std::stop_source stop;
  // Starting from a value that Wait could not return shows that nullopt below really came from
  // Wait ending early.
  std::optional<ExitStatus> waited = ExitStatus{.exit_code = 12345};
  std::jthread waiter([&] { waited = child->Wait(stop.get_token()); });
  EXPECT_TRUE(child->Running());
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(waited, std::nullopt);
  // A stopped Wait gives up the wait only; the child is left running until Kill ends it with exit
  // code -1 and signal 9.
  EXPECT_TRUE(child->Running());
  EXPECT_EQ(child->Kill(), (ExitStatus{.exit_code = -1, .signal = 9}));
  EXPECT_FALSE(child->Running());
  // Once the child has ended, even a kill signal fails.
  EXPECT_FALSE(child->Signal(ProcessSignal::kKill));
}

// Opens the process `pid` to wait for it.
windows::Handle Open(const std::string& pid) {
  // SYNCHRONIZE is the only right asked for, and it is enough for WaitForSingleObject.
  return windows::Handle(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid))));
}

TEST(WindowsChildProcessTest, TheChildsOwnChildrenEndWithIt) {
  enum class End { kKill, kTerminate, kDestroy };
  // Each way of ending the child must also end the grandchild: Kill, Terminate with a 100 ms
  // grace, and destroying the ChildProcess.
  for (End end : {End::kKill, End::kTerminate, End::kDestroy}) {
    auto child =
        ChildProcess::Spawn({.argv = HelperArgs({"grandchild"}), .output = OutputTarget::Pipe()});
    ASSERT_TRUE(child) << child.error().message();
    auto lines = child->TakeOutputLines();
    // The helper's first output line is the grandchild's process id, which is opened here before
    // the child is ended.
    std::optional<std::string> pid = lines->ReadLine();
    ASSERT_TRUE(pid);
    windows::Handle grandchild = Open(*pid);
    ASSERT_TRUE(grandchild.valid());
    // A zero wait returns at once and shows the grandchild is still alive before the child is
    // ended.
    ASSERT_EQ(::WaitForSingleObject(grandchild.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    switch (end) {
      case End::kKill:
        EXPECT_EQ(child->Kill().signal, 9);
        break;
      case End::kTerminate:
        EXPECT_NE(child->Terminate(100ms), (ExitStatus{.exit_code = 0}));
        break;
      case End::kDestroy:
        // Assigning an error destroys the ChildProcess held in the expected, so its destructor
        // alone must end the tree.
        child = std::unexpected(Error("destroyed"));
        break;
    }
    // kNoHangMs bounds the wait, so a grandchild that survives fails the test instead of hanging
    // it.
    EXPECT_EQ(::WaitForSingleObject(grandchild.get(), kNoHangMs), static_cast<DWORD>(WAIT_OBJECT_0))
        << static_cast<int>(end);
  }
}

TEST(WindowsChildProcessTest, AChildThatEndedOnItsOwnLeavesItsChildrenRunning) {
  // The child is ended from outside, not by this process's child handling: for the job it ended
  // on its own, and its own child must outlive the ChildProcess.
  auto child =
      ChildProcess::Spawn({.argv = HelperArgs({"grandchild"}), .output = OutputTarget::Pipe()});
  ASSERT_TRUE(child) << child.error().message();
  std::optional<std::string> pid = child->TakeOutputLines()->ReadLine();
  ASSERT_TRUE(pid);
  // The terminate right lets the test end the grandchild itself once it has checked that it
  // survived.
  windows::Handle grandchild(
      ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(std::stoul(*pid))));
  windows::Handle handle(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child->pid())));
  // 5 is an arbitrary code that Wait must then report unchanged.
  ASSERT_TRUE(::TerminateProcess(handle.get(), 5));
  EXPECT_EQ(child->Wait()->exit_code, 5);
  child = std::unexpected(Error("destroyed"));
  // The ChildProcess is already gone, so a grandchild still running shows that destroying it left
  // the tree alone.
  EXPECT_EQ(::WaitForSingleObject(grandchild.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ::TerminateProcess(grandchild.get(), 0);
}

TEST(WindowsChildProcessTest, OnlyTheStandardStreamsAreInherited) {
  // An inheritable pipe of this process, open while the child starts: had the child inherited
  // its writing end, the pipe would not break when this process closes its own.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(::CreatePipe(&read, &write, &inherit, 0));
  windows::Handle reader(read), writer(write);
  // The output is captured and the error inherited. The test expects the pipe created above to
  // break anyway, so only the chosen standard handles may be handed on.
  auto child = ChildProcess::Spawn({.argv = HelperArgs({"sleep", "600000"}),
                                    .output = OutputTarget::Capture(),
                                    .error = OutputTarget::Inherit()});
  ASSERT_TRUE(child) << child.error().message();
  // Closing this process's writing end breaks the pipe only if no other process holds a copy of
  // it.
  writer.reset();
  EXPECT_FALSE(::PeekNamedPipe(reader.get(), nullptr, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  // The child is still alive, so the broken pipe cannot come from the child having exited.
  EXPECT_TRUE(child->Running());
}

TEST(WindowsChildProcessTest, ReleasedChildrenRunOn) {
  auto child = ChildProcess::Spawn({.argv = HelperArgs({"sleep", "600000"})});
  ASSERT_TRUE(child) << child.error().message();
  // Release gives back the process id. Destroying the ChildProcess afterwards must then leave the
  // process running.
  const int pid = child->Release();
  child = std::unexpected(Error("released"));
  windows::Handle released(
      ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  ASSERT_TRUE(released.valid());
  EXPECT_EQ(::WaitForSingleObject(released.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ::TerminateProcess(released.get(), 0);
}

TEST(WindowsChildProcessTest, SignalsThatCannotBeSentSayWhy) {
  auto child = ChildProcess::Spawn({.argv = HelperArgs({"sleep", "600000"})});
  ASSERT_TRUE(child) << child.error().message();
  // Hang-up has no Windows form, so Signal fails with a message naming the process id.
  auto hang_up = child->Signal(ProcessSignal::kHangUp);
  ASSERT_FALSE(hang_up);
  EXPECT_EQ(hang_up.error().message(),
            fmt::format("signal {}: not supported by windows", child->pid()));
  EXPECT_TRUE(child->Signal(ProcessSignal::kKill));
  EXPECT_EQ(child->Wait(), (ExitStatus{.exit_code = -1, .signal = 9}));
  // After the kill has been waited for, the process is gone, so even a terminate signal fails with
  // "no such process".
  auto after = child->Signal(ProcessSignal::kTerminate);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), fmt::format("signal {}: no such process", child->pid()));
}

TEST(WindowsChildProcessTest, AGrandchildHoldingTheOutputDoesNotHoldUpTheRun) {
  // The child exits at once; the grandchild it leaves keeps the output pipe open for ten minutes.
  ProcessResult result = RunHelper({.argv = HelperArgs({"orphan"})});
  EXPECT_EQ(result.exit_code, 0);
  ASSERT_FALSE(result.output.empty());
  // The first line is the grandchild's id. find gives npos when there is no newline, and substr
  // then takes the whole output.
  const std::string pid = result.output.substr(0, result.output.find('\n'));
  windows::Handle grandchild(
      ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(std::stoul(pid))));
  ASSERT_TRUE(grandchild.valid());
  // A child that ended on its own leaves what it started running.
  EXPECT_EQ(::WaitForSingleObject(grandchild.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ::TerminateProcess(grandchild.get(), 0);
}

// echo-stdin is given one line and exits at end of input.
TEST(WindowsChildProcessTest, AStopEndsALineReadAndKeepsTheStream) {
  auto child = ChildProcess::Spawn(
      {.argv = HelperArgs({"echo-stdin"}), .input = "first\n", .output = OutputTarget::Pipe()});
  ASSERT_TRUE(child) << child.error().message();
  auto lines = child->TakeOutputLines();
  EXPECT_EQ(lines->ReadLine(), "first");
  std::stop_source stop;
  stop.request_stop();
  // A stop already requested ends the read at once with nullopt, without closing the stream or
  // losing what follows.
  EXPECT_EQ(lines->ReadLine(stop.get_token()), std::nullopt);
  // The stream ends once the child has: the stop did not close it.
  EXPECT_EQ(child->Wait()->exit_code, 0);
  EXPECT_EQ(lines->ReadLine(), std::nullopt);

  auto sleeper = ChildProcess::Spawn(
      {.argv = HelperArgs({"sleep", "600000"}), .output = OutputTarget::Pipe()});
  ASSERT_TRUE(sleeper);
  auto silent = sleeper->TakeOutputLines();
  std::stop_source later;
  // The stop comes 50 ms later, from another thread, while the read is already blocked. The
  // jthread is joined when it leaves scope.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    later.request_stop();
  });
  // Without the stop this read would wait ten minutes for a line.
  EXPECT_EQ(silent->ReadLine(later.get_token()), std::nullopt);
  sleeper->Kill();
  // After Kill, the pipe's writer is gone, so a read without a stop ends with nullopt.
  EXPECT_EQ(silent->ReadLine(), std::nullopt);
}

TEST(WindowsChildProcessTest, PollingWatchSeesTheEndToo) {
  // A process-wide switch, turned back off right after the run so later tests use the usual watch.
  WatchChildrenByPollingForTesting(true);
  ProcessResult result = RunHelper({.argv = HelperArgs({"streams", "polled", ""})});
  WatchChildrenByPollingForTesting(false);
  EXPECT_EQ(result.output, "polled");
  EXPECT_EQ(result.exit_code, 0);
}

}  // namespace
}  // namespace tarnix::platform
