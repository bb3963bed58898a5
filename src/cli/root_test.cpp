// The program's command tree: every command's texts, argument rule and flags.
#include "cli/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/completion.h"
#include "tests/support/temp_home.h"

namespace tarnix::cli {
namespace {

const Command* Find(const Command& root, const std::string& path) {
  const Command* command = &root;
  std::istringstream words(path);
  for (std::string word; words >> word;) {
    command = command->Child(word);
    if (command == nullptr) return nullptr;
  }
  return command;
}

TEST(CommandTree, EveryCommandAsDeclared) {
  struct Case {
    std::string path, use, short_text;
    ArgsRule args;
    bool runnable;
  };
  const Case cases[] = {
      {"device", "device", "Complete device and user registration", ArgsRule::kSubcommands, false},
      {"device register", "register", "Complete registration flow (device + user + optional node)", ArgsRule::kAny, true},
      {"device status", "status", "Check registration status", ArgsRule::kAny, true},
      {"device refresh", "refresh", "Refresh device authentication tokens", ArgsRule::kAny, true},
      {"device link", "link", "Link this device to a user wallet", ArgsRule::kAny, true},
      {"device heartbeat", "heartbeat", "Device heartbeat management", ArgsRule::kSubcommands, false},
      {"device heartbeat start", "start", "Start heartbeat monitoring service", ArgsRule::kAny, true},
      {"device heartbeat stop", "stop", "Stop heartbeat monitoring service", ArgsRule::kAny, true},
      {"device heartbeat status", "status", "Check heartbeat service status", ArgsRule::kAny, true},
      {"device tunnel", "tunnel", "Device tunnel management", ArgsRule::kSubcommands, false},
      {"device tunnel request", "request", "Request tunnel allocation", ArgsRule::kAny, true},
      {"device tunnel status", "status", "Check tunnel status", ArgsRule::kAny, true},
      {"device tunnel reconfigure", "reconfigure", "Reconfigure tunnel credentials", ArgsRule::kAny, true},
      {"network", "network", "Manage blockchain network configuration", ArgsRule::kSubcommands, false},
      {"network select", "select [network]", "Select a blockchain network", ArgsRule::kExactlyOne, true},
      {"network list", "list", "List available networks", ArgsRule::kAny, true},
      {"network current", "current", "Show current selected network", ArgsRule::kAny, true},
      {"referral", "referral", "Referral system management", ArgsRule::kSubcommands, false},
      {"referral generate", "generate", "Generate your referral code", ArgsRule::kAny, true},
      {"referral status", "status", "View referral statistics", ArgsRule::kAny, true},
      {"referral apply", "apply <code>", "Apply a referral code", ArgsRule::kExactlyOne, true},
      {"service", "service", "Manage auto-start service", ArgsRule::kSubcommands, false},
      {"service install", "install", "Install auto-start service", ArgsRule::kAny, true},
      {"service uninstall", "uninstall", "Uninstall auto-start service", ArgsRule::kAny, true},
      {"service status", "status", "Show service status", ArgsRule::kAny, true},
      {"uninstall", "uninstall", "Uninstall Tarnix and clean up all resources", ArgsRule::kAny, true},
      {"update", "update", "Update Tarnix CLI to the latest version", ArgsRule::kAny, true},
  };
  auto root = BuildRootCommand();
  EXPECT_EQ(root->Use(), "tarnix");
  EXPECT_EQ(root->ShortText(), "Tarnix Node CLI");
  EXPECT_FALSE(root->Runnable());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Command* command = Find(*root, c.path);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->Use(), c.use);
    EXPECT_EQ(command->ShortText(), c.short_text);
    EXPECT_EQ(command->Args(), c.args);
    EXPECT_EQ(command->Runnable(), c.runnable);
    EXPECT_FALSE(command->LongText().empty());
  }
}

TEST(CommandTree, Flags) {
  struct Case {
    std::string path, name;
    char shorthand;
    bool is_bool;
    std::string default_value, usage;
    bool required;
  };
  const Case cases[] = {
      {"device register", "referral-code", 'r', false, "", "Apply a referral code during registration", false},
      {"device register", "link-token", 0, false, "", "One-time link token from the web dashboard", false},
      {"device link", "token", 't', false, "", "One-time link token from the web dashboard (required)", true},
      {"device heartbeat start", "daemon", 'd', true, "false", "Run as background daemon", false},
      {"service status", "json", 0, true, "false", "Output status as JSON", false},
      {"uninstall", "force", 'f', true, "false", "Skip confirmation prompts", false},
      {"uninstall", "keep-config", 0, true, "false", "Keep configuration files", false},
      {"uninstall", "keep-logs", 0, true, "false", "Keep log files", false},
      {"uninstall", "dry-run", 0, true, "false", "Show what would be removed without actually removing it", false},
      {"update", "force", 'f', true, "false", "Force update even if current version is newer", false},
      {"update", "check", 'c', true, "false", "Check for updates without installing", false},
      {"update", "prerelease", 0, true, "false", "Include pre-release versions", false},
      {"update", "channel", 0, false, "stable", "Update channel (stable, beta, nightly)", false},
  };
  auto root = BuildRootCommand();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " --" + c.name);
    const Command* command = Find(*root, c.path);
    ASSERT_NE(command, nullptr);
    const FlagSpec* flag = command->FindFlag(c.name);
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->shorthand, c.shorthand);
    EXPECT_EQ(flag->is_bool, c.is_bool);
    EXPECT_EQ(flag->default_value, c.default_value);
    EXPECT_EQ(flag->usage, c.usage);
    EXPECT_EQ(flag->required, c.required);
  }
}

TEST(CommandTree, LongTextsCarryTheConfiguredAddresses) {
  testing::ScopedEnv env;
  env.Set("TARNIX_DOCS_URL", "https://docs.test");
  env.Set("TARNIX_DASHBOARD_URL", "https://dash.test");
  auto root = BuildRootCommand();
  EXPECT_EQ(root->LongText(),
            "Tarnix Node CLI - Manage your Tarnix node and devices.\n\t\t\nFor more information, "
            "visit: https://docs.test");
  EXPECT_THAT(Find(*root, "device")->LongText(),
              ::testing::HasSubstr("dashboard at https://dash.test/devices and use it to\n"));
  EXPECT_THAT(Find(*root, "uninstall")->LongText(),
              ::testing::HasSubstr("- Remove auto-start services  \n- Clean up"));
}

TEST(Completion, CandidatesFromTheTree) {
  auto root = BuildRootCommand();
  auto names = [&](std::vector<std::string> words, std::string current) {
    std::vector<std::string> result;
    for (const auto& line : Complete(*root, words, current)) {
      result.push_back(line.substr(0, line.find('\t')));
    }
    return result;
  };
  EXPECT_THAT(names({}, ""), ::testing::ElementsAre("completion", "device", "help", "network",
                                                    "referral", "service", "uninstall", "update"));
  EXPECT_THAT(names({}, "u"), ::testing::ElementsAre("uninstall", "update"));
  EXPECT_THAT(names({"device"}, ""),
              ::testing::ElementsAre("heartbeat", "link", "refresh", "register", "status", "tunnel"));
  EXPECT_THAT(names({"network", "select"}, ""), ::testing::ElementsAre("local", "mainnet", "testnet"));
  EXPECT_THAT(names({"network", "select", "mainnet"}, ""), ::testing::IsEmpty());
  EXPECT_THAT(names({"update", "--channel"}, "n"), ::testing::ElementsAre("nightly"));
  EXPECT_THAT(names({"device", "link"}, "--"), ::testing::ElementsAre("--help", "--token"));
  EXPECT_THAT(names({"device", "link", "--token"}, ""), ::testing::IsEmpty());
  auto described = Complete(*root, {}, "dev");
  EXPECT_THAT(described,
              ::testing::ElementsAre("device\tComplete device and user registration"));
}

TEST(Completion, ScriptsForEveryShell) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    std::string script = CompletionScript(shell, "tarnix", true);
    EXPECT_THAT(script, ::testing::HasSubstr("__complete")) << shell;
    EXPECT_THAT(script, ::testing::Not(::testing::HasSubstr("@"
                                                            "PROGRAM@")))
        << shell;
  }
  EXPECT_EQ(CompletionScript("tcsh", "tarnix", true), "");
}

}  // namespace
}  // namespace tarnix::cli
