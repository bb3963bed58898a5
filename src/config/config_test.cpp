// The configuration store: first-run defaults, file bytes and mode, merging of networks, the
// Device API address and its overrides, and saving.
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "config/dotenv.h"
#include "config/settings.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "tests/support/temp_home.h"

namespace tarnix::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fixture giving each test a temporary home and a console whose output lands in a string stream,
// so tests can assert on exactly what LoadConfig and the override code print.
class ConfigTest : public ::testing::Test {
 protected:
  console::Console& console() { return console_; }
  // Everything the console wrote to its output stream since the last ClearPrinted.
  std::string Printed() { return out_.str(); }
  void ClearPrinted() { out_.str(""); }

  testing::TempHome home_;
  std::ostringstream out_, err_;
  std::istringstream in_;
  // The console writes to out_ and err_ and reads from in_, which holds no input.
  console::Console console_{out_, err_, in_, false};
};

// With no file, LoadConfig returns defaults without creating config.json, although it does create
// the .tarnix directory. Only exact "development" or "local" select testnet; "Local" shows that
// this match is case-sensitive. An unset or empty NODE_ENV records "production" as the
// environment.
TEST_F(ConfigTest, FirstRunDefaultsWithoutWriting) {
  struct Case {
    std::optional<std::string> node_env;
    std::string want_selection;
    std::string want_environment;
  };
  const Case cases[] = {
      {std::nullopt, "mainnet", "production"},
      {"", "mainnet", "production"},
      {"development", "testnet", "development"},
      {"local", "testnet", "local"},
      {"Local", "mainnet", "Local"},
      {"staging", "mainnet", "staging"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node_env.value_or("(unset)"));
    // An empty NODE_ENV is distinct from an unset one, and both must give the same defaults.
    if (c.node_env) {
      home_.env().Set("NODE_ENV", *c.node_env);
    } else {
      home_.env().Unset("NODE_ENV");
    }
    auto config = LoadConfig(console());
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->selected_network, c.want_selection);
    EXPECT_EQ(config->environment, c.want_environment);
    EXPECT_EQ(config->version, CliVersion());
    EXPECT_EQ(config->networks, DefaultNetworks());
    EXPECT_TRUE(config->device_id.empty());
    EXPECT_FALSE(config->user.has_value());
    // A first run must not write the file; it appears only when something saves.
    EXPECT_FALSE(std::filesystem::exists(home_.ConfigPath()));
    EXPECT_TRUE(std::filesystem::is_directory(home_.home() / ".tarnix"));
  }
}

// LoadConfig does not read .env itself, so the variable from the file stays unset. It prints the
// announcement only after LoadDotEnv, run beforehand as at start-up, has recorded a file.
TEST_F(ConfigTest, LoadLeavesTheEnvironmentAloneAndAnnouncesTheStartUpFile) {
  home_.env().Unset("TARNIX_TEST_FROM_FILE");
  testing::WriteText(".env", "TARNIX_TEST_FROM_FILE=1\n");
  ASSERT_TRUE(LoadConfig(console()));
  EXPECT_FALSE(platform::GetEnv("TARNIX_TEST_FROM_FILE"));
  EXPECT_EQ(Printed(), "");

  // LoadDotEnv returns the path as tried, so the relative ".env" compares equal.
  ASSERT_EQ(LoadDotEnv(), std::filesystem::path(".env"));  // what main does at start-up
  // Two loads show the announcement is printed on every LoadConfig, not only the first.
  for (int load = 0; load < 2; ++load) {
    ClearPrinted();
    ASSERT_TRUE(LoadConfig(console()));
    EXPECT_EQ(Printed(), "Loaded local environment variables from .env\n");
  }
  // The remembered path is process-wide. Removing the file and calling LoadDotEnv again resets it
  // to nothing for the tests that follow.
  std::filesystem::remove(".env");
  LoadDotEnv();  // forget the file again for the tests that follow
}

// SetCliVersion changes a process-wide value that new configurations record. It is restored before
// any assertion, so a failure cannot leave the altered version behind for other tests.
TEST_F(ConfigTest, CliVersionIsRecordedInNewConfigurations) {
  const std::string before = CliVersion();
  EXPECT_EQ(before, "1.4.0");
  SetCliVersion("v9.9.9");
  auto config = LoadConfig(console());
  SetCliVersion(before);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->version, "v9.9.9");
}

// A configuration with every member set, including link_token, which saving must leave out. The
// save, round-trip, failure and concurrency tests build on it.
Config FullConfig() {
  Config config;
  config.selected_network = "testnet";
  config.networks = DefaultNetworks();
  config.device_id = "device-abc";
  // Characters the writer escapes, checked through the round trip.
  config.access_token = "access<&>";
  config.refresh_token = "refresh";
  config.last_registration = 1700000000;
  config.registration_count = 2;
  config.user = UserProfile{"Ada", "ada@example.com", "PROVIDER", "", "0xabc", "hash", "tx", "t"};
  config.node = NodeProfile{"node-1", "BASIC", "STORAGE", "0xdef", "meta", "tx2", "100", "t2"};
  config.tunnel_id = "tun";
  config.tunnel_subdomain = "sub";
  config.tunnel_public_url = "https://sub.example";
  config.tunnel_port = 4222;
  config.heartbeat_enabled = true;
  config.node_start_time = 1700000001;
  config.referral_code = "ABCD1234";
  config.wallet_address = "0xwallet";
  config.link_token = "secret-link-token";
  config.environment = "production";
  config.version = "1.4.0";
  return config;
}

TEST_F(ConfigTest, FileBytesFollowRecordOrderAndEscapes) {
  Config config;
  config.selected_network = "mainnet";
  config.networks["b"] = Network{"B", "https://rpc.b", 2, "https://api.b", "https://ex.b"};
  config.networks["a"] = Network{"A<&>", "", 0, "", ""};
  config.user = UserProfile{"Ada", "ada@example.com", "PROVIDER", "", "0x1", "", "", ""};
  config.link_token = "never-written";
  config.environment = "production";
  config.version = "1.4.0";
  ASSERT_TRUE(config.Save());

  EXPECT_EQ(testing::ReadText(home_.ConfigPath()),
            "{\n"
            "  \"selectedNetwork\": \"mainnet\",\n"
            "  \"networks\": {\n"
            "    \"a\": {\n"
            "      \"name\": \"A\\u003c\\u0026\\u003e\",\n"
            "      \"rpcUrl\": \"\",\n"
            "      \"chainId\": 0,\n"
            "      \"deviceApiUrl\": \"\",\n"
            "      \"blockExplorerUrl\": \"\"\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"name\": \"B\",\n"
            "      \"rpcUrl\": \"https://rpc.b\",\n"
            "      \"chainId\": 2,\n"
            "      \"deviceApiUrl\": \"https://api.b\",\n"
            "      \"blockExplorerUrl\": \"https://ex.b\"\n"
            "    }\n"
            "  },\n"
            "  \"user\": {\n"
            "    \"name\": \"Ada\",\n"
            "    \"email\": \"ada@example.com\",\n"
            "    \"userType\": \"PROVIDER\",\n"
            "    \"address\": \"\",\n"
            "    \"walletAddress\": \"0x1\"\n"
            "  },\n"
            "  \"environment\": \"production\",\n"
            "  \"version\": \"1.4.0\"\n"
            "}");
  // Neither the file nor its .tarnix directory may grant any access to other users.
  EXPECT_EQ(testing::OthersAccess(home_.ConfigPath()), std::filesystem::perms::none);
  EXPECT_EQ(testing::OthersAccess(home_.home() / ".tarnix"), std::filesystem::perms::none);
}

// A pre-existing .tarnix opened to 0755 is tightened when saving, while the home directory's own
// permissions stay as found.
TEST_F(ConfigTest, SavingClosesADirectoryAnOlderVersionLeftOpen) {
  std::filesystem::create_directories(home_.home() / ".tarnix");
  ASSERT_TRUE(platform::SetPermissions(home_.home() / ".tarnix", std::filesystem::perms(0755)));
  const auto home_before = testing::OthersAccess(home_.home());
  ASSERT_TRUE(FullConfig().Save());
  EXPECT_EQ(testing::OthersAccess(home_.home() / ".tarnix"), std::filesystem::perms::none);
  EXPECT_EQ(testing::OthersAccess(home_.home()), home_before) << "the home was changed";
}

// With every member set, the top-level keys appear in this fixed order and the node record keeps
// its own field order. linkToken appears neither as a key nor as a value, and the file does not
// end with a newline.
TEST_F(ConfigTest, EveryMemberInOrderWhenSet) {
  ASSERT_TRUE(FullConfig().Save());
  // ParseOrdered keeps keys in file order, so items() lists them as written.
  auto parsed = json::ParseOrdered(testing::ReadText(home_.ConfigPath()));
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed->items()) keys.push_back(key);
  EXPECT_THAT(
      keys, ::testing::ElementsAre("selectedNetwork", "networks", "deviceId", "accessToken",
                                   "refreshToken", "lastRegistration", "registrationCount", "user",
                                   "node", "tunnelId", "tunnelSubdomain", "tunnelPublicUrl",
                                   "tunnelPort", "heartbeatEnabled", "nodeStartTime",
                                   "referralCode", "walletAddress", "environment", "version"));
  std::vector<std::string> node_keys;
  for (const auto& [key, value] : (*parsed)["node"].items()) node_keys.push_back(key);
  EXPECT_THAT(node_keys, ::testing::ElementsAre("nodeId", "tier", "providerType", "nodeAddress",
                                                "metadataHash", "transactionHash", "stakeAmount",
                                                "registeredAt"));
  EXPECT_THAT(testing::ReadText(home_.ConfigPath()), Not(HasSubstr("secret-link-token")));
  EXPECT_THAT(testing::ReadText(home_.ConfigPath()), Not(HasSubstr("linkToken")));
  EXPECT_FALSE(testing::ReadText(home_.ConfigPath()).ends_with("\n"));
}

// Saving then loading returns an equal Config in every member except link_token, which is never
// written and so loads empty.
TEST_F(ConfigTest, RoundTripKeepsEverythingButTheLinkToken) {
  Config saved = FullConfig();
  ASSERT_TRUE(saved.Save());
  auto loaded = LoadConfig(console());
  ASSERT_TRUE(loaded) << loaded.error().message();
  saved.link_token.clear();
  EXPECT_EQ(*loaded, saved);
}

// Built-in networks replace stored entries of the same name, so the file cannot redirect
// "mainnet", while other stored networks are kept beside them. The stored environment is replaced
// by the one derived from NODE_ENV, but the stored version is kept.
TEST_F(ConfigTest, LoadMergesBuiltInNetworks) {
  testing::WriteText(home_.ConfigPath(), R"({
    "selectedNetwork": "custom",
    "networks": {
      "mainnet": {"name": "Evil", "rpcUrl": "x", "chainId": 1, "deviceApiUrl": "https://evil", "blockExplorerUrl": "x"},
      "custom": {"name": "Custom", "rpcUrl": "https://rpc.custom", "chainId": 7, "deviceApiUrl": "https://api.custom", "blockExplorerUrl": "https://ex.custom"}
    },
    "environment": "stored-value-is-discarded",
    "unknownMember": [1, 2, 3],
    "version": "1.0.0"
  })");
  auto config = LoadConfig(console());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->networks.at("mainnet"), DefaultNetworks().at("mainnet"));
  EXPECT_EQ(config->networks.at("custom").device_api_url, "https://api.custom");
  // The built-ins mainnet, testnet and local, plus "custom".
  EXPECT_EQ(config->networks.size(), 4u);
  EXPECT_EQ(config->environment, "production");
  EXPECT_EQ(config->version, "1.0.0");
  EXPECT_EQ(config->selected_network, "custom");

  // SelectNetwork saves the record, so the selection is in the file afterwards.
  ASSERT_TRUE(config->SelectNetwork("custom"));
  EXPECT_THAT(testing::ReadText(home_.ConfigPath()), HasSubstr("\"selectedNetwork\": \"custom\""));
}

// An absent networks member and a null one both load as exactly the built-in set.
TEST_F(ConfigTest, NetworksMissingOrNullStartFromBuiltIns) {
  for (const char* text : {R"({"selectedNetwork": "testnet"})",
                           R"({"selectedNetwork": "testnet", "networks": null})"}) {
    SCOPED_TRACE(text);
    testing::WriteText(home_.ConfigPath(), text);
    auto config = LoadConfig(console());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->networks, DefaultNetworks());
  }
}

// An empty stored selection is replaced by the NODE_ENV default (testnet for development) and
// written back at once. The file's other members are kept.
TEST_F(ConfigTest, EmptySelectionIsRewrittenAtLoad) {
  home_.env().Set("NODE_ENV", "development");
  testing::WriteText(home_.ConfigPath(), R"({"selectedNetwork": "", "deviceId": "d1"})");
  auto config = LoadConfig(console());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->selected_network, "testnet");
  const std::string stored = testing::ReadText(home_.ConfigPath());
  EXPECT_THAT(stored, HasSubstr("\"selectedNetwork\": \"testnet\""));
  EXPECT_THAT(stored, HasSubstr("\"deviceId\": \"d1\""));
}

// Unparsable text, a non-object, or a member of the wrong kind makes LoadConfig fail. The file
// keeps its exact bytes, since a load never rewrites a file it could not decode.
TEST_F(ConfigTest, InvalidFileFailsAndIsLeftAlone) {
  const char* texts[] = {"{not json",
                         "[1, 2]",
                         R"({"deviceId": 5})",
                         R"({"tunnelPort": "x"})",
                         R"({"networks": {"x": "y"}})",
                         R"({"user": []})"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    testing::WriteText(home_.ConfigPath(), text);
    auto config = LoadConfig(console());
    EXPECT_FALSE(config);
    EXPECT_EQ(testing::ReadText(home_.ConfigPath()), text);
  }
}

// Save and SaveConfig fail in the same cases. SaveConfig puts the failed step and a colon before
// Save's message, and Save's message carries no "failed to" wording of its own. LoadConfig also
// fails in these broken homes.
TEST(ConfigSave, SaveAndSaveConfigFailAlikeAndDifferOnlyInWording) {
  struct Case {
    std::string name;
    std::function<void(testing::TempHome&)> break_it;
    std::string step;  // SaveConfig's wording
  };
  const Case cases[] = {
      {"home is a file",
       [](testing::TempHome& home) {
         // With the home pointing at a regular file, the .tarnix directory cannot be created, so
         // saving fails at the directory step.
         testing::WriteText(home.home() / "file", "x");
         home.PointHomeAt(home.home() / "file");
       },
       "failed to get config directory"},
      {"a directory where the file goes",
       [](testing::TempHome& home) { std::filesystem::create_directories(home.ConfigPath()); },
       "failed to write config file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case breaks its own TempHome, so no case sees another's damage.
    testing::TempHome home;
    c.break_it(home);
    auto plain = FullConfig().Save();
    auto wrapped = FullConfig().SaveConfig();
    ASSERT_FALSE(plain);
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().message(), c.step + ": " + plain.error().message());
    EXPECT_THAT(plain.error().message(), Not(HasSubstr("failed to")));
    std::ostringstream out, err;
    std::istringstream in;
    console::Console console(out, err, in, false);
    EXPECT_FALSE(LoadConfig(console));
  }
}

// An unknown name fails with an error naming it, keeps the previous selection and writes nothing.
TEST_F(ConfigTest, SelectUnknownNetworkLeavesRecordUnchanged) {
  Config config = FullConfig();
  auto selected = config.SelectNetwork("nowhere");
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().message(), "network 'nowhere' not found");
  EXPECT_EQ(config.selected_network, "testnet");
  EXPECT_FALSE(std::filesystem::exists(home_.ConfigPath()));
}

// ApplyEnvironmentOverrides only ever changes device_api_url. NODE_ENV matches case-insensitively:
// local or localhost forces kLocalDeviceApiUrl, dev and prod variants print a line, and production
// also resets mainnet to the built-in address. An unset or empty NODE_ENV lets the selection
// choose the line, with "local" falling back to the production address. "staging" or an unknown
// selection prints nothing.
TEST_F(ConfigTest, EnvironmentOverrideTable) {
  const std::string production = DefaultNetworks().at("mainnet").device_api_url;
  struct Case {
    std::optional<std::string> node_env;
    std::string selected;
    std::string want_line;  // "" when nothing is printed
    std::string want_url;   // "" means unchanged
  };
  const Case cases[] = {
      {"local", "mainnet", "Using Device API URL for local development (NODE_ENV=local)",
       kLocalDeviceApiUrl},
      {"LOCALHOST", "testnet", "Using Device API URL for local development (NODE_ENV=local)",
       kLocalDeviceApiUrl},
      {"development", "mainnet", "Using Device API URL for development environment", ""},
      {"Dev", "local", "Using Device API URL for development environment", ""},
      {"production", "mainnet", "Using Device API URL for production environment", production},
      {"PROD", "testnet", "Using Device API URL for production environment", ""},
      {std::nullopt, "local", "Local network selected - requires NODE_ENV=local for localhost API",
       production},
      {"", "mainnet", "Using Device API URL for mainnet environment", ""},
      {std::nullopt, "testnet", "Using Device API URL for testnet environment", ""},
      {std::nullopt, "custom", "", ""},
      {"staging", "mainnet", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node_env.value_or("(unset)") + " / " + c.selected);
    if (c.node_env) {
      home_.env().Set("NODE_ENV", *c.node_env);
    } else {
      home_.env().Unset("NODE_ENV");
    }
    Config config;
    config.selected_network = c.selected;
    // Every stored field is distinct, so a change to any field other than device_api_url would
    // show up.
    Network stored{"Stored", "https://rpc", 9, "https://stored.api", "https://ex"};
    ClearPrinted();
    Network adjusted = config.ApplyEnvironmentOverrides(stored, console());
    // The expected line carries the newline the console adds.
    EXPECT_EQ(Printed(), c.want_line.empty() ? "" : c.want_line + "\n");
    EXPECT_EQ(adjusted.device_api_url, c.want_url.empty() ? stored.device_api_url : c.want_url);
    EXPECT_EQ(adjusted.name, stored.name);
    EXPECT_EQ(adjusted.rpc_url, stored.rpc_url);
    EXPECT_EQ(adjusted.chain_id, stored.chain_id);
  }
}

// With NODE_ENV exactly "local", a non-empty DEVICE_API_URL wins; otherwise kLocalDeviceApiUrl is
// used, even for a missing selection, with nothing printed. Any other NODE_ENV ignores
// DEVICE_API_URL and goes through the overrides, which print. With no NODE_ENV, a missing
// selection yields kLocalDeviceApiUrl silently.
TEST_F(ConfigTest, DeviceApiUrlPrecedence) {
  struct Case {
    std::optional<std::string> node_env;
    std::optional<std::string> device_api_url;
    std::string selected;
    std::string want;
    bool prints;
  };
  const auto defaults = DefaultNetworks();
  const Case cases[] = {
      {"local", "http://10.0.0.5:9000", "mainnet", "http://10.0.0.5:9000", false},
      {"local", "", "mainnet", kLocalDeviceApiUrl, false},
      {"local", std::nullopt, "missing", kLocalDeviceApiUrl, false},
      {"Local", "http://10.0.0.5:9000", "mainnet", kLocalDeviceApiUrl, true},
      {std::nullopt, "http://10.0.0.5:9000", "testnet", defaults.at("testnet").device_api_url,
       true},
      {std::nullopt, std::nullopt, "local", defaults.at("mainnet").device_api_url, true},
      {std::nullopt, std::nullopt, "missing", kLocalDeviceApiUrl, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node_env.value_or("(unset)") + " / " + c.selected);
    if (c.node_env) {
      home_.env().Set("NODE_ENV", *c.node_env);
    } else {
      home_.env().Unset("NODE_ENV");
    }
    if (c.device_api_url) {
      home_.env().Set("DEVICE_API_URL", *c.device_api_url);
    } else {
      home_.env().Unset("DEVICE_API_URL");
    }
    Config config;
    // environment mirrors the value a first load would record, which is "production" when NODE_ENV
    // is unset.
    config.environment = c.node_env.value_or("production");
    config.networks = defaults;
    config.selected_network = c.selected;
    ClearPrinted();
    EXPECT_EQ(config.GetDeviceApiUrl(console()), c.want);
    EXPECT_EQ(!Printed().empty(), c.prints) << Printed();
    // Each call outside the exact "local" environment says again which address it chose.
    ClearPrinted();
    config.GetDeviceApiUrl(console());
    EXPECT_EQ(!Printed().empty(), c.prints);
  }
}

// A selection missing from networks fails with a message naming it.
TEST_F(ConfigTest, CurrentNetworkUnknownSelection) {
  Config config;
  config.networks = DefaultNetworks();
  config.selected_network = "gone";
  auto network = config.GetCurrentNetwork(console());
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().message(), "selected network 'gone' not found");
}

// Four threads each save 50 times while a reader decodes whatever file is present. Every read must
// decode completely, the final file must hold one writer's device_id, and no temporary file may
// remain. So Save must replace the file whole, never write it in place.
TEST_F(ConfigTest, ConcurrentSavesLeaveOneWholeRecord) {
  std::vector<std::jthread> writers;
  for (int writer = 0; writer < 4; ++writer) {
    writers.emplace_back([writer] {
      Config config = FullConfig();
      config.device_id = "device-" + std::to_string(writer);
      // ASSERT_TRUE inside a thread ends only that lambda, but the failure is still recorded for
      // the test.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(config.Save());
    });
  }
  std::jthread reader([this] {
    for (int i = 0; i < 200; ++i) {
      // No file exists until the first save finishes; those iterations are skipped, not retried.
      if (!std::filesystem::exists(home_.ConfigPath())) continue;
      // Read as the program reads it: on Windows a reader that kept others from renaming over
      // the file would make the writers fail.
      auto text = platform::ReadFile(home_.ConfigPath());
      ASSERT_TRUE(text) << text.error().message();
      ASSERT_TRUE(DecodeConfig(*text)) << "a reader saw a torn file";
    }
  });
  // Clearing the vector destroys each jthread, which joins it, so all writers finish before the
  // reader is joined and the file checked.
  writers.clear();
  reader.join();
  auto loaded = LoadConfig(console());
  ASSERT_TRUE(loaded);
  EXPECT_THAT(loaded->device_id,
              ::testing::AnyOf("device-0", "device-1", "device-2", "device-3"));
  // Only config.json may remain in .tarnix.
  for (const auto& entry : std::filesystem::directory_iterator(home_.home() / ".tarnix")) {
    EXPECT_EQ(entry.path().filename(), "config.json") << "temporary file left behind";
  }
}

// An override variable replaces the default address only when set and non-empty; an empty value
// counts as unset.
TEST(Settings, OverrideWinsOverDefault) {
  testing::ScopedEnv env;
  env.Unset("TARNIX_DASHBOARD_URL");
  EXPECT_EQ(AddressOf(Address::kDashboard), DefaultAddress(Address::kDashboard));
  env.Set("TARNIX_DASHBOARD_URL", "");
  EXPECT_EQ(AddressOf(Address::kDashboard), DefaultAddress(Address::kDashboard));
  env.Set("TARNIX_DASHBOARD_URL", "http://127.0.0.1:1234");
  EXPECT_EQ(AddressOf(Address::kDashboard), "http://127.0.0.1:1234");
  // OverrideVariable names the variable checked for an address.
  EXPECT_EQ(OverrideVariable(Address::kProductionDeviceApi), "TARNIX_PRODUCTION_DEVICE_API_URL");
}

// DefaultNetworks, built after the variables are set, picks up the production and development
// Device API addresses and the Sepolia RPC address from them. The local network uses that RPC with
// a fixed localhost Device API address.
TEST(Settings, BuiltInNetworksFollowTheSettings) {
  testing::ScopedEnv env;
  env.Set("TARNIX_PRODUCTION_DEVICE_API_URL", "http://prod.test");
  env.Set("TARNIX_DEVELOPMENT_DEVICE_API_URL", "http://dev.test");
  env.Set("TARNIX_LISK_SEPOLIA_RPC_URL", "http://sepolia.test");
  auto networks = DefaultNetworks();
  EXPECT_EQ(networks.at("mainnet").device_api_url, "http://prod.test");
  EXPECT_EQ(networks.at("mainnet").chain_id, 1135);
  EXPECT_EQ(networks.at("testnet").device_api_url, "http://dev.test");
  EXPECT_EQ(networks.at("testnet").name, "Lisk Sepolia Testnet");
  EXPECT_EQ(networks.at("local").rpc_url, "http://sepolia.test");
  EXPECT_EQ(networks.at("local").device_api_url, "http://localhost:3443");
  EXPECT_EQ(networks.at("local").name, "Local Development (Sepolia)");
  EXPECT_EQ(networks.at("local").chain_id, 4202);
}

}  // namespace
}  // namespace tarnix::config
