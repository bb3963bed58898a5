// The command line as users meet it: version, help, argument rules, unknown commands, completion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace tarnix::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both spellings of the version flag run on one Machine. Each must exit 0, leave stderr empty, and
// print exactly three newline-terminated lines. The expected text is joined at compile time from
// adjacent string literals and the build macros.
TEST(Cli, VersionPrintsThreeLines) {
  Machine machine;
  for (const char* flag : {"--version", "-v"}) {
    Outcome outcome = machine.Run({flag});
    EXPECT_EQ(outcome.status, 0);
    // The build's own strings, from the definitions the binary was compiled with.
    EXPECT_EQ(outcome.out, "Tarnix CLI " TARNIX_VERSION "\nBuild Time: " TARNIX_BUILD_TIME
                           "\nCommit: " TARNIX_COMMIT_HASH "\n");
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(Cli, ArgumentCountsFailBeforeTheHandler) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case breaks an argument rule: a one-word leaf given none, the same kind of leaf given
  // two, and a command whose required token flag is absent.
  const Case cases[] = {
      {{"network", "select"}, "accepts 1 arg(s), received 0"},
      {{"referral", "apply", "A", "B"}, "accepts 1 arg(s), received 2"},
      {{"device", "link"}, "required flag(s) \"token\" not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Machine machine;
    Outcome outcome = machine.Run(c.args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    // The message is printed twice, once before the usage text and again as the last line. So
    // stderr must both start and end with it.
    EXPECT_THAT(outcome.err, StartsWith("Error: " + c.message + "\nUsage:\n"));
    EXPECT_TRUE(outcome.err.ends_with("\nError: " + c.message + "\n")) << outcome.err;
    // No config file is written, showing that the run stopped during parsing rather than in code
    // that touches the config.
    EXPECT_FALSE(std::filesystem::exists(machine.ConfigPath()));
  }
}

TEST(Cli, LeavesIgnoreExtraWords) {
  Machine machine;
  Outcome plain = machine.Run({"network", "list"});
  // Extra positional words after this leaf are accepted, and its listing must match the plain run
  // byte for byte.
  Outcome extra = machine.Run({"network", "list", "extra", "words"});
  EXPECT_EQ(extra.status, 0) << extra.err;
  EXPECT_EQ(extra.out, plain.out);
}

TEST(Cli, EmptyRequiredFlagReachesTheHandler) {
  Machine machine;
  // "--token=" sets the flag to an empty string, so the required-flag check passes. The status 1
  // therefore comes from later code, and its message must not mention a required flag.
  Outcome outcome = machine.Run({"device", "link", "--token="});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.err, Not(HasSubstr("required flag")));
}

TEST(Cli, GroupsPrintTheirHelpAndSucceed) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // A group with no subcommand, a group given an unknown word, no arguments at all, "help <path>"
  // and "--help" all print help to stdout and exit 0. For example, "device nonsense" shows the
  // device group's help instead of failing.
  const Case cases[] = {
      {{"device"}, "Register device, user, and optionally node with the Tarnix network."},
      {{"device", "nonsense"},
       "Register device, user, and optionally node with the Tarnix network."},
      {{"network"}, "Select and configure blockchain networks (mainnet, testnet, local)"},
      {{"device", "heartbeat"}, "Start, stop or check heartbeat monitoring service"},
      {{}, "Tarnix Node CLI - Manage your Tarnix node and devices."},
      {{"help", "network", "list"}, "List all available blockchain networks"},
      {{"network", "list", "--help"}, "List all available blockchain networks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Machine machine;
    Outcome outcome = machine.Run(c.args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.out, StartsWith(c.first_line + "\n"));
    EXPECT_THAT(outcome.out, HasSubstr("\nUsage:\n"));
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(Cli, DeviceHelpNamesTheDashboard) {
  Machine machine;
  // The dashboard base URL comes from the environment, and the help appends "/devices" to it. The
  // expected text includes the line break where the help text wraps.
  machine.Set("TARNIX_DASHBOARD_URL", "https://dash.example");
  Outcome outcome = machine.Run({"device", "--help"});
  EXPECT_THAT(outcome.out, HasSubstr("Generate a link token from the web dashboard at "
                                     "https://dash.example/devices and use it to\nconnect"));
}

TEST(Cli, UnknownCommandsAndFlags) {
  Machine machine;
  Outcome unknown = machine.Run({"frobnicate"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, StartsWith("Error: unknown command \"frobnicate\" for \"tarnix\"\n"
                                      "Usage:\n  tarnix [command]\n"));
  EXPECT_THAT(unknown.err, EndsWith("\n\nError: unknown command \"frobnicate\" for \"tarnix\"\n"));
  Outcome flag = machine.Run({"network", "list", "--frobnicate"});
  EXPECT_EQ(flag.status, 1);
  EXPECT_THAT(flag.err, StartsWith("Error: unknown flag: --frobnicate\n"));
  // An unknown help topic still exits 0, unlike an unknown command or flag, but its notice goes to
  // stderr.
  Outcome topic = machine.Run({"help", "frobnicate"});
  EXPECT_EQ(topic.status, 0);
  EXPECT_THAT(topic.err, StartsWith("Unknown help topic [`frobnicate`]\nUsage:\n"));
}

// Loads the generated bash script into a real bash and asks it for completions.
TEST(Cli, BashCompletionCompletesFromTheTree) {
  Machine machine;
  Outcome script = machine.Run({"completion", "bash"});
  ASSERT_EQ(script.status, 0);
  // The script is saved under the temporary HOME so that bash can source it.
  testing::WriteText(machine.home() / "tarnix.bash", script.out);

  struct Case {
    std::string line;  // COMP_WORDS, the last word being completed
    std::string want;
  };
  // Candidates must match in the order the script returns them. Flag values such as the channels
  // come out in their declared order, not sorted.
  const Case cases[] = {
      {"tarnix ''", "completion device help network referral service uninstall update"},
      {"tarnix de", "device"},
      {"tarnix network ''", "current list select"},
      {"tarnix network select t", "testnet"},
      {"tarnix device heartbeat st", "start status stop"},
      {"tarnix update --channel ''", "stable beta nightly"},
      {"tarnix device link --t", "--token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The program sources the script and splits the case line into COMP_WORDS, with the quoted ''
    // becoming an empty last word. COMP_CWORD is set to the last index, and word 0 is replaced by
    // the built binary's path. The completion function runs and COMPREPLY is printed space-joined.
    // For "tarnix network ''" that gives three words and COMP_CWORD=2.
    const std::string program = "source " + (machine.home() / "tarnix.bash").string() +
                                "\nCOMP_WORDS=(" + c.line +
                                ")\nCOMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
                                "COMP_WORDS[0]=" +
                                TarnixBinary().string() +
                                "\n"
                                "_tarnix_complete\necho \"${COMPREPLY[*]}\"\n";
    platform::ProcessOptions options;
    options.argv = {"bash", "--norc", "--noprofile", "-c", program};
    // Only PATH and HOME are passed, so the user's own environment cannot change the completions.
    options.environment =
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + machine.home().string()};
    auto result = platform::RunProcess(options);
    // This only requires that bash could be started; the completions themselves are checked on its
    // stdout.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, c.want + "\n") << result->error;
  }
}

TEST(Cli, CompletionScriptsForOtherShells) {
  Machine machine;
  for (const char* shell : {"zsh", "fish", "powershell"}) {
    Outcome outcome = machine.Run({"completion", shell});
    EXPECT_EQ(outcome.status, 0) << shell;
    // Each script is only required to call the binary's " __complete " command; its shell syntax
    // is checked separately below.
    EXPECT_THAT(outcome.out, HasSubstr(" __complete ")) << shell;
  }
  // The completion command accepts exactly one shell name, so a second word fails with status 1.
  Outcome extra = machine.Run({"completion", "bash", "extra"});
  EXPECT_EQ(extra.status, 1);
}

// A shell that parses the script without running it; a syntax error shows as a failed check.
struct SyntaxCheck {
  std::string shell;
  std::vector<std::string> check;  // the command, to which the script's path is added
};

class CompletionSyntax : public ::testing::TestWithParam<SyntaxCheck> {};

TEST_P(CompletionSyntax, TheShellParsesItsScript) {
  const SyntaxCheck& param = GetParam();
  Machine machine;
  Outcome script = machine.Run({"completion", param.shell});
  ASSERT_EQ(script.status, 0);
  // The file extension is the shell name, for example tarnix.zsh.
  const std::filesystem::path path = machine.home() / ("tarnix." + param.shell);
  testing::WriteText(path, script.out);
  platform::ProcessOptions options;
  options.argv = param.check;
  options.argv.push_back(path.string());
  auto result = platform::RunProcess(options);
  // A process that cannot start is taken as the shell being absent and skips the test. A started
  // shell that exits nonzero has found a parse error and fails it.
  if (!result) GTEST_SKIP() << param.shell << " is not installed: " << result.error().message();
  EXPECT_EQ(result->exit_code, 0) << result->error;
}

// Each parameter's shell name becomes the test suffix, for example
// Shells/CompletionSyntax.TheShellParsesItsScript/zsh.
INSTANTIATE_TEST_SUITE_P(Shells, CompletionSyntax,
                         ::testing::Values(SyntaxCheck{"zsh", {"zsh", "-n"}},
                                           SyntaxCheck{"fish", {"fish", "--no-execute"}}),
                         [](const auto& info) { return info.param.shell; });

// Every command pays for each shared library at start-up; heavy ones are loaded on first use.
TEST(Cli, LinksOnlyTheCLibraryAtStartUp) {
  platform::ProcessOptions options;
  // ldd lists the binary's dynamic dependencies. Each name below is matched as a substring
  // anywhere in that listing, so the binary must not load any of them dynamically, libstdc++
  // included.
  options.argv = {"ldd", TarnixBinary().string()};
  auto result = platform::RunProcess(options);
  if (!result) GTEST_SKIP() << "ldd is not installed";
  // zlib goes in statically (our zip reader's); "libz.so" does not match libzstd.
  for (const char* heavy : {"libstdc++", "libcurl", "libcrypto", "libboost", "libfmt", "libzip",
                            "libz.so", "libyaml"}) {
    EXPECT_THAT(result->output, Not(HasSubstr(heavy))) << result->output;
  }
}

}  // namespace
}  // namespace tarnix::e2e
