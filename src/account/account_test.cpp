// The link, refresh and status operations against the fake Device API and a fake node loop.
#include "account/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "config/settings.h"
#include "platform/host_name.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/patterns.h"
#include "tests/support/temp_home.h"

namespace tarnix::account {
namespace {

using testing::FakeDeviceApi;
using testing::FakeResponse;
using ::testing::HasSubstr;
using ::testing::Not;

// Distinctive enough that searching the printed output and the error text for it proves it was
// masked; the one case with a short token that ordinary words contain uses "link" instead.
constexpr const char* kLinkToken = "lt-9f8e7d6c5b4a";
// The wallet of the fully registered record; the referral stats path is built from it, so the fake
// API's answers below are set up for exactly this address.
constexpr const char* kWallet = "0x1234567890abcdef1234567890abcdef12345678";
// The rule printed around the report's sections and the link details; the expected outputs splice
// it in rather than spell it out.
const std::string kRule = "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n";  // 46

// The node loop as these operations see it: records what was asked and answers as told.
struct FakeNodeLoop {
  // What every refresh through Loop hands back: renewed tokens by default, and a test assigns an
  // error here to reach the warning and failure paths.
  Result<deviceapi::LoginTokens> refresh_result =
      deviceapi::LoginTokens{.access_token = "acc-renewed", .refresh_token = "ref-renewed"};
  // One entry per refresh call, holding the announce flag it got: false for the renewal that
  // follows a link, true for device refresh, and empty when no renewal happened.
  std::vector<bool> announces;
  // The device id of the configuration each refresh call received, in the same order as announces.
  std::vector<std::string> devices;

  // The lambdas capture this fake by pointer, so it must outlive every call made through the
  // returned loop; the fixture member node_ does, and its records accumulate across the cases of
  // one test.
  registration::NodeLoop Loop() {
    // None of these operations is expected to start the heartbeat, so this entry only fails.
    return registration::NodeLoop{
        .start_heartbeat = [](config::Config&) { return Fail("not expected"); },
        .refresh_access_token =
            [this](const config::Config& config, bool announce) {
              announces.push_back(announce);
              devices.push_back(config.device_id);
              return refresh_result;
            },
    };
  }
};

// Each test gets a temporary home with its own configuration file, a fake Device API, a fixed
// dashboard address and console streams that are compared exactly.
class AccountTest : public ::testing::Test {
 protected:
  AccountTest() {
    // The local environment together with DEVICE_API_URL sends the operations to the fake API
    // instead of a real service.
    home_.env().Set("NODE_ENV", "local");
    home_.env().Set("DEVICE_API_URL", api_.url());
    // Fixes the dashboard address that the link messages and the expired-token guidance quote, so
    // the expected texts can spell it out.
    home_.env().Set(std::string(config::OverrideVariable(config::Address::kDashboard)),
                    "https://dash.test");
  }

  // Saves a fresh record; `change` fills in what the case needs.
  config::Config Save(const std::function<void(config::Config&)>& change) {
    // Removing the file first makes LoadConfig start from defaults, so nothing from an earlier
    // case or Save call carries over.
    std::filesystem::remove(home_.ConfigPath());
    // The load's own messages go to a discarded stream, keeping them out of out_ and err_.
    std::ostringstream ignored;
    console::Console quiet(ignored, ignored, in_, false);
    // Dereferenced without a check: a failed load here is broken setup, not a case under test.
    config::Config config = *config::LoadConfig(quiet);
    change(config);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros cannot be used in a function that
    // returns a value; a failed save is still reported.
    EXPECT_TRUE(config.Save());
    // Returns the saved record so a case can hand the very same values to StatusReportJson.
    return config;
  }

  // Reads the file back rather than trusting an in-memory copy, so a test sees what an operation
  // actually stored.
  config::Config Stored() const {
    return *config::DecodeConfig(testing::ReadText(home_.ConfigPath()));
  }

  // The least that link and refresh treat as registered: an id and an access token, the latter
  // checked below in the Authorization header.
  static void RegisteredDevice(config::Config& config) {
    config.device_id = "dev-1";
    config.access_token = "token-123456789";
  }

  testing::TempHome home_;
  FakeDeviceApi api_;
  // Tests reset out_ with str("") between cases because every comparison is exact.
  std::ostringstream out_, err_;
  // Empty input: any question asked through console_ meets end of input.
  std::istringstream in_;
  // Colour off, so expected texts carry no escape codes.
  console::Console console_{out_, err_, in_, false};
  FakeNodeLoop node_;
};

// ---------------------------------------------------------------------------------------------
// device link

const std::string kLinked =
    R"({"device":{"deviceId":"dev-1","name":"box","walletAddress":"0xwallet",)"
    R"("linkedAt":"2025-03-07T10:00:00Z","isRewardEligible":true}})";

// Pins the exact request body and bearer header, the stored wallet taken from the answer, one
// silent renewal for the right device, and the whole printed sequence.
TEST_F(AccountTest, LinkSendsTheTokenStoresTheWalletAndRenewsTheTokens) {
  Save(RegisteredDevice);
  api_.Respond("POST", "/api/device/link", FakeResponse{.body = kLinked});

  ASSERT_TRUE(LinkDevice(kLinkToken, console_, node_.Loop()));

  auto sent = api_.Requests("POST", "/api/device/link");
  ASSERT_EQ(sent.size(), 1u);
  // The body holds only the device id and the token, in that order.
  EXPECT_EQ(sent[0].body, std::string(R"({"deviceId":"dev-1","token":")") + kLinkToken + "\"}");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer token-123456789");
  EXPECT_EQ(Stored().wallet_address, "0xwallet");
  // Linking asks for the renewal with announce false, unlike device refresh further down.
  EXPECT_EQ(node_.announces, std::vector<bool>{false}) << "renewed silently";
  EXPECT_EQ(node_.devices, std::vector<std::string>{"dev-1"});
  EXPECT_EQ(out_.str(),
            "🔗 Linking device to your wallet...\n"
            "   Device ID: dev-1\n\n"
            "\n🔄 Refreshing device tokens...\n"
            "✅ Device tokens updated with wallet information\n"
            "\n✅ Device successfully linked to wallet!\n"
            "\n" +
                kRule +
                "📋 Link Details:\n"
                "   Device ID:      dev-1\n"
                "   Device Name:    box\n"
                "   Wallet Address: 0xwallet\n"
                "   Linked At:      2025-03-07T10:00:00Z\n" +
                kRule +
                "\n"
                "🎉 Your device is now linked to your web dashboard\n"
                "   View your linked devices at: https://dash.test/devices\n");
}

// Colour marks the steps (cyan), successes (green) and the closing line (blue), while detail lines
// and rules stay plain.
TEST_F(AccountTest, LinkColoursItsStepsAndLeavesDetailsPlain) {
  Save(RegisteredDevice);
  api_.Respond("POST", "/api/device/link", FakeResponse{.body = kLinked});
  std::ostringstream out;
  console::Console coloured(out, err_, in_, true);
  ASSERT_TRUE(LinkDevice(kLinkToken, coloured, node_.Loop()));
  EXPECT_EQ(out.str(),
            "\x1b[36m🔗 Linking device to your wallet...\x1b[0m\n"
            "   Device ID: dev-1\n\n"
            "\x1b[36m\n🔄 Refreshing device tokens...\x1b[0m\n"
            "\x1b[32m✅ Device tokens updated with wallet information\x1b[0m\n"
            "\x1b[32m\n✅ Device successfully linked to wallet!\x1b[0m\n"
            "\n" +
                kRule + "\x1b[36m📋 Link Details:\x1b[0m\n" +
                "   Device ID:      dev-1\n"
                "   Device Name:    box\n"
                "   Wallet Address: 0xwallet\n"
                "   Linked At:      2025-03-07T10:00:00Z\n" +
                kRule +
                "\n"
                "\x1b[34m🎉 Your device is now linked to your web dashboard\x1b[0m\n"
                "   View your linked devices at: https://dash.test/devices\n");

  // Already linked: the warning in yellow, the cancellation in blue.
  Save([](config::Config& config) {
    // A stored wallet is what makes the device count as linked already, so LinkDevice asks before
    // doing anything.
    RegisteredDevice(config);
    config.wallet_address = "0xold";
  });
  std::ostringstream asked;
  // Answering "n" cancels; LinkDevice still returns success, as the ASSERT shows.
  std::istringstream no("n\n");
  console::Console coloured_question(asked, err_, no, true);
  ASSERT_TRUE(LinkDevice(kLinkToken, coloured_question, node_.Loop()));
  EXPECT_EQ(asked.str(),
            "\x1b[33m⚠️  Device is already linked to wallet: 0xold\x1b[0m\n"
            "   This will re-link the device and update the link timestamp.\n"
            "   Continue? (y/N): \x1b[34mLink operation cancelled\x1b[0m\n");
}

// The service answers 201 with only a wallet; the details fall back to the stored device id and
// this computer's host name, and the Linked At line is dropped.
TEST_F(AccountTest, LinkDetailsFallBackToWhatThisComputerKnows) {
  Save(RegisteredDevice);
  api_.Respond("POST", "/api/device/link",
               FakeResponse{.status = 201, .body = R"({"device":{"walletAddress":"0xw"}})"});
  ASSERT_TRUE(LinkDevice(kLinkToken, console_, node_.Loop()));
  // value_or("") matches the line even where the host name cannot be read.
  EXPECT_THAT(out_.str(), HasSubstr("   Device ID:      dev-1\n"
                                    "   Device Name:    " +
                                    platform::HostName().value_or("") +
                                    "\n"
                                    "   Wallet Address: 0xw\n" +
                                    kRule));
  EXPECT_THAT(out_.str(), Not(HasSubstr("Linked At")));
}

// A renewal that fails after a successful link only prints a warning with the login's text; the
// status stays success.
TEST_F(AccountTest, LinkWithAFailedRenewalWarnsAndSucceeds) {
  Save(RegisteredDevice);
  api_.Respond("POST", "/api/device/link", FakeResponse{.body = kLinked});
  node_.refresh_result = std::unexpected(Error("login failed with status 500: down"));
  ASSERT_TRUE(LinkDevice(kLinkToken, console_, node_.Loop()));
  EXPECT_THAT(out_.str(),
              HasSubstr("\n🔄 Refreshing device tokens...\n"
                        "⚠️  Warning: Failed to refresh tokens: login failed with status 500: "
                        "down\n"
                        "   Device is linked, but tokens may not include wallet information\n"
                        "   You can refresh manually with: tarnix device refresh\n"
                        "\n✅ Device successfully linked to wallet!\n"));
}

TEST_F(AccountTest, LinkWithAWalletThatCannotBeSavedWarnsAndSucceeds) {
  Save(RegisteredDevice);
  // While the link is under way the file's place is taken by a directory, so the save fails.
  api_.Handle("POST", "/api/device/link", [this](const testing::RecordedRequest&) {
    // Replacing the file with a directory that has a child makes writing the configuration fail at
    // the moment the wallet is saved.
    std::filesystem::remove(home_.ConfigPath());
    std::filesystem::create_directories(home_.ConfigPath() / "blocker");
    return FakeResponse{.body = kLinked};
  });
  ASSERT_TRUE(LinkDevice(kLinkToken, console_, node_.Loop()));
  // A pattern because the save error's text comes from the file system and is not fixed here.
  EXPECT_THAT(out_.str(), testing::ContainsPattern(
                              "   Device ID: dev-1\n\n"
                              "⚠️  Warning: Failed to save wallet address to config: [^\n]+\n"
                              "   Device is linked, but you may need to link again after restart\n"
                              "\n🔄 Refreshing device tokens...\n"));
  // The details still show the wallet from the answer, though it was not stored.
  EXPECT_THAT(out_.str(), HasSubstr("   Wallet Address: 0xwallet\n"));
  // The failed save does not stop the renewal.
  EXPECT_EQ(node_.announces, std::vector<bool>{false}) << "the tokens are still renewed";
}

// Both refusals happen before any request: the device check comes first, then the empty token.
TEST_F(AccountTest, LinkRefusesBeforeSendingWithoutDeviceOrToken) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> config;
    std::string token;
    std::string want_error;
    std::string want_out;
  };
  const Case cases[] = {
      {"no device", [](config::Config&) {}, kLinkToken, "device not registered",
       "❌ Device not registered\n"
       "   Please run 'tarnix device register' first\n"},
      {"empty token", RegisteredDevice, "", "link token required",
       "❌ Link token is required\n"
       "   Please provide a token using --token flag\n"
       "   Generate a token from the web dashboard at: https://dash.test/devices\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes a fresh record, so the second case's registered device does not leak into
    // the first.
    Save(c.config);
    out_.str("");
    Status status = LinkDevice(c.token, console_, node_.Loop());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.want_error);
    EXPECT_EQ(out_.str(), c.want_out);
  }
  // Checked after both cases: nothing was sent to the API and no renewal was asked.
  EXPECT_TRUE(api_.Requests().empty());
  EXPECT_TRUE(node_.announces.empty());
}

// The table shows the answer is judged by its first word: " y " and "y es" go on because that word
// is y, while "yes", "YES", an empty line, "n" and "no" stop.
TEST_F(AccountTest, RelinkGoesOnOnlyForYOrCapitalY) {
  struct Case {
    std::string answer;
    bool goes_on;
  };
  const Case cases[] = {{"y", true},    {"Y", true}, {" y ", true}, {"y es", true}, {"yes", false},
                        {"YES", false}, {"", false}, {"n", false},  {"no", false}};
  // Set once; every case that goes on gets the same answer.
  api_.Respond("POST", "/api/device/link", FakeResponse{.body = kLinked});
  for (const Case& c : cases) {
    SCOPED_TRACE("answer: " + c.answer);
    // Restores the old wallet each time, because a case that goes on overwrites it with the one in
    // the answer.
    Save([](config::Config& config) {
      RegisteredDevice(config);
      config.wallet_address = "0xold";
    });
    std::ostringstream out;
    std::istringstream in(c.answer + "\n");
    console::Console console(out, err_, in, false);
    // Counting requests before the call lets each case check whether exactly one more link was
    // sent.
    const size_t before = api_.Requests().size();

    ASSERT_TRUE(LinkDevice(kLinkToken, console, node_.Loop()));

    const std::string question =
        "⚠️  Device is already linked to wallet: 0xold\n"
        "   This will re-link the device and update the link timestamp.\n"
        "   Continue? (y/N): ";
    if (c.goes_on) {
      EXPECT_THAT(out.str(), ::testing::StartsWith(question + "\n🔗 Linking device to your "
                                                              "wallet...\n"));
      EXPECT_EQ(api_.Requests().size(), before + 1);
      EXPECT_EQ(Stored().wallet_address, "0xwallet");
    } else {
      // A refusal prints only the question and the cancellation, and the stored wallet stays as it
      // was.
      EXPECT_EQ(out.str(), question + "Link operation cancelled\n");
      EXPECT_EQ(api_.Requests().size(), before);
      EXPECT_EQ(Stored().wallet_address, "0xold");
    }
  }
}

// The guidance that ends every expired-token error.
const std::string kExpiredGuidance =
    "\n\nThe link token has expired or is no longer valid.\n"
    "Please follow these steps:\n"
    "  1. Go to the web dashboard at https://dash.test/devices\n"
    "  2. Generate a new link token\n"
    "  3. Copy the new token\n"
    "  4. Run the link command again with the new token\n"
    "\n"
    "Note: Link tokens expire after 15 minutes for security.";

// Every failure prints the same frame around its error and leaves no trace of the token or a
// stored wallet.
TEST_F(AccountTest, LinkFailuresPrintTheErrorAndTheTroubleshootingList) {
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string want_error;
    // The default lets every case but the last leave the token out.
    std::string token = kLinkToken;
  };
  // 410 and 422 add the expired-token guidance, using the service's message unless it is missing
  // or empty; other statuses give "(500): error - message" for JSON, or "with status 500:" and the
  // raw body otherwise; any quoted token becomes ***.
  const Case cases[] = {
      {"410 with a body that is not JSON",
       {.status = 410, .body = "Gone"},
       "Link token is expired or invalid" + kExpiredGuidance},
      {"422 with a message",
       {.status = 422, .body = R"({"message":"Token already used"})"},
       "Token already used" + kExpiredGuidance},
      {"422 with an empty message",
       {.status = 422, .body = R"({"message":""})"},
       "Link token is expired or invalid" + kExpiredGuidance},
      {"500 with error and message",
       {.status = 500, .body = R"({"error":"Internal","message":"database down"})"},
       "device linking failed (500): Internal - database down"},
      {"500 with a body that is not JSON",
       {.status = 500, .body = "upstream timeout"},
       "device linking failed with status 500: upstream timeout"},
      {"a refusal quoting the token",
       {.status = 400, .body = std::string("token ") + kLinkToken + " unknown"},
       "device linking failed with status 400: token *** unknown"},
      {"both fields quoting the token",
       {.status = 500,
        .body = std::string(R"({"error":"bad )") + kLinkToken + R"(","message":")" + kLinkToken +
                R"( is unknown"})"},
       "device linking failed (500): bad *** - *** is unknown"},
      // The guidance says "link token" itself; only the service's words are searched.
      {"a short token that our own words contain",
       {.status = 410, .body = R"({"message":"link expired"})"},
       "*** expired" + kExpiredGuidance,
       "link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Save(RegisteredDevice);
    // Each case sets the route's answer before linking.
    api_.Respond("POST", "/api/device/link", c.answer);
    out_.str("");
    Status status = LinkDevice(c.token, console_, node_.Loop());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.want_error);
    EXPECT_EQ(out_.str(),
              "🔗 Linking device to your wallet...\n"
              "   Device ID: dev-1\n\n"
              "❌ Device linking failed\n"
              "   Error: " +
                  c.want_error +
                  "\n"
                  "\n💡 Troubleshooting:\n"
                  "   • Ensure the token is valid and not expired\n"
                  "   • Generate a new token from the web dashboard\n"
                  "   • Check that your device is properly registered\n");
    // The token never reaches the output, even where the service quoted it.
    EXPECT_EQ(out_.str().find(kLinkToken), std::string::npos);
    // A failed link stores no wallet.
    EXPECT_EQ(Stored().wallet_address, "");
  }
  // No case led to a renewal.
  EXPECT_TRUE(node_.announces.empty());
}

// A device id alone is not enough: without an access token the link stops before any request.
TEST_F(AccountTest, LinkWithoutAnAccessTokenSendsNothing) {
  Save([](config::Config& config) { config.device_id = "dev-1"; });
  Status status = LinkDevice(kLinkToken, console_, node_.Loop());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "device not registered - please run 'tarnix device register' first");
  EXPECT_TRUE(api_.Requests().empty());
}

// ---------------------------------------------------------------------------------------------
// device refresh

TEST_F(AccountTest, RefreshUsesTheNodeLoopsLoginAndAnnouncesIt) {
  // Refresh asks the node loop with announce true and prints its own success lines afterwards.
  Save(RegisteredDevice);
  ASSERT_TRUE(RefreshDevice(console_, node_.Loop()));
  EXPECT_EQ(node_.announces, std::vector<bool>{true});
  EXPECT_EQ(node_.devices, std::vector<std::string>{"dev-1"});
  EXPECT_EQ(out_.str(),
            "Refreshing device authentication...\n"
            "✅ Device authentication refreshed successfully\n"
            "New access token has been saved to config\n");

  out_.str("");
  // On failure only the first line is printed and the login error is wrapped in "failed to refresh
  // token: ".
  node_.refresh_result = std::unexpected(Error("login failed with status 401: unknown device"));
  Status failed = RefreshDevice(console_, node_.Loop());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to refresh token: login failed with status 401: unknown device");
  EXPECT_EQ(out_.str(), "Refreshing device authentication...\n");
}

// An empty record fails before printing anything or asking the node loop.
TEST_F(AccountTest, RefreshOfAnUnregisteredDeviceAsksNothing) {
  Save([](config::Config&) {});
  Status status = RefreshDevice(console_, node_.Loop());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "device not registered. Use 'tarnix device register' first");
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(node_.announces.empty());
}

// ---------------------------------------------------------------------------------------------
// device status

void FullyRegistered(config::Config& config) {
  // Fills every section so the report prints each detail line; the 16-character token shows as its
  // first four and last four characters, "abcd...mnop".
  config.device_id = "dev-1";
  config.access_token = "abcdefghijklmnop";
  config.user = config::UserProfile{.name = "Ada",
                                    .email = "ada@example.test",
                                    .user_type = "PROVIDER",
                                    .wallet_address = kWallet,
                                    .transaction_hash = "0xusertx"};
  config.node = config::NodeProfile{.node_id = "node-box-1",
                                    .tier = "PREMIUM",
                                    .provider_type = "HYBRID",
                                    .node_address = "0xnode",
                                    .transaction_hash = "0xnodetx"};
  // The tunnel port is also what the heartbeat line reports as its port.
  config.tunnel_port = 4222;
  config.tunnel_subdomain = "box-1";
  config.heartbeat_enabled = true;
}

// Printed only for a registered device, as the expectation in the missing-fields test shows.
const std::string kCommandList =
    "\nDevice Management Commands:\n"
    "   tarnix device heartbeat start  - Start heartbeat monitoring\n"
    "   tarnix device heartbeat stop   - Stop heartbeat monitoring\n"
    "   tarnix device heartbeat status - Check heartbeat service\n"
    "   tarnix device tunnel status    - Check tunnel configuration\n"
    "   tarnix device status           - Show complete device status\n"
    "   tarnix device refresh          - Refresh authentication tokens\n"
    "\n"
    "Referral Commands:\n"
    "   tarnix referral status         - View detailed referral statistics\n"
    "   tarnix referral generate       - Generate referral code\n"
    "   tarnix referral apply <code>   - Apply a referral code\n";

// The rewards string 2500000000000000000 is shown as 2.50, that is divided by 10^18 and given two
// decimals.
TEST_F(AccountTest, StatusOfAFullyRegisteredDevice) {
  Save(FullyRegistered);
  api_.Respond(
      "GET", std::string("/api/referral/stats/") + kWallet,
      FakeResponse{.body = R"({"success":true,"data":{"code":"AB12CD34",)"
                           R"("totalReferrals":3,"pendingReferrals":1,)"
                           R"("verifiedReferrals":2,"totalRewards":"2500000000000000000"}})"});
  ASSERT_TRUE(CheckDeviceStatus(console_, false));
  EXPECT_EQ(out_.str(), "Tarnix Registration Status\n" + kRule +
                            "Device: Registered\n"
                            "   ID: dev-1\n"
                            "   Token: abcd...mnop\n"
                            "User: Registered\n"
                            "   Name: Ada\n"
                            "   Email: ada@example.test\n"
                            "   Type: PROVIDER\n"
                            "   Wallet: " +
                            kWallet +
                            "\n"
                            "   TX Hash: 0xusertx\n"
                            "Node: Registered\n"
                            "   ID: node-box-1\n"
                            "   Tier: PREMIUM\n"
                            "   Type: HYBRID\n"
                            "   Address: 0xnode\n"
                            "   TX Hash: 0xnodetx\n"
                            "Tunnel: Created\n"
                            "   Target Port: 4222\n"
                            "   Subdomain: box-1\n"
                            "Heartbeat: Configured (port 4222)\n"
                            "   Service runs during registration\n"
                            "\n"
                            "Referral Status:\n"
                            "   Code: AB12CD34\n"
                            "   Total Referrals: 3 (2 verified, 1 pending)\n"
                            "   Total Rewards: 2.50 ZELS\n" +
                            kRule + kCommandList + kRule);
}

// Colours by meaning: what is there in green, what is missing in red (device, user) or yellow
// (optional parts), headings in cyan; detail lines and rules plain.
TEST_F(AccountTest, StatusColoursEachSectionByItsState) {
  // Each helper colours one whole line and adds its newline, the way the console colours a printed
  // line.
  const auto green = [](std::string text) { return "\x1b[32m" + text + "\x1b[0m\n"; };
  const auto red = [](std::string text) { return "\x1b[31m" + text + "\x1b[0m\n"; };
  const auto yellow = [](std::string text) { return "\x1b[33m" + text + "\x1b[0m\n"; };
  const auto cyan = [](std::string text) { return "\x1b[36m" + text + "\x1b[0m\n"; };
  struct Case {
    std::string name;
    std::function<void(config::Config&)> config;
    std::string want;
  };
  // With nothing registered the report ends in two rules, since the command list is left out.
  const Case cases[] = {
      {"nothing registered", [](config::Config&) {},
       cyan("Tarnix Registration Status") + kRule + red("Device: Not registered") +
           red("User: Not registered") + yellow("Node: Not registered (optional)") +
           yellow("Tunnel: Not configured") + yellow("Heartbeat: Not configured") + kRule + kRule},
      {"a device with a tunnel and the heartbeat",
       [](config::Config& config) {
         config.device_id = "dev-1";
         config.access_token = "123456789";
         config.tunnel_port = 4222;
         config.heartbeat_enabled = true;
       },
       cyan("Tarnix Registration Status") + kRule + green("Device: Registered") +
           "   ID: dev-1\n   Token: 1234...6789\n" + red("User: Not registered") +
           yellow("Node: Not registered (optional)") + green("Tunnel: Created") +
           "   Target Port: 4222\n" + green("Heartbeat: Configured (port 4222)") +
           yellow("   Service runs during registration") + kRule +
           cyan("\nDevice Management Commands:")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Save(c.config);
    std::ostringstream out;
    console::Console coloured(out, err_, in_, true);
    ASSERT_TRUE(CheckDeviceStatus(coloured, false));
    // StartsWith pins only the front of the coloured output.
    EXPECT_THAT(out.str(), ::testing::StartsWith(c.want));
  }
}

// Pretty-printed with two-space indents; a null referral code stays null, and the rewards appear
// both formatted and as the raw string.
TEST_F(AccountTest, StatusAsJson) {
  Save(FullyRegistered);
  api_.Respond("GET", std::string("/api/referral/stats/") + kWallet,
               FakeResponse{.body = R"({"success":true,"data":{"code":null,"totalReferrals":3,)"
                                    R"("pendingReferrals":1,"verifiedReferrals":2,)"
                                    R"("totalRewards":"2500000000000000000"}})"});
  ASSERT_TRUE(CheckDeviceStatus(console_, true));
  EXPECT_EQ(out_.str(), std::string(R"({
  "device": {
    "registered": true,
    "id": "dev-1",
    "token": "abcd...mnop"
  },
  "user": {
    "registered": true,
    "name": "Ada",
    "email": "ada@example.test",
    "type": "PROVIDER",
    "wallet": ")") + kWallet +
                            R"(",
    "txHash": "0xusertx"
  },
  "node": {
    "registered": true,
    "id": "node-box-1",
    "tier": "PREMIUM",
    "type": "HYBRID",
    "address": "0xnode",
    "txHash": "0xnodetx"
  },
  "tunnel": {
    "created": true,
    "targetPort": 4222,
    "subdomain": "box-1"
  },
  "heartbeat": {
    "configured": true,
    "port": 4222
  },
  "referral": {
    "referralCode": null,
    "totalReferrals": 3,
    "pendingReferrals": 1,
    "verifiedReferrals": 2,
    "totalRewards": "2.50",
    "totalRewardsWei": "2500000000000000000"
  }
}
)");
  // The JSON, too, carries only the masked token.
  EXPECT_EQ(out_.str().find("abcdefghijklmnop"), std::string::npos);
}

TEST_F(AccountTest, StatusWithMissingFieldsLeavesOutTheirLines) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> config;
    std::string want_sections;  // between the first rule and the second
    std::string want_json;      // compact
  };
  // The second case shows that a user without a wallet and a node without an id count as not
  // registered, an 8-character token is hidden entirely as *** (9 characters give 1234...6789),
  // and a subdomain alone makes the tunnel created.
  const Case cases[] = {
      {"nothing registered", [](config::Config&) {},
       "Device: Not registered\n"
       "User: Not registered\n"
       "Node: Not registered (optional)\n"
       "Tunnel: Not configured\n"
       "Heartbeat: Not configured\n",
       R"({"device":{"registered":false},"user":{"registered":false},)"
       R"("node":{"registered":false},"tunnel":{"created":false},)"
       R"("heartbeat":{"configured":false}})"},
      {"a user without a wallet, a node without an identifier, a subdomain without a port",
       [](config::Config& config) {
         config.device_id = "dev-1";
         config.access_token = "12345678";
         config.user = config::UserProfile{.name = "Ada", .user_type = "PROVIDER"};
         config.node = config::NodeProfile{.tier = "BASIC"};
         config.tunnel_subdomain = "box-1";
       },
       "Device: Registered\n"
       "   ID: dev-1\n"
       "   Token: ***\n"
       "User: Not registered\n"
       "Node: Not registered (optional)\n"
       "Tunnel: Created\n"
       "   Subdomain: box-1\n"
       "Heartbeat: Not configured\n",
       R"({"device":{"registered":true,"id":"dev-1","token":"***"},"user":{"registered":false},)"
       R"("node":{"registered":false},"tunnel":{"created":true,"subdomain":"box-1"},)"
       R"("heartbeat":{"configured":false}})"},
      {"heartbeat enabled without a tunnel, empty optional profile values",
       [](config::Config& config) {
         // Enabling the heartbeat without a tunnel port still reports it as not configured, and a
         // node with only an id prints its other lines empty.
         config.device_id = "dev-1";
         config.access_token = "123456789";
         config.node = config::NodeProfile{.node_id = "n-1"};
         config.heartbeat_enabled = true;
       },
       "Device: Registered\n"
       "   ID: dev-1\n"
       "   Token: 1234...6789\n"
       "User: Not registered\n"
       "Node: Registered\n"
       "   ID: n-1\n"
       "   Tier: \n"
       "   Type: \n"
       "   Address: \n"
       "Tunnel: Not configured\n"
       "Heartbeat: Not configured\n",
       R"({"device":{"registered":true,"id":"dev-1","token":"1234...6789"},)"
       R"("user":{"registered":false},)"
       R"("node":{"registered":true,"id":"n-1","tier":"","type":"","address":""},)"
       R"("tunnel":{"created":false},"heartbeat":{"configured":false}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Config config = Save(c.config);
    out_.str("");
    ASSERT_TRUE(CheckDeviceStatus(console_, false));
    // The command list follows only when a device id is set.
    const std::string commands = config.device_id.empty() ? "" : kCommandList;
    EXPECT_EQ(out_.str(),
              "Tarnix Registration Status\n" + kRule + c.want_sections + kRule + commands + kRule);
    // Without a summary StatusReportJson leaves out the referral section entirely.
    EXPECT_EQ(json::Encode(StatusReportJson(config, std::nullopt)), c.want_json);
  }
  // No case had a wallet, so no referral stats were requested.
  EXPECT_TRUE(api_.Requests().empty()) << "no referral section without a wallet";
}

// A summary answered with 500 becomes a warning line under Referral Status in the text report,
// which still succeeds.
TEST_F(AccountTest, StatusReportsAFailedSummaryAsAWarning) {
  config::Config config = Save([](config::Config& config) {
    config.user = config::UserProfile{.user_type = "PROVIDER", .wallet_address = kWallet};
  });
  api_.Respond("GET", std::string("/api/referral/stats/") + kWallet,
               FakeResponse{.status = 500, .body = "{}"});
  ASSERT_TRUE(CheckDeviceStatus(console_, false));
  EXPECT_THAT(out_.str(), HasSubstr("User: Registered\n"
                                    "   Type: PROVIDER\n"
                                    "   Wallet: " +
                                    std::string(kWallet) +
                                    "\n"
                                    "Node: Not registered (optional)\n"));
  EXPECT_THAT(out_.str(), HasSubstr("Heartbeat: Not configured\n"
                                    "\n"
                                    "Referral Status:\n"
                                    "   Could not fetch referral stats: API error\n" +
                                    kRule + kRule));

  // As JSON the whole object is still printed, and the command fails after it.
  out_.str("");
  Status status = CheckDeviceStatus(console_, true);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "could not fetch referral stats: API error");
  // Parsing the output shows the whole object was still printed before the failure.
  auto document = json::ParseOrdered(out_.str());
  ASSERT_TRUE(document.has_value()) << out_.str();
  EXPECT_EQ((*document)["user"]["registered"], true);
  EXPECT_EQ((*document)["referral"], json::OrderedJson({{"error", "API error"}}));
}

// The development environment's note goes to standard error, so standard output stays one parsable
// JSON object.
TEST_F(AccountTest, StatusAsJsonSendsNotesToStandardError) {
  home_.env().Set("NODE_ENV", "development");
  home_.env().Set(std::string(config::OverrideVariable(config::Address::kDevelopmentDeviceApi)),
                  api_.url());
  Save(FullyRegistered);
  api_.Respond("GET", std::string("/api/referral/stats/") + kWallet,
               FakeResponse{.body = R"({"success":true,"data":{"code":"AB12CD34"}})"});
  ASSERT_TRUE(CheckDeviceStatus(console_, true));
  auto document = json::Parse(out_.str());
  ASSERT_TRUE(document.has_value()) << out_.str();
  EXPECT_EQ((*document)["referral"]["referralCode"], "AB12CD34");
  EXPECT_EQ(err_.str(), "Using Device API URL for development environment\n");
}

TEST_F(AccountTest, StatusFailsOnlyWhenTheConfigurationCannotBeRead) {
  // A configuration file that is not JSON is the one failure of the report, in text and JSON
  // alike.
  testing::WriteText(home_.ConfigPath(), "{ not json");
  for (bool json : {false, true}) {
    Status status = CheckDeviceStatus(console_, json);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message(), ::testing::StartsWith("failed to load config: "));
  }
}

}  // namespace
}  // namespace tarnix::account
