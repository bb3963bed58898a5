// The registration requests against the fake Device API: what is sent, stored and printed for
// each kind of answer.
#include "registration/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "common/json.h"
#include "config/settings.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/temp_home.h"

namespace tarnix::registration {
namespace {

using testing::FakeDeviceApi;
using testing::FakeResponse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The link token for the linking rows; the request body must carry it, but printed output and
// error messages must not, and errors show "***" where the service's text quoted it.
constexpr const char* kLinkToken = "link-secret-0042";

// The answer geo_ gives to every location lookup; its country becomes the request's "country", and
// city then region become "location", here "Drammen, Viken".
const std::string kLocationAnswer =
    R"({"status":"success","country":"Norway","countryCode":"NO","region":"Viken",)"
    R"("city":"Drammen","query":"203.0.113.7","isp":"Example Net"})";

// The node loop as the flows see it: records what was asked and answers as told.
struct FakeNodeLoop {
  // Returned by each heartbeat start; the registration flow prints a failure here as a warning and
  // still succeeds, as the "port busy" row shows.
  Status start_result = Ok();
  // Returned by each renewal; rows that test a failed renewal replace it with an error before the
  // flow runs.
  Result<deviceapi::LoginTokens> refresh_result =
      deviceapi::LoginTokens{.access_token = "acc-renewed", .refresh_token = "ref-renewed"};
  // Counts heartbeat starts, so a row can check there is one start when the answer holds a tunnel
  // and none otherwise.
  int starts = 0;
  // One entry per renewal holding the announce flag it was called with; the linking rows expect
  // exactly {false}.
  std::vector<bool> refresh_announces;
  // The device_id of the record passed to each renewal, which shows whether the flow renewed for
  // the service's identifier or for the locally generated one.
  std::vector<std::string> refreshed_devices;

  // The lambdas capture this, so the FakeNodeLoop must outlive every use of the returned NodeLoop.
  NodeLoop Loop() {
    return NodeLoop{
        .start_heartbeat =
            [this](config::Config&) {
              ++starts;
              return start_result;
            },
        .refresh_access_token =
            [this](const config::Config& config, bool announce) {
              refresh_announces.push_back(announce);
              refreshed_devices.push_back(config.device_id);
              return refresh_result;
            },
    };
  }
};

class RegistrationTest : public ::testing::Test {
 protected:
  // The environment is set before LoadConfig runs, so config_ names the fakes: api_ as the Device
  // API and geo_ for both geolocation addresses, which answers GET /json/ with kLocationAnswer.
  RegistrationTest() {
    home_.env().Set("NODE_ENV", "local");
    home_.env().Set("DEVICE_API_URL", api_.url());
    home_.env().Set(std::string(config::OverrideVariable(config::Address::kGeolocationPrimary)),
                    geo_.url());
    home_.env().Set(std::string(config::OverrideVariable(config::Address::kGeolocationSecondary)),
                    geo_.url());
    geo_.Respond("GET", "/json/", FakeResponse{.body = kLocationAnswer});
    // A failed load is recorded as a test failure here; the next line then reads the result
    // regardless.
    auto loaded = config::LoadConfig(console_);
    EXPECT_TRUE(loaded.has_value());
    config_ = *loaded;
  }

  // The record as the file holds it now; nullopt when nothing was saved.
  std::optional<config::Config> Stored() const {
    // A missing file gives nullopt, so "nothing saved" differs from a saved empty record; a file
    // that does not decode fails the test and yields an empty Config.
    if (!std::filesystem::exists(home_.ConfigPath())) return std::nullopt;
    auto decoded = config::DecodeConfig(testing::ReadText(home_.ConfigPath()));
    EXPECT_TRUE(decoded.has_value());
    return decoded.value_or(config::Config{});
  }

  testing::TempHome home_;
  FakeDeviceApi api_;
  FakeDeviceApi geo_;
  // Console output lands here, so tests compare the printed text exactly.
  std::ostringstream out_, err_;
  std::istringstream in_;
  console::Console console_{out_, err_, in_, false};
  // The loaded record; the per-case tests copy it so every case starts from the same fields.
  config::Config config_;
  // The node loop for the single-run tests; table rows build their own from the row's
  // start_result.
  FakeNodeLoop node_;
};

// ---------------------------------------------------------------------------------------------
// Device registration

const std::string kDetected = "Detecting device location...\nLocation detected: Norway\n";

// The register answer without its closing brace: rows append "}" to end it, or kTunnel to add a
// tunnel object and close both.
const std::string kRegistered =
    R"({"message":"ok","device":{"deviceId":"srv-device-1","name":"box"},)"
    R"("tokens":{"accessToken":"acc-1","refreshToken":"ref-1","expiresIn":"1h"})";

// Closes the tunnel object and the outer answer; its status "active" matters, since a tunnel whose
// status is "" counts as none.
const std::string kTunnel =
    R"(,"tunnel":{"tunnelId":"tun-1","subdomain":"box-1","publicUrl":"https://box-1.example",)"
    R"("targetPort":4222,"protocols":["websocket","https"],"status":"active"}})";

// The text printed for kTunnel, ending with the heartbeat line; the protocol list prints as
// "[websocket https]", without commas or quotes.
const std::string kTunnelLines =
    "Tunnel created successfully!\n"
    "   Status: active\n"
    "   Tunnel ID: tun-1\n"
    "   Subdomain: box-1\n"
    "   Public URL: https://box-1.example\n"
    "   Target Port: 4222\n"
    "   Protocols: [websocket https]\n"
    "\nStarting heartbeat monitoring service...\n";

// One row: the register answer, the flow's inputs and node loop behaviour, and what must be
// printed, stored and called.
struct RegistrationCase {
  std::string name;
  FakeResponse answer;
  std::string link_token;
  Status start_result = Ok();
  // True makes the node loop's renewal return an error instead of the renewed tokens.
  bool refresh_fails = false;
  std::string want_error;  // empty: success
  std::string want_out;    // after the location lines; "{api}" stands for the fake's address
  bool want_tunnel = false;
  // Heartbeat starts expected: 1 for rows whose answer holds an active tunnel, 0 for the rest.
  int want_starts = 0;
  // Whether a renewal is expected; the rows set it exactly when a link token is passed and
  // registration succeeds.
  bool want_refresh = false;
};

std::vector<RegistrationCase> RegistrationCases() {
  // In the short-token row, masking replaces the token only inside the service's body: "bad
  // status" becomes "bad ***", while the flow's own "registration failed with status" keeps its
  // word.
  return {
      {.name = "200 without a tunnel keeps the service's identifier and tokens",
       .answer = {.status = 200, .body = kRegistered + "}"}},
      {.name = "201 is handled like 200", .answer = {.status = 201, .body = kRegistered + "}"}},
      {.name = "a tunnel without a status is no tunnel",
       .answer = {.status = 200,
                  .body = kRegistered + R"(,"tunnel":{"tunnelId":"tun-1","status":""}})"}},
      {.name = "a tunnel created with the device starts the heartbeat",
       .answer = {.status = 200, .body = kRegistered + kTunnel},
       .want_out = kTunnelLines + "Heartbeat service started successfully\n"
                                  "   Monitoring interval: 2 minutes\n"
                                  "   Data sent to: {api}\n",
       .want_tunnel = true,
       .want_starts = 1},
      {.name = "a heartbeat that does not start is a warning",
       .answer = {.status = 200, .body = kRegistered + kTunnel},
       .start_result = Fail("port busy"),
       .want_out = kTunnelLines +
                   "Warning: Failed to start heartbeat service: port busy\n"
                   "   You can start it manually later with: tarnix device heartbeat start\n",
       .want_tunnel = true,
       .want_starts = 1},
      {.name = "a link token renews the tokens after saving",
       .answer = {.status = 200, .body = kRegistered + "}"},
       .link_token = kLinkToken,
       .want_out = "\n🔄 Refreshing device tokens after linking...\n"
                   "✅ Device tokens updated with wallet information\n",
       .want_refresh = true},
      {.name = "a failed renewal after linking is a warning",
       .answer = {.status = 200, .body = kRegistered + "}"},
       .link_token = kLinkToken,
       .refresh_fails = true,
       .want_out = "\n🔄 Refreshing device tokens after linking...\n"
                   "⚠️  Warning: Failed to refresh tokens: login failed with status 500: down\n"
                   "   Device is linked, but tokens may not include wallet information\n"
                   "   You can refresh manually with: tarnix device refresh\n",
       .want_refresh = true},
      {.name = "another status fails and stores nothing",
       .answer = {.status = 500, .body = "internal trouble"},
       .want_error = "registration failed with status 500: internal trouble"},
      {.name = "200 is the only 2xx besides 201",
       .answer = {.status = 202, .body = kRegistered + "}"},
       .want_error = "registration failed with status 202: " + kRegistered + "}"},
      {.name = "a refusal quoting the link token does not show it",
       .answer = {.status = 400, .body = std::string("token ") + kLinkToken + " is used"},
       .link_token = kLinkToken,
       .want_error = "registration failed with status 400: token *** is used"},
      {.name = "a short token is hidden in the service's words only, never in ours",
       .answer = {.status = 400, .body = "bad status"},
       .link_token = "status",
       .want_error = "registration failed with status 400: bad ***"},
      {.name = "an answer that does not decode",
       .answer = {.status = 200, .body = "{\"device\": []}"},
       .want_error = "failed to parse response: \"device\": expected an object, got array"},
  };
}

TEST_F(RegistrationTest, DeviceRegistrationStoresAndPrintsWhatTheAnswerHolds) {
  for (const RegistrationCase& c : RegistrationCases()) {
    SCOPED_TRACE(c.name);
    // A fresh home per row, so a file saved by an earlier row cannot break a later row's check
    // that nothing was stored.
    testing::TempHome home;  // a fresh file per case
    home.env().Set("NODE_ENV", "local");
    FakeDeviceApi api;
    home.env().Set("DEVICE_API_URL", api.url());
    api.Respond("POST", "/api/auth/register", c.answer);
    std::ostringstream out;
    console::Console console(out, err_, in_, false);
    // start_result comes from the row, and refresh_result keeps its renewed tokens unless the row
    // asks for a failed renewal.
    FakeNodeLoop node{.start_result = c.start_result};
    if (c.refresh_fails) {
      node.refresh_result = std::unexpected(Error("login failed with status 500: down"));
    }
    // A copy of the fixture's record, so changes made in one row never reach the next.
    config::Config config = config_;

    Status status = PerformDeviceRegistration(config, "box", c.link_token, console, node.Loop());

    // What was sent.
    auto sent = api.Requests("POST", "/api/auth/register");
    // Exactly one register request per row, failures included.
    ASSERT_EQ(sent.size(), 1u);
    auto body = json::Parse(sent[0].body);
    ASSERT_TRUE(body.has_value());
    // The request carries a locally generated identifier starting with "device-", while the record
    // later stores the service's "srv-device-1".
    EXPECT_THAT((*body)["deviceId"].get<std::string>(), StartsWith("device-"));
    EXPECT_EQ((*body)["name"], "box");
    EXPECT_EQ((*body)["country"], "Norway");
    EXPECT_EQ((*body)["location"], "Drammen, Viken");
    // linkToken is in the body only when a non-empty token was passed.
    EXPECT_EQ(body->contains("linkToken"), !c.link_token.empty());
    if (!c.link_token.empty()) {
      EXPECT_EQ((*body)["linkToken"], c.link_token);
    }

    std::string want_out = c.want_out;
    // Replaces the first "{api}", 5 characters, with this row's fake address, because the
    // heartbeat line names a URL that is unknown when the table is built.
    if (auto at = want_out.find("{api}"); at != std::string::npos) {
      want_out.replace(at, 5, api.url());
    }
    EXPECT_EQ(node.starts, c.want_starts);
    EXPECT_EQ(!node.refresh_announces.empty(), c.want_refresh);
    const std::filesystem::path file = home.ConfigPath();
    // Failure rows: only the location lines are printed, no file exists, and the caller's record
    // keeps an empty device_id.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), c.want_error);
      EXPECT_EQ(out.str(), kDetected);
      EXPECT_FALSE(std::filesystem::exists(file)) << "nothing is stored after a failure";
      EXPECT_EQ(config.device_id, "");
      continue;
    }
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(out.str(), kDetected + want_out);
    if (c.want_refresh) {
      // The renewal is the node loop's, silent, for the identifier the service gave.
      EXPECT_EQ(node.refresh_announces, std::vector<bool>{false});
      EXPECT_EQ(node.refreshed_devices, std::vector<std::string>{"srv-device-1"});
    }

    auto stored = config::DecodeConfig(testing::ReadText(file));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->device_id, "srv-device-1");
    EXPECT_EQ(stored->access_token, "acc-1");
    EXPECT_EQ(stored->refresh_token, "ref-1");
    // The file keeps acc-1 and ref-1 even after a renewal, because the fake renewal saves nothing;
    // in memory, the link row gets "acc-renewed" while the failed-renewal row keeps "acc-1".
    const bool renewed = c.want_refresh && !c.refresh_fails;
    EXPECT_EQ(config.access_token, renewed ? "acc-renewed" : "acc-1");
    EXPECT_EQ(config.refresh_token, renewed ? "ref-renewed" : "ref-1");
    if (c.want_tunnel) {
      EXPECT_EQ(stored->tunnel_id, "tun-1");
      EXPECT_EQ(stored->tunnel_subdomain, "box-1");
      EXPECT_EQ(stored->tunnel_public_url, "https://box-1.example");
      EXPECT_EQ(stored->tunnel_port, 4222);
      EXPECT_TRUE(stored->heartbeat_enabled);
    } else {
      EXPECT_EQ(stored->tunnel_id, "");
      EXPECT_EQ(stored->tunnel_subdomain, "");
      EXPECT_EQ(stored->tunnel_port, 0);
      EXPECT_FALSE(stored->heartbeat_enabled);
    }
    // Checked only on success rows, since failure rows continue before this point.
    EXPECT_EQ(out.str().find(kLinkToken), std::string::npos) << "the link token is never shown";
  }
}

TEST_F(RegistrationTest, LocationFallbackSendsAnEmptyCityAndRegion) {
  // Both geolocation addresses now point at api_, which has no /json/ route and answers 404, so
  // the flow falls back to a fixed country and joins an empty city and region as ", ".
  home_.env().Set(std::string(config::OverrideVariable(config::Address::kGeolocationPrimary)),
                  api_.url());  // answers 404 "404 page not found": no location
  home_.env().Set(std::string(config::OverrideVariable(config::Address::kGeolocationSecondary)),
                  api_.url());
  api_.Respond("POST", "/api/auth/register", FakeResponse{.body = kRegistered + "}"});
  ASSERT_TRUE(PerformDeviceRegistration(config_, "box", "", console_, node_.Loop()));
  auto sent = api_.Requests("POST", "/api/auth/register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].body, HasSubstr(R"("country":"Somewhere on Planet Earth","location":", ")"));
  EXPECT_THAT(out_.str(), StartsWith("Detecting device location...\n"
                                     "Location detected: Somewhere on Planet Earth\n"));
}

// ---------------------------------------------------------------------------------------------
// Login after linking

TEST_F(RegistrationTest, RefreshAfterLinkingKeepsTheNewTokensInTheRecord) {
  config_.device_id = "dev-1";
  config_.access_token = "old";
  config_.refresh_token = "old-refresh";
  // An empty refresh token from the renewal must replace "old-refresh", not be skipped.
  node_.refresh_result = deviceapi::LoginTokens{.access_token = "new", .refresh_token = ""};
  ASSERT_TRUE(RefreshTokensAfterLinking(config_, node_.Loop()));
  EXPECT_EQ(config_.access_token, "new");
  EXPECT_EQ(config_.refresh_token, "") << "taken as received, even when empty";
  EXPECT_EQ(out_.str(), "");

  // The second call fails; the record keeps the tokens from the first call, and the error comes
  // back unchanged.
  node_.refresh_result = std::unexpected(Error("failed to save updated tokens: disk full"));
  Status failed = RefreshTokensAfterLinking(config_, node_.Loop());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to save updated tokens: disk full");
  EXPECT_EQ(config_.access_token, "new") << "a failure leaves the record alone";
}

// ---------------------------------------------------------------------------------------------
// Wallet registration

TEST_F(RegistrationTest, WalletRegistrationStoresTheNewTokenOnlyOnSuccess) {
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string want_error;  // empty: success
  };
  // Only 200 with success true counts: success false gives a fixed message, and 201 and any other
  // status give "API error: " plus the body's message, which is empty when the body is not JSON.
  const Case cases[] = {
      {"200 with success",
       {.status = 200, .body = R"({"success":true,"accessToken":"wallet-token"})"},
       ""},
      {"200 with success false",
       {.status = 200, .body = R"({"success":false})"},
       "wallet registration failed"},
      {"201 is an API error",
       {.status = 201, .body = R"({"message":"created elsewhere"})"},
       "API error: created elsewhere"},
      {"403 with a message",
       {.status = 403, .body = R"({"message":"not allowed"})"},
       "API error: not allowed"},
      {"500 without JSON", {.status = 500, .body = "oops"}, "API error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    home.env().Set("NODE_ENV", "local");
    FakeDeviceApi api;
    home.env().Set("DEVICE_API_URL", api.url());
    api.Respond("POST", "/api/auth/register-wallet", c.answer);
    config::Config config = config_;
    // The token the request must carry as its bearer, and the value that must remain when
    // registration fails.
    config.access_token = "before";

    Status status = RegisterWalletWithApi("0xwallet", config, console_);

    auto sent = api.Requests("POST", "/api/auth/register-wallet");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"walletAddress":"0xwallet"})");
    EXPECT_EQ(sent[0].Header("Authorization"), "Bearer before");
    if (c.want_error.empty()) {
      ASSERT_TRUE(status.has_value()) << status.error().message();
      EXPECT_EQ(config.access_token, "wallet-token");
      auto stored = config::DecodeConfig(testing::ReadText(home.ConfigPath()));
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->access_token, "wallet-token");
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), c.want_error);
      EXPECT_EQ(config.access_token, "before");
      EXPECT_FALSE(std::filesystem::exists(home.ConfigPath()));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// On-chain registration

const config::Network kMainnet{.name = "Lisk Mainnet", .chain_id = 1135};

TEST_F(RegistrationTest, OnChainRegistrationSendsTheNetworkNameAndTheNumbers) {
  config_.device_id = "dev-1";
  config_.access_token = "tok-123456789";
  // The user answer is 201 while the node answer uses the default status; both count as success
  // here, unlike device registration, which refuses 202.
  api_.Respond("POST", "/api/blockchain/register-user",
               FakeResponse{.status = 201, .body = R"({"success":true,"transactionId":"0xuser"})"});
  api_.Respond("POST", "/api/blockchain/register-node",
               FakeResponse{.body = R"({"success":true,"transactionId":"0xnode"})"});

  // The lookups turn names into numbers, PROVIDER 1, ENTERPRISE 2 and HYBRID 2, which appear as
  // userType, tier and providerType in the bodies below.
  auto user = RegisterUserOnBlockchain(kMainnet, "0xabc", "hash-1", UserTypeNumber("PROVIDER"),
                                       config_, console_);
  ASSERT_TRUE(user.has_value()) << user.error().message();
  EXPECT_EQ(user->transaction_id, "0xuser");
  auto node =
      RegisterNodeOnBlockchain(kMainnet, "0xnode-address", "meta-1", NodeTierNumber("ENTERPRISE"),
                               ProviderTypeNumber("HYBRID"), config_, console_);
  ASSERT_TRUE(node.has_value()) << node.error().message();
  EXPECT_EQ(node->transaction_id, "0xnode");

  auto sent_user = api_.Requests("POST", "/api/blockchain/register-user");
  ASSERT_EQ(sent_user.size(), 1u);
  EXPECT_EQ(sent_user[0].body,
            R"({"deviceId":"dev-1","userAddress":"0xabc","profileHash":"hash-1","userType":1,)"
            R"("network":"Lisk Mainnet"})");
  EXPECT_EQ(sent_user[0].Header("Authorization"), "Bearer tok-123456789");
  EXPECT_EQ(sent_user[0].Header("User-Agent"), "Tarnix-CLI/1.0.0");
  auto sent_node = api_.Requests("POST", "/api/blockchain/register-node");
  ASSERT_EQ(sent_node.size(), 1u);
  EXPECT_EQ(sent_node[0].body,
            R"({"deviceId":"dev-1","nodeAddress":"0xnode-address","metadataHash":"meta-1",)"
            R"("tier":2,"providerType":2,"stakeAmount":"1000000000000000000",)"
            R"("network":"Lisk Mainnet"})");
  // Both successful on-chain calls print nothing.
  EXPECT_EQ(out_.str(), "");
}

TEST_F(RegistrationTest, OnChainRegistrationOutcomes) {
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string want_id;     // on success
    std::string want_error;  // empty: success
    std::string want_out;
  };
  // A 404 is not an error: it yields the placeholder identifier and prints two lines. success
  // false is an error carrying the message, and success without transactionId gives an empty
  // identifier.
  const Case cases[] = {
      {"404: the placeholder and two warnings",
       {.status = 404, .body = "404 page not found"},
       "dev-placeholder-tx-hash",
       "",
       "Device API blockchain endpoint not available (status 404)\n"
       "   This is expected during development. Blockchain registration will be implemented "
       "later.\n"},
      {"200 with success false",
       {.status = 200, .body = R"({"success":false,"message":"no gas"})"},
       "",
       "blockchain registration failed: no gas",
       ""},
      {"200 with an empty transaction", {.status = 200, .body = R"({"success":true})"}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceApi api;
    // Each row gets a fresh fake, and DEVICE_API_URL in the fixture's home is pointed at it.
    home_.env().Set("DEVICE_API_URL", api.url());
    api.Respond("POST", "/api/blockchain/register-user", c.answer);
    std::ostringstream out;
    console::Console console(out, err_, in_, false);
    auto result = RegisterUserOnBlockchain(kMainnet, "0xabc", "h", 1, config_, console);
    if (c.want_error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->transaction_id, c.want_id);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.want_error);
    }
    EXPECT_EQ(out.str(), c.want_out);
  }
}

TEST(RegistrationNumbers, NamesMapToTheirNumbersAndAnythingElseToZero) {
  struct Case {
    // A plain function pointer, so all three lookups share one table.
    int64_t (*lookup)(std::string_view);
    std::string name;
    int64_t want;
  };
  // Matching is exact: "provider" and "HYBRID " give 0, just like unknown names, an empty name and
  // the first name of each list.
  const Case cases[] = {
      {UserTypeNumber, "CONSUMER", 0},
      {UserTypeNumber, "PROVIDER", 1},
      {UserTypeNumber, "MARKETPLACE_ADMIN", 2},
      {UserTypeNumber, "PLATFORM_ADMIN", 3},
      {UserTypeNumber, "provider", 0},
      {UserTypeNumber, "", 0},
      {NodeTierNumber, "BASIC", 0},
      {NodeTierNumber, "PREMIUM", 1},
      {NodeTierNumber, "ENTERPRISE", 2},
      {NodeTierNumber, "GOLD", 0},
      {ProviderTypeNumber, "STORAGE", 0},
      {ProviderTypeNumber, "COMPUTE", 1},
      {ProviderTypeNumber, "HYBRID", 2},
      {ProviderTypeNumber, "HYBRID ", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.lookup(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace tarnix::registration
