// The device status, link and refresh commands and the referral commands, run as a user runs
// them: an unregistered machine, a fully registered one and one with fields missing, against the
// fake Device API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/e2e/harness.h"
#include "tests/support/fake_device_api.h"

namespace tarnix::e2e {
namespace {

using testing::FakeDeviceApi;
using testing::FakeResponse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Separator that opens and closes every report block; expected outputs are built by concatenating
// it, so one character more or less in the program's own rule fails every full-output comparison.
const std::string kRule = "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n";  // 46
// The wallet inside the fully registered profile's user object; the stats path is built from it,
// so the fake answers only if the program reads exactly this value from user.walletAddress.
const std::string kWallet = "0x1234567890abcdef1234567890abcdef12345678";
// Printed each time a command asks for the Device API address on the default network.
const std::string kMainnetLine = "Using Device API URL for mainnet environment\n";

// Device status appends this only when the device section reports registered, which needs a device
// identifier; unregistered and partial cases expect it absent.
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

// A machine on the default network whose Device API is the fake.
class AccountCommands : public ::testing::Test {
 protected:
  // Points the production Device API variable at the fake so every request of the default network
  // lands there, and fixes the dashboard base that link messages print with /devices appended.
  AccountCommands() {
    machine_.Set("TARNIX_PRODUCTION_DEVICE_API_URL", api_.url());
    machine_.Set("TARNIX_DASHBOARD_URL", "https://dash.test");
  }

  // Writes the configuration file with these members besides the selection.
  void Configure(const std::string& members) {
    // The selection always comes first, so members must be bare JSON members with no leading or
    // trailing comma; each call rewrites the whole file, so looped cases never inherit fields from
    // the one before.
    testing::WriteText(machine_.ConfigPath(),
                       "{\"selectedNetwork\": \"mainnet\"" +
                           (members.empty() ? std::string() : ", " + members) + "}");
  }

  // The configuration file as a JSON value.
  json::Json Stored() const {
    // A missing or unparsable file yields a default-constructed value rather than aborting, so the
    // problem shows up as failed field comparisons.
    return json::Parse(testing::ReadText(machine_.ConfigPath())).value_or(json::Json());
  }

  void AnswerStats(const std::string& body) {
    // Registers the stats answer for kWallet only; a program that asked for another address would
    // not get this body.
    api_.Respond("GET", "/api/referral/stats/" + kWallet, FakeResponse{.body = body});
  }

  // Keeps every request it receives, so tests assert both what was sent and, through an empty
  // list, that a command stopped before any network call.
  FakeDeviceApi api_;
  // Runs the program with the environment set above; its configuration path is where Configure
  // writes and Stored reads.
  Machine machine_;
};

// Wallet inside the user object matches kWallet, so status also fetches referral stats. tunnelPort
// 4222 feeds both the tunnel's target port and the heartbeat line. The node's transaction hash is
// printed verbatim.
const std::string kFullyRegistered =
    R"("deviceId": "device-box-1", "accessToken": "abcdefghijklmnop", "refreshToken": "r1",)"
    R"("user": {"name": "Ada", "email": "ada@example.test", "userType": "PROVIDER",)"
    R"("address": "", "walletAddress": "0x1234567890abcdef1234567890abcdef12345678",)"
    R"("transactionHash": "0xusertx"},)"
    R"("node": {"nodeId": "node-box-1", "tier": "BASIC", "providerType": "COMPUTE",)"
    R"("nodeAddress": "0xnode", "transactionHash": "dev-placeholder-tx-hash"},)"
    R"("tunnelId": "tun-1", "tunnelSubdomain": "box-1", "tunnelPort": 4222,)"
    R"("heartbeatEnabled": true)";

// Three referrals, each a different edge: a rewarded one with a full address; one whose address
// holds wide characters, a null reward and a timestamp with a negative offset; and one with a
// status outside the known set, a zero reward and a date that does not parse.
const std::string kStats =
    R"({"success":true,"data":{"code":"AB12CD34","totalReferrals":3,"pendingReferrals":1,)"
    R"("verifiedReferrals":1,"rewardedReferrals":1,"totalRewards":"1500000000000000000",)"
    R"("referrals":[)"
    R"({"refereeAddress":"0xaaaa567890abcdef1234567890abcdef1234bbbb","status":"REWARDED",)"
    R"("rewardAmount":"1500000000000000000","tier":1,"referredAt":"2025-03-07T10:00:00Z",)"
    R"("syncedToBlockchain":true},)"
    R"({"refereeAddress":"0x日本語567890abcdef","status":"PENDING","rewardAmount":null,)"
    R"("referredAt":"2025-03-08T23:30:00-05:00"},)"
    R"({"refereeAddress":"0xcccc","status":"PRÜFUNG","rewardAmount":"0","referredAt":"?"}]}})";

// ---------------------------------------------------------------------------------------------
// device status

TEST_F(AccountCommands, StatusOfAnUnregisteredMachine) {
  // With no configuration file, every section reports not registered, the command list is left out
  // (two rules close the block) and the exit status is still 0.
  Outcome outcome = machine_.Run({"device", "status"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Tarnix Registration Status\n" + kRule +
                             "Device: Not registered\n"
                             "User: Not registered\n"
                             "Node: Not registered (optional)\n"
                             "Tunnel: Not configured\n"
                             "Heartbeat: Not configured\n" +
                             kRule + kRule);
  EXPECT_EQ(outcome.err, "");
  // Reporting must not create the configuration file as a side effect of loading defaults.
  EXPECT_FALSE(std::filesystem::exists(machine_.ConfigPath())) << "the report changes nothing";

  // The JSON form carries only the registered, created or configured flag per section and has no
  // referral section, because there is no wallet to ask about.
  Outcome json = machine_.Run({"device", "status", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out,
            "{\n"
            "  \"device\": {\n    \"registered\": false\n  },\n"
            "  \"user\": {\n    \"registered\": false\n  },\n"
            "  \"node\": {\n    \"registered\": false\n  },\n"
            "  \"tunnel\": {\n    \"created\": false\n  },\n"
            "  \"heartbeat\": {\n    \"configured\": false\n  }\n"
            "}\n");
  // Both runs stay offline: without a user wallet the referral lookup is skipped.
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(AccountCommands, StatusOfAFullyRegisteredMachine) {
  Configure(kFullyRegistered);
  AnswerStats(kStats);
  // Snapshot taken before the run so the comparison below proves the report rewrites nothing, not
  // even formatting.
  const std::string before = testing::ReadText(machine_.ConfigPath());
  Outcome outcome = machine_.Run({"device", "status"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The 16-character token is masked to its first and last four characters (abcd...mnop). Referral
  // totals come from kStats: 1500000000000000000 in the smallest unit divided by 10^18 is 1.5,
  // printed with two decimals as 1.50. The mainnet line appears inside the referral block because
  // the stats fetch looks up the API address at that moment.
  EXPECT_EQ(outcome.out, "Tarnix Registration Status\n" + kRule +
                             "Device: Registered\n"
                             "   ID: device-box-1\n"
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
                             "   Tier: BASIC\n"
                             "   Type: COMPUTE\n"
                             "   Address: 0xnode\n"
                             "   TX Hash: dev-placeholder-tx-hash\n"
                             "Tunnel: Created\n"
                             "   Target Port: 4222\n"
                             "   Subdomain: box-1\n"
                             "Heartbeat: Configured (port 4222)\n"
                             "   Service runs during registration\n"
                             "\n"
                             "Referral Status:\n" +
                             kMainnetLine +
                             "   Code: AB12CD34\n"
                             "   Total Referrals: 3 (1 verified, 1 pending)\n"
                             "   Total Rewards: 1.50 ZELS\n" +
                             kRule + kCommandList + kRule);
  EXPECT_EQ(testing::ReadText(machine_.ConfigPath()), before) << "the report changes nothing";
  // Exactly one stats request, for the wallet read from the user object.
  auto sent = api_.Requests("GET", "/api/referral/stats/" + kWallet);
  ASSERT_EQ(sent.size(), 1u);
  // The stats call carries the stored access token in full even though the report only shows its
  // masked form.
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer abcdefghijklmnop");
}

TEST_F(AccountCommands, StatusAsJsonOfAFullyRegisteredMachine) {
  Configure(kFullyRegistered);
  AnswerStats(kStats);
  Outcome outcome = machine_.Run({"device", "status", "--json"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Parsed with the order-keeping variant so the check below can test section order, which an
  // ordinary map would lose.
  auto report = json::ParseOrdered(outcome.out);
  ASSERT_TRUE(report.has_value()) << outcome.out;
  std::vector<std::string> sections;
  // Referral comes last, after the five sections the unregistered form already has.
  for (const auto& [key, value] : report->items()) sections.push_back(key);
  EXPECT_THAT(sections,
              ::testing::ElementsAre("device", "user", "node", "tunnel", "heartbeat", "referral"));
  EXPECT_EQ((*report)["device"]["token"], "abcd...mnop");
  EXPECT_EQ((*report)["referral"]["referralCode"], "AB12CD34");
  // JSON gives the reward both as the formatted decimal and as the raw integer string, so scripts
  // need no conversion and lose no precision.
  EXPECT_EQ((*report)["referral"]["totalRewards"], "1.50");
  EXPECT_EQ((*report)["referral"]["totalRewardsWei"], "1500000000000000000");
  // The full access token must never reach output; only the masked form appears.
  EXPECT_EQ(outcome.out.find("abcdefghijklmnop"), std::string::npos);
  // No escape character may appear, so colour codes are kept out of the JSON form.
  EXPECT_EQ(outcome.out.find('\x1b'), std::string::npos);
  // Under --json the network note moves to standard error so standard output stays parseable.
  EXPECT_EQ(outcome.err, kMainnetLine) << "notes go to standard error";
}

TEST_F(AccountCommands, StatusWithMissingFields) {
  // One expected block per configuration; commands says whether the command list should follow the
  // sections.
  struct Case {
    std::string name;
    std::string members;
    std::string want_sections;
    bool commands;
  };
  // The tokens of 8 and 9 characters pin the masking cut-over: 8 or fewer, or none at all, print
  // ***, while 9 prints the first four, three dots and the last four (1234...6789). The fourth
  // case shows a subdomain alone is enough for Created, the Target Port line is dropped without a
  // port, and heartbeat still reports port 4222. The fifth shows heartbeat needs a tunnel and a
  // node needs a non-empty identifier.
  const Case cases[] = {
      {"a token of 8 characters", R"("deviceId": "d-1", "accessToken": "12345678")",
       "Device: Registered\n   ID: d-1\n   Token: ***\n"
       "User: Not registered\nNode: Not registered (optional)\nTunnel: Not configured\n"
       "Heartbeat: Not configured\n",
       true},
      {"a token of 9 characters", R"("deviceId": "d-1", "accessToken": "123456789")",
       "Device: Registered\n   ID: d-1\n   Token: 1234...6789\n"
       "User: Not registered\nNode: Not registered (optional)\nTunnel: Not configured\n"
       "Heartbeat: Not configured\n",
       true},
      {"no token at all", R"("deviceId": "d-1")",
       "Device: Registered\n   ID: d-1\n   Token: ***\n"
       "User: Not registered\nNode: Not registered (optional)\nTunnel: Not configured\n"
       "Heartbeat: Not configured\n",
       true},
      {"a user without a wallet, a subdomain without a port, heartbeat on",
       R"("user": {"name": "Ada", "email": "", "userType": "PROVIDER", "address": "",)"
       R"("walletAddress": ""}, "tunnelSubdomain": "box-1", "heartbeatEnabled": true)",
       "Device: Not registered\nUser: Not registered\nNode: Not registered (optional)\n"
       "Tunnel: Created\n   Subdomain: box-1\n"
       "Heartbeat: Configured (port 4222)\n   Service runs during registration\n",
       false},
      {"heartbeat on without a tunnel, a node without an identifier",
       R"("node": {"nodeId": "", "tier": "BASIC", "providerType": "", "nodeAddress": ""},)"
       R"("heartbeatEnabled": true)",
       "Device: Not registered\nUser: Not registered\nNode: Not registered (optional)\n"
       "Tunnel: Not configured\nHeartbeat: Not configured\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewrites the whole file, so each case starts from only its own members.
    Configure(c.members);
    Outcome outcome = machine_.Run({"device", "status"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // Sections are followed by one rule, then the optional command list, then a closing rule.
    EXPECT_EQ(outcome.out, "Tarnix Registration Status\n" + kRule + c.want_sections + kRule +
                               (c.commands ? kCommandList : "") + kRule);
  }
  // None of the profiles has a non-empty user wallet, so none may trigger the stats request.
  EXPECT_TRUE(api_.Requests().empty()) << "no referral section without a wallet";
}

TEST_F(AccountCommands, StatusWithAnUnreachableReferralServiceWarns) {
  Configure(kFullyRegistered);
  // A 503 from the stats endpoint stands for a referral service that is down while the rest of the
  // report is local.
  api_.Respond("GET", "/api/referral/stats/" + kWallet, FakeResponse{.status = 503});
  Outcome outcome = machine_.Run({"device", "status"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // In text mode the failure is a single indented line inside the referral block and the command
  // still exits 0.
  EXPECT_THAT(outcome.out, HasSubstr("Referral Status:\n" + kMainnetLine +
                                     "   Could not fetch referral stats: API error\n" + kRule));

  // As JSON: the whole object, then a failure, so a script cannot take it for a full report.
  Outcome json = machine_.Run({"device", "status", "--json"});
  // Unlike text mode, JSON mode signals the partial result through a non-zero exit status.
  EXPECT_EQ(json.status, 1);
  auto report = json::ParseOrdered(json.out);
  ASSERT_TRUE(report.has_value()) << json.out;
  EXPECT_EQ((*report)["device"]["id"], "device-box-1");
  // The referral section is replaced by an object holding only the error text, while the other
  // sections are still complete.
  EXPECT_EQ((*report)["referral"], json::OrderedJson({{"error", "API error"}}));
  // The same failure is also reported on standard error, after the network note.
  EXPECT_THAT(json.err,
              StartsWith(kMainnetLine + "Error: could not fetch referral stats: API error\n"));
}

TEST_F(AccountCommands, StatusWithAnUnreadableConfigurationFails) {
  // A number where a string is expected makes the file fail to load, which differs from a missing
  // file: the command stops with status 1 and prints nothing on standard output.
  Configure("\"deviceId\": 7");
  Outcome outcome = machine_.Run({"device", "status"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_THAT(outcome.err, StartsWith("Error: failed to load config: "));
}

// ---------------------------------------------------------------------------------------------
// device link and device refresh

TEST_F(AccountCommands, LinkOnAnUnregisteredMachine) {
  // Registration is checked before anything else, so a well-formed token is never sent from an
  // unregistered machine.
  Outcome outcome = machine_.Run({"device", "link", "--token", "secret-link-1"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "❌ Device not registered\n"
            "   Please run 'tarnix device register' first\n");
  // The friendly notice goes to standard output and a shorter error line to standard error,
  // together with status 1.
  EXPECT_THAT(outcome.err, StartsWith("Error: device not registered\n"));
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(AccountCommands, LinkWithAnEmptyToken) {
  // A nine-character token and a device identifier make the machine count as registered, so the
  // empty-token check is the one that fires.
  Configure(R"("deviceId": "d-1", "accessToken": "123456789")");
  // The --token= form passes an explicitly empty value, which is treated the same as no token.
  Outcome outcome = machine_.Run({"device", "link", "--token="});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "❌ Link token is required\n"
            "   Please provide a token using --token flag\n"
            "   Generate a token from the web dashboard at: https://dash.test/devices\n");
  // Standard error starts with its own short error line, separate from the help text on standard
  // output.
  EXPECT_THAT(outcome.err, StartsWith("Error: link token required\n"));
}

TEST_F(AccountCommands, RelinkAnsweredYesIsCancelled) {
  Configure(R"("deviceId": "d-1", "accessToken": "123456789", "walletAddress": "0xold")");
  // The prompt is answered with the full word, which is not taken as confirmation: the link is
  // cancelled with exit status 0.
  Outcome outcome = machine_.Run({"device", "link", "-t", "secret-link-1"}, "yes\n");
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "⚠️  Device is already linked to wallet: 0xold\n"
            "   This will re-link the device and update the link timestamp.\n"
            "   Continue? (y/N): Link operation cancelled\n");
  // Cancelling happens before any request, so the stored wallet and tokens stay as they were.
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(AccountCommands, LinkWithAnExpiredToken) {
  Configure(R"("deviceId": "d-1", "accessToken": "123456789")");
  // A 410 answer is mapped to the long expired-token explanation; the raw body is not shown.
  api_.Respond("POST", "/api/device/link", FakeResponse{.status = 410, .body = "Gone"});
  Outcome outcome = machine_.Run({"device", "link", "--token", "secret-link-1"});
  EXPECT_EQ(outcome.status, 1);
  // The same multi-line text appears after Error: on both streams, so it is kept in one place
  // here.
  const std::string error =
      "Link token is expired or invalid\n"
      "\n"
      "The link token has expired or is no longer valid.\n"
      "Please follow these steps:\n"
      "  1. Go to the web dashboard at https://dash.test/devices\n"
      "  2. Generate a new link token\n"
      "  3. Copy the new token\n"
      "  4. Run the link command again with the new token\n"
      "\n"
      "Note: Link tokens expire after 15 minutes for security.";
  EXPECT_EQ(outcome.out,
            "🔗 Linking device to your wallet...\n"
            "   Device ID: d-1\n\n" +
                kMainnetLine +
                "❌ Device linking failed\n"
                "   Error: " +
                error +
                "\n"
                "\n💡 Troubleshooting:\n"
                "   • Ensure the token is valid and not expired\n"
                "   • Generate a new token from the web dashboard\n"
                "   • Check that your device is properly registered\n");
  // Standard error repeats the explanation after its own Error: prefix.
  EXPECT_THAT(outcome.err, StartsWith("Error: " + error + "\n"));
  // The link token is a secret: no output line may echo it, in success or failure.
  EXPECT_EQ(outcome.out.find("secret-link-1"), std::string::npos);
  EXPECT_EQ(outcome.err.find("secret-link-1"), std::string::npos);
}

TEST_F(AccountCommands, RefreshOnAnUnregisteredMachine) {
  // Refresh checks registration before printing anything, so standard output stays empty and no
  // request is made.
  Outcome outcome = machine_.Run({"device", "refresh"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_THAT(outcome.err,
              StartsWith("Error: device not registered. Use 'tarnix device register' first\n"));
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(AccountCommands, RefreshLogsInAgainAndSavesTheTokens) {
  // Both stored tokens are set so the test can show they are replaced, not merged.
  Configure(R"("deviceId": "d-1", "accessToken": "old-access-1", "refreshToken": "old-refresh")");
  // Refresh is a full login: its answer nests both new tokens under tokens.
  api_.Respond("POST", "/api/auth/login",
               FakeResponse{.body = R"({"tokens":{"accessToken":"new-access-123",)"
                                    R"("refreshToken":"new-refresh"}})"});
  Outcome outcome = machine_.Run({"device", "refresh"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Refreshing device authentication...\n" + kMainnetLine +
                             "Access token refreshed successfully\n"
                             "✅ Device authentication refreshed successfully\n"
                             "New access token has been saved to config\n");
  EXPECT_EQ(Stored()["accessToken"], "new-access-123");
  EXPECT_EQ(Stored()["refreshToken"], "new-refresh");
  auto sent = api_.Requests("POST", "/api/auth/login");
  ASSERT_EQ(sent.size(), 1u);
  // The login identifies the machine by a device-identifier header instead of the old bearer
  // token, which is why refresh works without any stored token.
  EXPECT_EQ(sent[0].Header("X-Device-ID"), "d-1");
  // Sending no Authorization at all keeps an expired or broken access token from spoiling the
  // login.
  EXPECT_EQ(sent[0].Header("Authorization"), std::nullopt);
  // The body starts with the device identifier and then a name; only the start is pinned because
  // the name depends on the machine.
  EXPECT_THAT(sent[0].body, StartsWith(R"({"deviceId":"d-1","name":")"));
  // The new token is saved but never printed.
  EXPECT_EQ(outcome.out.find("new-access-123"), std::string::npos);
}

TEST_F(AccountCommands, RefreshRefusedByTheService) {
  Configure(R"("deviceId": "d-1", "accessToken": "old-access-1")");
  // The 401 body text is carried into the error message after the status code.
  api_.Respond("POST", "/api/auth/login", FakeResponse{.status = 401, .body = "unknown device"});
  Outcome outcome = machine_.Run({"device", "refresh"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "Refreshing device authentication...\n" + kMainnetLine);
  // The error keeps the whole chain: the refresh failed because the login failed with this status
  // and body.
  EXPECT_THAT(outcome.err,
              StartsWith("Error: failed to refresh token: login failed with status 401: unknown "
                         "device\n"));
  // A failed login leaves the stored access token unchanged rather than clearing it.
  EXPECT_EQ(Stored()["accessToken"], "old-access-1");
}

TEST_F(AccountCommands, LinkStoresTheWalletAndRenewsTheTokens) {
  Configure(R"("deviceId": "d-1", "accessToken": "old-access-1")");
  // The link answer supplies the device name, wallet and link time that the details block prints.
  api_.Respond("POST", "/api/device/link",
               FakeResponse{.body = R"({"device":{"deviceId":"d-1","name":"box",)"
                                    R"("walletAddress":"0xwallet","linkedAt":"2025-03-07"}})"});
  // After a successful link the program logs in again so the tokens carry the wallet; this second
  // answer is what ends up stored.
  api_.Respond("POST", "/api/auth/login",
               FakeResponse{.body = R"({"tokens":{"accessToken":"wallet-access-1",)"
                                    R"("refreshToken":"wallet-refresh-1"}})"});
  Outcome outcome = machine_.Run({"device", "link", "--token=secret-link-1"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The mainnet line appears twice because the link and the token refresh each look up the API
  // address separately.
  EXPECT_EQ(outcome.out,
            "🔗 Linking device to your wallet...\n"
            "   Device ID: d-1\n\n" +
                kMainnetLine + "\n🔄 Refreshing device tokens...\n" + kMainnetLine +
                "✅ Device tokens updated with wallet information\n"
                "\n✅ Device successfully linked to wallet!\n\n" +
                kRule +
                "📋 Link Details:\n"
                "   Device ID:      d-1\n"
                "   Device Name:    box\n"
                "   Wallet Address: 0xwallet\n"
                "   Linked At:      2025-03-07\n" +
                kRule +
                "\n"
                "🎉 Your device is now linked to your web dashboard\n"
                "   View your linked devices at: https://dash.test/devices\n");
  const json::Json stored = Stored();
  // The wallet from the link answer is stored at the top level of the configuration, not inside
  // the user object.
  EXPECT_EQ(stored["walletAddress"], "0xwallet");
  EXPECT_EQ(stored["accessToken"], "wallet-access-1");
  EXPECT_EQ(stored["refreshToken"], "wallet-refresh-1");
  auto linked = api_.Requests("POST", "/api/device/link");
  ASSERT_EQ(linked.size(), 1u);
  // The link request is authorised with the token held before the link; the renewed one only
  // arrives afterwards.
  EXPECT_EQ(linked[0].Header("Authorization"), "Bearer old-access-1");
  // The link token goes only in the request body, alongside the device identifier.
  EXPECT_EQ(linked[0].body, R"({"deviceId":"d-1","token":"secret-link-1"})");
  EXPECT_EQ(outcome.out.find("secret-link-1"), std::string::npos);
}

TEST_F(AccountCommands, LinkAndRefreshWithFieldsMissing) {
  struct Case {
    std::string name;
    std::string members;
    std::vector<std::string> args;
    int want_status;
    std::string want_out;
    std::string want_error;  // the start of standard error
    size_t want_requests;
  };
  // Shared by a case's expected output and expected standard error, which must carry identical
  // text.
  const std::string no_access_token =
      "device not registered - please run 'tarnix device register' first";
  // The two link cases show the order of checks: a missing device identifier gives the short
  // not-registered notice before the link header, while a missing access token gets past that
  // check and fails inside the link step with no request. Refresh needs only the device
  // identifier, so the last case makes one login request and succeeds.
  const Case cases[] = {
      {"link with a device identifier but no access token",
       R"("deviceId": "d-1", "refreshToken": "r1")",
       {"device", "link", "--token", "secret-link-1"},
       1,
       "🔗 Linking device to your wallet...\n"
       "   Device ID: d-1\n\n"
       "❌ Device linking failed\n"
       "   Error: " +
           no_access_token +
           "\n"
           "\n💡 Troubleshooting:\n"
           "   • Ensure the token is valid and not expired\n"
           "   • Generate a new token from the web dashboard\n"
           "   • Check that your device is properly registered\n",
       "Error: " + no_access_token + "\n",
       0},
      {"link with an access token but no device identifier",
       R"("accessToken": "abcdefghijklmnop")",
       {"device", "link", "--token", "secret-link-1"},
       1,
       "❌ Device not registered\n"
       "   Please run 'tarnix device register' first\n",
       "Error: device not registered\n",
       0},
      {"refresh with an access token but no device identifier",
       R"("accessToken": "abcdefghijklmnop")",
       {"device", "refresh"},
       1,
       "",
       "Error: device not registered. Use 'tarnix device register' first\n",
       0},
      {"refresh with a device identifier but no tokens: the login needs neither",
       R"("deviceId": "d-1")",
       {"device", "refresh"},
       0,
       "Refreshing device authentication...\n" + kMainnetLine +
           "Access token refreshed successfully\n"
           "✅ Device authentication refreshed successfully\n"
           "New access token has been saved to config\n",
       "",
       1},
  };
  // Registered once before the loop: the fake keeps answering with it, and only the last case
  // reaches it.
  api_.Respond("POST", "/api/auth/login",
               FakeResponse{.body = R"({"tokens":{"accessToken":"new-access-123",)"
                                    R"("refreshToken":"new-refresh"}})"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.members);
    // Counting from the number already recorded isolates each case's requests, since the fake
    // keeps history across the loop.
    const size_t before = api_.Requests().size();
    Outcome outcome = machine_.Run(c.args);
    EXPECT_EQ(outcome.status, c.want_status) << outcome.err;
    EXPECT_EQ(outcome.out, c.want_out);
    EXPECT_THAT(outcome.err, StartsWith(c.want_error));
    // For example, the last case must raise the count by exactly 1, every other case by 0.
    EXPECT_EQ(api_.Requests().size(), before + c.want_requests);
    EXPECT_EQ(outcome.out.find("secret-link-1"), std::string::npos);
    EXPECT_EQ(outcome.err.find("secret-link-1"), std::string::npos);
  }
  // After the loop the file holds the last case's result, so this confirms the successful refresh
  // wrote the new token.
  EXPECT_EQ(Stored()["accessToken"], "new-access-123");
}

// ---------------------------------------------------------------------------------------------
// referral commands

TEST_F(AccountCommands, ReferralCommandsOnAnUnregisteredMachine) {
  // Every referral command prints the same notice when no user wallet is known.
  const std::string notice =
      "❌ User not registered\n"
      "   Please register your device first using 'tarnix device register'\n";
  // The seven-character code shows the registration check comes before the format check: it gets
  // the notice, not the length error.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"referral", "generate"},
                                               {"referral", "status"},
                                               {"referral", "apply", "AB12CD34"},
                                               {"referral", "apply", "short"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome outcome = machine_.Run(args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, notice);
    EXPECT_EQ(outcome.err, "");
  }
  // The JSON form of the same state is a one-field object rather than an error.
  Outcome json = machine_.Run({"referral", "status", "--json"});
  EXPECT_EQ(json.out, "{\n  \"userRegistered\": false\n}\n");
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(AccountCommands, ReferralCommandsWithFieldsMissing) {
  const std::string notice =
      "❌ User not registered\n"
      "   Please register your device first using 'tarnix device register'\n";
  // A profile without a wallet, or a wallet only at the top level (where a link puts it): the
  // user is not registered either way.
  for (const std::string& members :
       {std::string(R"("deviceId": "d-1", "accessToken": "abcdefghijklmnop",)"
                    R"("user": {"name": "Ada", "email": "", "userType": "PROVIDER",)"
                    R"("address": "", "walletAddress": ""})"),
        std::string(R"("deviceId": "d-1", "walletAddress": "0xlinked")")}) {
    // Each members string rewrites the file before its three commands run.
    Configure(members);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"referral", "generate"},
                                                 {"referral", "status"},
                                                 {"referral", "apply", "AB12CD34"}}) {
      SCOPED_TRACE(members + " " + ::testing::PrintToString(args));
      Outcome outcome = machine_.Run(args);
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_EQ(outcome.out, notice);
      EXPECT_EQ(outcome.err, "");
    }
  }
  // None of the six runs may reach the network, because none has a non-empty user wallet.
  EXPECT_TRUE(api_.Requests().empty());

  // A wallet but no access token: the requests go without Authorization.
  Configure(R"("user": {"name": "", "email": "", "userType": "PROVIDER", "address": "",)"
            R"("walletAddress": ")" +
            kWallet + R"("})");
  // A false syncedToBlockchain selects the pending-verification branch of the output.
  api_.Respond("POST", "/api/referral/apply-code",
               FakeResponse{.body = R"({"success":true,"syncedToBlockchain":false})"});
  Outcome outcome = machine_.Run({"referral", "apply", "AB12CD34"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "🔗 Applying referral code...\n" + kMainnetLine +
                             "\n✅ Referral Code Applied Successfully!\n\n" + kRule +
                             "   Code:               AB12CD34\n"
                             "   Status:             ⏳ PENDING VERIFICATION\n" +
                             kRule +
                             "\n"
                             "⚠️  Referral stored - verification pending\n"
                             "   Your referral will be verified and rewards distributed soon.\n"
                             "\n"
                             "💡 Check your status anytime with: tarnix device status\n"
                             "\n");
  auto sent = api_.Requests("POST", "/api/referral/apply-code");
  ASSERT_EQ(sent.size(), 1u);
  // With no stored access token the header is left out entirely rather than sent empty.
  EXPECT_EQ(sent[0].Header("Authorization"), std::nullopt);
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
}

TEST_F(AccountCommands, ReferralStatusPrintsTheTable) {
  Configure(kFullyRegistered);
  AnswerStats(kStats);
  Outcome outcome = machine_.Run({"referral", "status"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  std::string table_rule;
  // The table rule is 90 of these characters, built in a loop rather than written out.
  for (int i = 0; i < 90; ++i) table_rule += "─";
  // Addresses longer than the column keep the first six characters and the last four around three
  // dots; counting is by character, not byte, as the second row shows. A six-character address
  // stays whole. A null or zero reward both print -. The date column uses the timestamp's own
  // offset rather than converting to UTC, where 23:30 at minus five hours would move to the next
  // day. A date that does not parse still produces a row.
  EXPECT_EQ(outcome.out,
            "📊 Fetching referral statistics...\n" + kMainnetLine + "\n✅ Referral Statistics\n\n" +
                kRule +
                "   Referral Code:      AB12CD34\n"
                "   Total Referrals:    3\n"
                "   └─ Pending:         1\n"
                "   └─ Verified:        1\n"
                "   └─ Rewarded:        1\n"
                "   Total Rewards:      1.50 ZELS\n" +
                kRule +
                "\n"
                "📋 Referral Details:\n\n"
                "Referee Address                            Status       Reward          Date\n" +
                table_rule +
                "\n"
                // Columns by display width: the wide characters take two columns each.
                "0xaaaa...bbbb                              REWARDED     1.50 ZELS       "
                "2025-03-07\n"
                "0x日本語5...cdef                           PENDING      -               "
                "2025-03-08\n"
                "0xcccc                                     PRÜFUNG      -               "
                "0001-01-01\n"
                "\n"
                "💡 Commands:\n"
                "   • Generate new code:  tarnix referral generate\n"
                "   • Check device status: tarnix device status\n"
                "\n");
  EXPECT_EQ(outcome.err, "");
}

TEST_F(AccountCommands, ReferralStatusAsJson) {
  Configure(kFullyRegistered);
  AnswerStats(kStats);
  // Like device status, --json sends the progress lines to standard error and keeps standard
  // output as JSON.
  Outcome outcome = machine_.Run({"referral", "status", "--json"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  auto document = json::ParseOrdered(outcome.out);
  ASSERT_TRUE(document.has_value()) << outcome.out;
  EXPECT_EQ((*document)["referralCode"], "AB12CD34");
  EXPECT_EQ((*document)["totalRewards"], "1.50");
  EXPECT_EQ((*document)["totalRewardsWei"], "1500000000000000000");
  // All three referrals appear, including the one with an unknown status and an unparseable date.
  ASSERT_EQ((*document)["referrals"].size(), 3u);
  EXPECT_EQ((*document)["referrals"][0]["reward"], "1.50");
  EXPECT_EQ((*document)["referrals"][0]["rewardWei"], "1500000000000000000");
  EXPECT_EQ((*document)["referrals"][1]["refereeAddress"], "0x日本語567890abcdef");
  // A null reward stays null in both the formatted and the raw field instead of becoming a dash or
  // zero.
  EXPECT_TRUE((*document)["referrals"][1]["reward"].is_null());
  EXPECT_TRUE((*document)["referrals"][1]["rewardWei"].is_null());
  // Only the date part of the timestamp is kept, in its own offset, as in the table.
  EXPECT_EQ((*document)["referrals"][1]["date"], "2025-03-08");
  // A date that does not parse becomes null here, while the table prints a row for it.
  EXPECT_TRUE((*document)["referrals"][2]["date"].is_null()) << "the service sent \"?\"";
  // Progress and network notes go to standard error in JSON mode.
  EXPECT_EQ(outcome.err, "📊 Fetching referral statistics...\n" + kMainnetLine);
}

TEST_F(AccountCommands, ReferralGenerateStoresTheCode) {
  Configure(kFullyRegistered);
  // The generated code comes from the answer body, not from the local configuration.
  api_.Respond("POST", "/api/referral/generate-code",
               FakeResponse{.body = R"({"success":true,"code":"ZX98YW76"})"});
  Outcome outcome = machine_.Run({"referral", "generate"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "🎁 Generating referral code...\n" + kMainnetLine +
                             "\n✅ Referral Code Generated Successfully!\n\n" + kRule +
                             "   Your Referral Code: ZX98YW76\n" + kRule +
                             "\n"
                             "📋 Share this code with friends to earn rewards!\n"
                             "   Friends can apply it during registration with:\n"
                             "   tarnix device register --referral-code ZX98YW76\n"
                             "\n"
                             "💡 Commands:\n"
                             "   • View stats:    tarnix referral status\n"
                             "\n");
  // The new code is stored in the configuration file, besides being printed.
  EXPECT_EQ(Stored()["referralCode"], "ZX98YW76");
}

TEST_F(AccountCommands, ReferralWalletRecoveryAsksForARetry) {
  Configure(kFullyRegistered);
  // A 403 whose message asks for a registered wallet triggers the recovery path instead of a plain
  // failure.
  api_.Respond("POST", "/api/referral/apply-code",
               FakeResponse{.status = 403,
                            .body = R"({"success":false,"message":"Please register your wallet )"
                                    R"(before applying codes"})"});
  // The wallet registration answer supplies a new access token at the top level of its body.
  api_.Respond("POST", "/api/auth/register-wallet",
               FakeResponse{.body = R"({"success":true,"accessToken":"fresh-token-123"})"});
  // The code is given in lower case to show it is upper-cased before sending.
  Outcome outcome = machine_.Run({"referral", "apply", "ab12cd34"});
  EXPECT_EQ(outcome.status, 1);
  // The wallet registration is a request of its own: it asks for the address again.
  EXPECT_EQ(outcome.out, "🔗 Applying referral code...\n" + kMainnetLine +
                             "⚠️  Wallet not registered with API. Registering now...\n" +
                             kMainnetLine + "✅ Wallet registered! Please try the command again.\n");
  EXPECT_THAT(outcome.err,
              StartsWith("Error: wallet registered successfully - please retry your command\n"));
  // The apply request is sent once; after registering the wallet the program asks the user to
  // retry instead of retrying itself.
  EXPECT_EQ(api_.Requests("POST", "/api/referral/apply-code").size(), 1u);
  // The request body holds the upper-cased code and the user's wallet as referee address.
  EXPECT_EQ(api_.Requests("POST", "/api/referral/apply-code")[0].body,
            R"({"code":"AB12CD34","refereeAddress":")" + kWallet + "\"}");
  // The token from the wallet registration replaces the stored one, so the retried command uses
  // it.
  EXPECT_EQ(Stored()["accessToken"], "fresh-token-123");
}

TEST_F(AccountCommands, ReferralApplyWithAPaidReward) {
  Configure(kFullyRegistered);
  // A full-length hash of 66 characters, so the shortened form below can be checked.
  const std::string hash = "0x" + std::string(64, 'a');
  api_.Respond("POST", "/api/referral/apply-code",
               FakeResponse{.body = R"({"success":true,"syncedToBlockchain":true,)"
                                    R"("verification":{"transactionHash":")" +
                                    hash +
                                    R"(","blockNumber":9,"tier":1,)"
                                    R"("rewardAmount":"10000000000000000"}})"});
  Outcome outcome = machine_.Run({"referral", "apply", "AB12CD34"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The reward 10000000000000000 divided by 10^18 gives 0.01. The transaction is cut to its first
  // 20 characters plus three dots, while the link below keeps the full hash. The mainnet line
  // before the link shows that building the explorer address looks up the network too.
  EXPECT_EQ(outcome.out, "🔗 Applying referral code...\n" + kMainnetLine +
                             "\n✅ Referral Code Applied Successfully!\n\n" + kRule +
                             "   Code:               AB12CD34\n"
                             "   Status:             ✅ VERIFIED & REWARDED\n"
                             "   Reward Tier:        Tier 1\n"
                             "   Reward Distributed: 0.01 ZELS\n"
                             "   Transaction:        0xaaaaaaaaaaaaaaaaaa...\n" +
                             kRule +
                             "\n"
                             "🎉 Reward distributed to your referrer instantly!\n" +
                             kMainnetLine +
                             "   View transaction: http://127.0.0.1:9/mainnet-explorer/tx/" + hash +
                             "\n"
                             "\n"
                             "💡 Check your status anytime with: tarnix device status\n"
                             "\n");
}

TEST_F(AccountCommands, ReferralApplyWithAWrongLengthSendsNothing) {
  Configure(kFullyRegistered);
  // Seven characters fail the length check locally: nothing on standard output, status 1 and no
  // request.
  Outcome outcome = machine_.Run({"referral", "apply", "ab12cd3"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_THAT(outcome.err,
              StartsWith("Error: invalid referral code format: must be 8 characters\n"));
  // The format check runs before any request, so an invalid code never reaches the service.
  EXPECT_TRUE(api_.Requests().empty());
}

}  // namespace
}  // namespace tarnix::e2e
