// The network commands run as a user runs them, with and without a configuration file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace tarnix::e2e {
namespace {

using ::testing::HasSubstr;

// Compared whole by ListWithoutConfigurationWritesNothing, so any change in order, indentation or
// blank lines fails it. Entries come in key order local, mainnet, testnet. The selected entry
// loses its three-space indent and gains "(SELECTED)"; with no NODE_ENV and no configuration, that
// entry is mainnet.
const std::string kListMainnetSelected =
    "Available Networks:\n\n"
    "   local - Local Development (Sepolia)\n"
    "      RPC: http://127.0.0.1:9/sepolia-rpc\n"
    "      Chain ID: 4202\n"
    "      API: http://localhost:3443\n\n"
    "mainnet - Lisk Mainnet (SELECTED)\n"
    "      RPC: http://127.0.0.1:9/mainnet-rpc\n"
    "      Chain ID: 1135\n"
    "      API: http://127.0.0.1:9/production\n\n"
    "   testnet - Lisk Sepolia Testnet\n"
    "      RPC: http://127.0.0.1:9/sepolia-rpc\n"
    "      Chain ID: 4202\n"
    "      API: http://127.0.0.1:9/development\n\n";

// Listing only reads: without a configuration file it must print the mainnet default, leave stderr
// empty and create no file.
TEST(NetworkCommands, ListWithoutConfigurationWritesNothing) {
  Machine machine;
  Outcome outcome = machine.Run({"network", "list"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, kListMainnetSelected);
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(std::filesystem::exists(machine.ConfigPath()));
}

// NODE_ENV is compared case by case: "local" and "development" select testnet, while "Local" falls
// through to mainnet like "production".
TEST(NetworkCommands, ListMarksTheDefaultForTheEnvironment) {
  struct Case {
    std::string node_env;
    std::string selected;
  };
  // Matching "\n" + selected + " - " relies on the selected entry having no indent. For example,
  // "\n   testnet - " does not contain "\ntestnet - ", so only the marked entry matches.
  for (const Case& c : {Case{"local", "testnet"}, Case{"development", "testnet"},
                        Case{"Local", "mainnet"}, Case{"production", "mainnet"}}) {
    SCOPED_TRACE(c.node_env);
    Machine machine;
    machine.Set("NODE_ENV", c.node_env);
    Outcome outcome = machine.Run({"network", "list"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.out, HasSubstr("\n" + c.selected + " - "));
    // Each find starts one past the previous hit, so every occurrence is counted once; exactly one
    // entry may carry the mark.
    size_t marks = 0;
    for (size_t at = outcome.out.find("(SELECTED)"); at != std::string::npos;
         at = outcome.out.find("(SELECTED)", at + 1)) {
      ++marks;
    }
    EXPECT_EQ(marks, 1u);
  }
}

// The argument is matched without regard to case: "TESTNET" is stored as the key "testnet". The
// saved file must also deny all access to other users.
TEST(NetworkCommands, SelectSavesAndPrintsTheStoredEntry) {
  Machine machine;
  Outcome outcome = machine.Run({"network", "select", "TESTNET"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "Network selected: Lisk Sepolia Testnet\n"
            "   RPC URL: http://127.0.0.1:9/sepolia-rpc\n"
            "   Chain ID: 4202\n"
            "   Device API: http://127.0.0.1:9/development\n");
  const std::string stored = testing::ReadText(machine.ConfigPath());
  EXPECT_THAT(stored, HasSubstr("\"selectedNetwork\": \"testnet\""));
  EXPECT_EQ(testing::OthersAccess(machine.ConfigPath()), std::filesystem::perms::none);

  // Selecting the same network again saves again and prints the same lines.
  Outcome again = machine.Run({"network", "select", "testnet"});
  EXPECT_EQ(again.out, outcome.out);

  // After a select, the stored choice outranks the default, so mainnet is listed indented and
  // unmarked.
  Outcome list = machine.Run({"network", "list"});
  EXPECT_THAT(list.out, HasSubstr("testnet - Lisk Sepolia Testnet (SELECTED)\n"));
  EXPECT_THAT(list.out, HasSubstr("   mainnet - Lisk Mainnet\n"));
}

// The message shows the name lowered ("Moon" becomes "moon") and passes the non-ASCII name through
// unchanged; in both cases the exit status is 1 and no file is written.
TEST(NetworkCommands, SelectUnknownListsTheKeysAndSavesNothing) {
  struct Case {
    std::string argument;
    std::string shown;
  };
  // A name beyond ASCII arrives whole: on Windows the arguments are read as UTF-16, not in the
  // ANSI code page, which would turn it into question marks.
  for (const Case& c : {Case{"Moon", "moon"}, Case{"mönd-月", "mönd-月"}}) {
    Machine machine;
    Outcome outcome = machine.Run({"network", "select", c.argument});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, ::testing::StartsWith(
                                 "Error: network '" + c.shown +
                                 "' not found. Available networks: local, mainnet, testnet\n"));
    EXPECT_FALSE(std::filesystem::exists(machine.ConfigPath()));
  }
}

// A directory at the configuration path makes loading fail, so select stops with status 1 instead
// of writing the file.
TEST(NetworkCommands, UnreadableConfigurationFailsTheCommand) {
  Machine machine;
  std::filesystem::create_directories(machine.ConfigPath());  // a directory in the file's place
  Outcome outcome = machine.Run({"network", "select", "mainnet"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.err, HasSubstr("Error: failed to load config: "));
}

// The network comes from NODE_ENV's default, but the Device API address is chosen separately.
// "Local" keeps mainnet as its network, yet it takes the localhost API and the NODE_ENV=local
// preface, so the API choice ignores case where the network default does not.
TEST(NetworkCommands, CurrentShowsTheAddressTheClientUses) {
  struct Case {
    std::optional<std::string> node_env;
    std::string preface;  // the override line, if any
    std::string network_id;
    std::string api;
  };
  const Case cases[] = {
      {std::nullopt, "Using Device API URL for mainnet environment\n", "mainnet",
       "http://127.0.0.1:9/production"},
      {"local", "Using Device API URL for local development (NODE_ENV=local)\n", "testnet",
       "http://localhost:3443"},
      {"Local", "Using Device API URL for local development (NODE_ENV=local)\n", "mainnet",
       "http://localhost:3443"},
      {"development", "Using Device API URL for development environment\n", "testnet",
       "http://127.0.0.1:9/development"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node_env.value_or("(unset)"));
    Machine machine;
    if (c.node_env) machine.Set("NODE_ENV", *c.node_env);
    Outcome outcome = machine.Run({"network", "current"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // Only mainnet and testnet occur in the cases, so each expected field is picked from those
    // two.
    const std::string name = c.network_id == "mainnet" ? "Lisk Mainnet" : "Lisk Sepolia Testnet";
    const std::string rpc = c.network_id == "mainnet" ? "http://127.0.0.1:9/mainnet-rpc"
                                                      : "http://127.0.0.1:9/sepolia-rpc";
    const std::string chain = c.network_id == "mainnet" ? "1135" : "4202";
    EXPECT_EQ(outcome.out, c.preface + "Current Network: " + name +
                               "\n   Network ID: " + c.network_id + "\n   RPC URL: " + rpc +
                               "\n   Chain ID: " + chain + "\n   Device API: " + c.api + "\n");
  }
}

// With local stored but no NODE_ENV, a warning comes first and the Device API stays on the
// production address.
TEST(NetworkCommands, LocalNetworkWithoutLocalEnvironmentWarns) {
  Machine machine;
  ASSERT_EQ(machine.Run({"network", "select", "local"}).status, 0);
  Outcome outcome = machine.Run({"network", "current"});
  EXPECT_THAT(
      outcome.out,
      ::testing::StartsWith("Local network selected - requires NODE_ENV=local for localhost API\n"
                            "Current Network: Local Development (Sepolia)\n"));
  EXPECT_THAT(outcome.out, HasSubstr("   Device API: http://127.0.0.1:9/production\n"));
}

// A stored key that names no known network fails current with status 1 instead of falling back to
// a default.
TEST(NetworkCommands, CurrentWithHandEditedSelectionFails) {
  Machine machine;
  testing::WriteText(machine.ConfigPath(), R"({"selectedNetwork": "gone"})");
  Outcome outcome = machine.Run({"network", "current"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.err,
              ::testing::StartsWith("Error: failed to get current network: selected network 'gone' "
                                    "not found\n"));
}

// A .env in the working directory is read, and reading it is announced on the first line of
// output.
TEST(NetworkCommands, DotEnvInTheWorkingDirectoryIsLoadedAndAnnounced) {
  Machine machine;
  testing::WriteText(machine.WorkDir() / ".env", "NODE_ENV=local\nDEVICE_API_URL=http://x\n");
  Outcome outcome = machine.Run({"network", "current"});
  EXPECT_THAT(outcome.out, ::testing::StartsWith(
                               "Loaded local environment variables from .env\n"
                               "Using Device API URL for local development (NODE_ENV=local)\n"));
  // A variable already set wins over the file.
  machine.Set("NODE_ENV", "development");
  Outcome set = machine.Run({"network", "current"});
  EXPECT_THAT(set.out, HasSubstr("Using Device API URL for development environment\n"));
}

// Captured output is not a terminal, so not a single escape byte (0x1b) may appear.
TEST(NetworkCommands, NoColourCodesWhenNotATerminal) {
  Machine machine;
  Outcome outcome = machine.Run({"network", "list"});
  EXPECT_EQ(outcome.out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace tarnix::e2e
