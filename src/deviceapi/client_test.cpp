// DeviceApiClient against the in-process fake Device API: what goes on the wire for every
// endpoint, which statuses succeed, the error texts, time-outs, the on-chain placeholder, the
// referral wallet recovery, removals that find nothing, and path-parameter escaping.
#include "deviceapi/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stop_token>
#include <thread>

#include "common/strings.h"
#include "config/settings.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/fake_raw_server.h"

namespace tarnix::deviceapi {
namespace {

using testing::FakeDeviceApi;
using testing::FakeResponse;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRequest;
using ::testing::StartsWith;

// Non-empty so that endpoints sending Authorization only when a token is held send it here; the
// wire test repeats every case with an empty token to see the other branch.
constexpr const char* kToken = "tok-1234567890";
constexpr const char* kDeviceId = "dev-42";
// Only letters and digits, so EscapePathSegment leaves it as it is; that is why the expected stats
// paths below append it raw to "/api/referral/stats/".
constexpr const char* kWallet = "0x00000000000000000000000000000000000000a1";

// Reduces any Result<T> to a Status, so calls with different answer types fit one std::function
// signature in the case tables below.
template <typename T>
Status Drop(const Result<T>& result) {
  // The error is passed on as it is, so tests can compare the client's exact message and kind.
  if (!result) return std::unexpected(result.error());
  return Ok();
}

// Time-outs short enough that a test of a stalled service ends quickly; other tests keep the
// real ones so a busy machine cannot fail them.
Timeouts ShortTimeouts() {
  // 200 ms is a tenth of the 2000 ms delay in StalledServiceRunsIntoTheTimeOut. Every field is
  // set, including registration and device_link, which have no time-out by default.
  const milliseconds limit(200);
  return {.registration = limit,
          .login = limit,
          .wallet_registration = limit,
          .blockchain_registration = limit,
          .device_link = limit,
          .tunnel_allocation = limit,
          .health = limit,
          .heartbeat = limit,
          .referral = limit,
          .referral_summary = limit,
          .deregister = limit,
          .tunnel_deletion = limit};
}

// Holds one fake service, a console writing to string streams and the tokens kept by recoveries.
// Tests that need a clean service or console per case build their own instead.
class DeviceApiClientTest : public ::testing::Test {
 protected:
  // A client for the fixture's fake_ with the real time-outs; the token can be overridden.
  DeviceApiClient Client(std::string token = kToken) const {
    return DeviceApiClient(fake_.url(), std::move(token), kDeviceId);
  }

  // A recovery that records what the wallet registration returned.
  WalletRecovery Recovery(Status keep_result = Ok()) {
    // register_wallet stays unset, so a refused client sends the wallet registration itself. keep
    // records the new access token and returns keep_result, so a test can make storing the token
    // fail.
    return WalletRecovery{.console = console_,
                          .wallet_address = kWallet,
                          .keep = [this, keep_result](const WalletRegistrationResponse& response) {
                            kept_tokens_.push_back(response.access_token);
                            return keep_result;
                          }};
  }

  // Only standard output is returned; err_ is not inspected by these tests.
  std::string Printed() const { return out_.str(); }

  FakeDeviceApi fake_;
  std::ostringstream out_, err_;
  std::istringstream in_;
  // Declared after out_, err_ and in_, so those streams exist before the console stores references
  // to them. The last argument false gives plain text; PlaceholderWarningsAreYellow passes true
  // and gets ANSI colour codes.
  console::Console console_{out_, err_, in_, false};
  // Filled by the keep callback of Recovery(); tests that reuse the fixture across cases clear it
  // first.
  std::vector<std::string> kept_tokens_;
};

// ---------------------------------------------------------------------------------------------
// The wire: method, path, headers and body of every endpoint.

enum class Auth { kNone, kAlways, kIfSet };

// One endpoint's expected request. Each call wraps its answer in Drop so every endpoint has the
// same signature and only the wire is compared.
struct WireCase {
  std::string name;
  // Every endpoint gets the console and recovery, though only the on-chain calls use the console
  // and only the referral commands use the recovery.
  std::function<Status(DeviceApiClient&, console::Console&, WalletRecovery&)> call;
  std::string method;
  std::string path;
  // Must decode as a success for that call: the test asserts the call succeeded before it checks
  // what was sent.
  std::string answer;  // a 200 body the call accepts
  std::string want_body;
  // Mirrors the client's private enum: kAlways expects the header even with an empty token, kIfSet
  // only when a token is held, kNone never.
  Auth auth;
  bool content_type;
  // Checked by exact value, so a case listing User-Agent fails on any other text.
  http::Headers more_headers;               // present with exactly these values
  // Used for X-Device-Id on endpoints that must not carry the device header.
  std::vector<std::string> absent_headers;  // never sent
};

// One entry per public call that sends a request, with the request each must produce.
std::vector<WireCase> WireCases() {
  // The device header as the tests look it up.
  const std::string device_header = "X-Device-Id";
  return {
      {"register",
       [](auto& c, auto&, auto&) {
         // The body keeps the request's field order: deviceId, name, country, location.
         return Drop(c.RegisterDevice({.device_id = "gen-1",
                                       .name = "box",
                                       .country = "Kenya",
                                       .location = "Nairobi, Nairobi"}));
       },
       "POST",
       "/api/auth/register",
       R"({"device":{"deviceId":"srv-1"}})",
       R"({"deviceId":"gen-1","name":"box","country":"Kenya","location":"Nairobi, Nairobi"})",
       Auth::kNone,
       true,
       {},
       {device_header}},
      {"login",
       [](auto& c, auto&, auto&) { return Drop(c.Login({.device_id = kDeviceId, .name = "h"})); },
       "POST",
       "/api/auth/login",
       R"({"tokens":{"accessToken":"a","refreshToken":"r"}})",
       R"({"deviceId":"dev-42","name":"h"})",
       Auth::kNone,
       true,
       {{device_header, kDeviceId}}},
      {"wallet", [](auto& c, auto&, auto&) { return Drop(c.RegisterWallet(kWallet)); }, "POST",
       "/api/auth/register-wallet", R"({"success":true,"accessToken":"new"})",
       std::string(R"({"walletAddress":")") + kWallet + R"("})", Auth::kIfSet, true},
      {"user on chain",
       [](auto& c, auto& console, auto&) {
         // userType travels as a JSON number, while the other fields are strings.
         return Drop(c.RegisterUserOnBlockchain({.device_id = kDeviceId,
                                                 .user_address = "0xu",
                                                 .profile_hash = "ph",
                                                 .user_type = 1,
                                                 .network = "Lisk Mainnet"},
                                                console));
       },
       "POST",
       "/api/blockchain/register-user",
       R"({"success":true,"transactionId":"0xt"})",
       R"({"deviceId":"dev-42","userAddress":"0xu","profileHash":"ph","userType":1,"network":"Lisk Mainnet"})",
       Auth::kIfSet,
       true,
       {{"User-Agent", "Tarnix-CLI/1.0.0"},
        {"X-Client-Version", "1.5.3"},
        {"X-Client-Type", "cli"}}},
      {"node on chain",
       [](auto& c, auto& console, auto&) {
         // The expected body holds a stakeAmount that the request does not set, so the client adds
         // it when encoding.
         return Drop(c.RegisterNodeOnBlockchain({.device_id = kDeviceId,
                                                 .node_address = "0xn",
                                                 .metadata_hash = "mh",
                                                 .tier = 1,
                                                 .provider_type = 2,
                                                 .network = "Lisk Sepolia"},
                                                console));
       },
       "POST",
       "/api/blockchain/register-node",
       R"({"success":true,"transactionId":"0xt"})",
       R"({"deviceId":"dev-42","nodeAddress":"0xn","metadataHash":"mh","tier":1,"providerType":2,"stakeAmount":"1000000000000000000","network":"Lisk Sepolia"})",
       Auth::kIfSet,
       true,
       {{"User-Agent", "Tarnix-CLI/1.0.0"},
        {"X-Client-Version", "1.5.3"},
        {"X-Client-Type", "cli"}}},
      {"link",
       [](auto& c, auto&, auto&) {
         // Link always sends Authorization but never the device header, unlike allocate and the
         // tunnel calls.
         return Drop(c.LinkDevice({.device_id = kDeviceId, .token = "lt"}));
       },
       "POST",
       "/api/device/link",
       R"({"device":{"walletAddress":"0xw"}})",
       R"({"deviceId":"dev-42","token":"lt"})",
       Auth::kAlways,
       true,
       {},
       {device_header}},
      {"allocate",
       [](auto& c, auto&, auto&) { return Drop(c.AllocateTunnel({.device_id = kDeviceId})); },
       "POST",
       "/api/tunnel/allocate",
       R"({"success":true,"data":{"tunnelId":"t"}})",
       R"({"deviceId":"dev-42","port":4222,"protocols":["websocket","https"],"description":"Tarnix CLI Device Tunnel"})",
       Auth::kAlways,
       true,
       {{device_header, kDeviceId}}},
      {"health",
       [](auto& c, auto&, auto&) { return Drop(c.CheckHealth()); },
       "GET",
       "/health",
       "ok",
       "",
       Auth::kNone,
       false,
       {},
       {device_header}},
      {"tunnel config (node fetch)",
       [](auto& c, auto&, auto&) {
         // The node fetch sends its own User-Agent, the shorter one from kTunnelConfigUserAgent;
         // the reconfigure case below lists none.
         return Drop(c.FetchTunnelConfig(TunnelConfigOptions::NodeFetch()));
       },
       "GET",
       "/api/tunnel/config",
       R"({"success":true,"data":{}})",
       "",
       Auth::kAlways,
       true,
       {{device_header, kDeviceId}, {"User-Agent", "Tarnix-CLI/1.0"}}},
      {"tunnel config (reconfigure)",
       [](auto& c, auto&, auto&) {
         // Reconfigure sends the same path and headers; its case only lists the device header.
         return Drop(c.FetchTunnelConfig(TunnelConfigOptions::Reconfigure()));
       },
       "GET",
       "/api/tunnel/config",
       R"({"success":true,"data":{}})",
       "",
       Auth::kAlways,
       true,
       {{device_header, kDeviceId}}},
      {"heartbeat",
       [](auto& c, auto&, auto&) { return Drop(c.SubmitHeartbeat(R"({"deviceId":"dev-42"})")); },
       "POST",
       "/api/heartbeat/submit",
       "",
       R"({"deviceId":"dev-42"})",
       Auth::kAlways,
       true,
       {{device_header, kDeviceId}}},
      {"generate code",
       [](auto& c, auto&, auto& recovery) {
         // generate-code posts the wallet as userAddress and sends Authorization only when a token
         // is held.
         return Drop(c.GenerateReferralCode({.user_address = kWallet}, recovery));
       },
       "POST", "/api/referral/generate-code", R"({"success":true,"code":"AB12CD34"})",
       std::string(R"({"userAddress":")") + kWallet + R"("})", Auth::kIfSet, true},
      {"stats",
       [](auto& c, auto&, auto& recovery) { return Drop(c.FetchReferralStats(kWallet, recovery)); },
       "GET", std::string("/api/referral/stats/") + kWallet, R"({"success":true})", "",
       Auth::kIfSet, false},
      {"stats summary",
       [](auto& c, auto&, auto&) { return Drop(c.FetchReferralStatsSummary(kWallet)); }, "GET",
       std::string("/api/referral/stats/") + kWallet, R"({"success":true})", "", Auth::kIfSet,
       false},
      {"apply code",
       [](auto& c, auto&, auto& recovery) {
         // apply-code's body orders code before refereeAddress.
         return Drop(
             c.ApplyReferralCode({.code = "AB12CD34", .referee_address = kWallet}, recovery));
       },
       "POST", "/api/referral/apply-code", R"({"success":true})",
       std::string(R"({"code":"AB12CD34","refereeAddress":")") + kWallet + R"("})", Auth::kIfSet,
       true},
      {"generate code silently",
       [](auto& c, auto&, auto&) {
         // The silent generate shares the path and body of the printing one; only the answer
         // handling differs.
         return Drop(c.GenerateReferralCodeSilent({.user_address = kWallet}));
       },
       "POST", "/api/referral/generate-code", R"({"success":true,"code":"AB12CD34"})",
       std::string(R"({"userAddress":")") + kWallet + R"("})", Auth::kIfSet, true},
      {"apply code silently",
       [](auto& c, auto&, auto&) {
         // Same wire as ApplyReferralCode; the silent variant takes no recovery.
         return Drop(c.ApplyReferralCodeSilent({.code = "AB12CD34", .referee_address = kWallet}));
       },
       "POST", "/api/referral/apply-code", R"({"success":true})",
       std::string(R"({"code":"AB12CD34","refereeAddress":")") + kWallet + R"("})", Auth::kIfSet,
       true},
      {"deregister",
       [](auto& c, auto&, auto&) { return Drop(c.DeregisterDevice(kDeviceId)); },
       "DELETE",
       "/api/v1/devices/dev-42/deregister",
       R"({"ok":true})",
       "",
       Auth::kAlways,
       true,
       {},
       {device_header}},
      {"delete tunnel",
       [](auto& c, auto&, auto&) { return Drop(c.DeleteTunnel("tun-7")); },
       "DELETE",
       "/api/tunnel/tun-7",
       "",
       "",
       Auth::kAlways,
       true,
       {},
       {device_header}},
  };
}

// Runs every endpoint twice, with a token and with none. Each case gets its own fake, so
// Requests() holds only that call's request.
TEST_F(DeviceApiClientTest, EveryEndpointSendsItsRequest) {
  // The empty-token pass checks that kIfSet endpoints drop the header while kAlways ones still
  // send it.
  for (const std::string& token : {std::string(kToken), std::string()}) {
    for (const WireCase& c : WireCases()) {
      SCOPED_TRACE(c.name + (token.empty() ? " without token" : " with token"));
      // A fresh service per case keeps earlier requests out of the count.
      FakeDeviceApi fake;
      fake.Respond(c.method, c.path, FakeResponse{.status = 200, .body = c.answer});
      DeviceApiClient client(fake.url(), token, kDeviceId);
      WalletRecovery recovery = Recovery();

      Status status = c.call(client, console_, recovery);
      // Stops here if the answer was refused, since the wire checks would then say nothing.
      ASSERT_TRUE(status) << status.error().message();

      const std::vector<RecordedRequest> requests = fake.Requests();
      // Exactly one request: the client never retries, even on success.
      ASSERT_EQ(requests.size(), 1u);
      const RecordedRequest& got = requests[0];
      EXPECT_EQ(got.method, c.method);
      EXPECT_EQ(got.target, c.path);
      EXPECT_EQ(got.body, c.want_body);

      const std::optional<std::string> authorization = got.Header("Authorization");
      // For example, "wallet" is kIfSet: with kToken it expects "Bearer tok-1234567890", with an
      // empty token no header. "link" is kAlways: with an empty token it still expects the header,
      // which arrives as "Bearer".
      const bool want_auth = c.auth == Auth::kAlways || (c.auth == Auth::kIfSet && !token.empty());
      ASSERT_EQ(authorization.has_value(), want_auth);
      if (want_auth) {
        // Trailing blanks of a header value do not survive HTTP parsing, so "Bearer " with an
        // empty token arrives as "Bearer".
        EXPECT_EQ(Trim(*authorization), Trim("Bearer " + token));
      }
      // Every case but health and the two stats reads expects application/json, including the
      // tunnel config GET, which has no body.
      EXPECT_EQ(got.Header("Content-Type"),
                c.content_type ? std::optional<std::string>("application/json") : std::nullopt);
      // Extra headers must match exactly, such as the three client headers of the on-chain calls.
      for (const auto& [name, value] : c.more_headers) {
        EXPECT_EQ(got.Header(name), value) << name;
      }
      // The device header must be absent for register, link, health and the removals.
      for (const std::string& name : c.absent_headers) {
        EXPECT_FALSE(got.Header(name).has_value()) << name;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Statuses and error texts.

struct StatusCase {
  // Shown by SCOPED_TRACE when a case fails.
  std::string name;
  std::function<Status(DeviceApiClient&, WalletRecovery&)> call;
  std::string method;
  std::string path;
  // The fake's status and body for the one route set up.
  FakeResponse answer;
  // Empty: success. Ending in ": ": only a prefix is checked, since the rest is the decoder's or
  // service's text. Otherwise the whole message must match.
  std::string want_error;  // empty: success
};

// Which statuses each call accepts and the exact texts of refusals.
std::vector<StatusCase> StatusCases() {
  // A register answer that decodes, used for the 200 and 201 cases.
  const std::string device_body = R"({"device":{"deviceId":"srv-1"}})";
  auto reg = [](auto& c, auto&) { return Drop(c.RegisterDevice({.device_id = "g"})); };
  auto login = [](auto& c, auto&) { return Drop(c.Login({.device_id = kDeviceId})); };
  auto wallet = [](auto& c, auto&) { return Drop(c.RegisterWallet(kWallet)); };
  auto link = [](auto& c, auto&) { return Drop(c.LinkDevice({.device_id = kDeviceId})); };
  auto allocate = [](auto& c, auto&) { return Drop(c.AllocateTunnel({.device_id = kDeviceId})); };
  auto generate = [](auto& c, auto& r) {
    return Drop(c.GenerateReferralCode({.user_address = kWallet}, r));
  };
  auto stats = [](auto& c, auto& r) { return Drop(c.FetchReferralStats(kWallet, r)); };
  auto apply = [](auto& c, auto& r) {
    return Drop(c.ApplyReferralCode({.code = "AB12CD34", .referee_address = kWallet}, r));
  };
  auto generate_silent = [](auto& c, auto&) {
    return Drop(c.GenerateReferralCodeSilent({.user_address = kWallet}));
  };
  auto apply_silent = [](auto& c, auto&) {
    return Drop(c.ApplyReferralCodeSilent({.code = "AB12CD34", .referee_address = kWallet}));
  };
  auto summary = [](auto& c, auto&) { return Drop(c.FetchReferralStatsSummary(kWallet)); };
  auto deregister = [](auto& c, auto&) { return Drop(c.DeregisterDevice(kDeviceId)); };
  auto delete_tunnel = [](auto& c, auto&) { return Drop(c.DeleteTunnel("tun-7")); };
  // The wallet is appended unescaped because it has only letters and digits.
  const std::string stats_path = std::string("/api/referral/stats/") + kWallet;
  // Its "message" is the text referral errors quote; "error" is not used by these calls.
  const std::string refusal = R"({"success":false,"error":"Bad","message":"no such thing"})";
  return {
      {"register 200", reg, "POST", "/api/auth/register", {200, device_body}, ""},
      {"register 201", reg, "POST", "/api/auth/register", {201, device_body}, ""},
      {"register 409",
       reg,
       "POST",
       "/api/auth/register",
       {409, "taken"},
       "registration failed with status 409: taken"},
      {"register bad body",
       reg,
       "POST",
       "/api/auth/register",
       {200, "<html>"},
       "failed to parse response: "},
      {"login 200", login, "POST", "/api/auth/login", {200, R"({"tokens":{}})"}, ""},
      {"login 201",
       login,
       "POST",
       "/api/auth/login",
       {201, R"({"tokens":{}})"},
       R"(login failed with status 201: {"tokens":{}})"},
      {"login bad body",
       login,
       "POST",
       "/api/auth/login",
       {200, "nope"},
       "failed to parse login response: "},
      {"wallet 200 success false",
       wallet,
       "POST",
       "/api/auth/register-wallet",
       {200, R"({"success":false,"message":"m"})"},
       "wallet registration failed"},
      {"wallet 201",
       wallet,
       "POST",
       "/api/auth/register-wallet",
       {201, R"({"success":true,"message":"created"})"},
       "API error: created"},
      {"wallet 400 not json",
       wallet,
       "POST",
       "/api/auth/register-wallet",
       {400, "oops"},
       "API error: "},
      {"wallet bad body",
       wallet,
       "POST",
       "/api/auth/register-wallet",
       {200, "[]"},
       "failed to parse response: expected a JSON object, got array"},
      {"link 201", link, "POST", "/api/device/link", {201, R"({"device":{}})"}, ""},
      {"link 500 with error body",
       link,
       "POST",
       "/api/device/link",
       {500, R"({"error":"Internal","message":"db down"})"},
       "device linking failed (500): Internal - db down"},
      {"link 500 not json",
       link,
       "POST",
       "/api/device/link",
       {500, "boom"},
       "device linking failed with status 500: boom"},
      {"allocate 201", allocate, "POST", "/api/tunnel/allocate", {201, R"({"success":true})"}, ""},
      {"allocate 202",
       allocate,
       "POST",
       "/api/tunnel/allocate",
       {202, R"({"success":true})"},
       R"(tunnel allocation failed with status 202: {"success":true})"},
      {"allocate success false",
       allocate,
       "POST",
       "/api/tunnel/allocate",
       {200, R"({"success":false,"message":""})"},
       "tunnel allocation failed: "},
      {"allocate bad body",
       allocate,
       "POST",
       "/api/tunnel/allocate",
       {200, R"({"success":true,"data":{"targetPort":"x"}})"},
       R"(failed to parse tunnel response: "data"."targetPort": expected an integer, got string)"},
      {"generate 201",
       generate,
       "POST",
       "/api/referral/generate-code",
       {201, R"({"success":true,"code":"C"})"},
       ""},
      {"generate success false",
       generate,
       "POST",
       "/api/referral/generate-code",
       {200, R"({"success":false})"},
       "failed to generate referral code"},
      {"generate 500",
       generate,
       "POST",
       "/api/referral/generate-code",
       {500, refusal},
       "API error: no such thing"},
      {"generate 403 other reason",
       generate,
       "POST",
       "/api/referral/generate-code",
       {403, R"({"message":"banned"})"},
       "API error: banned"},
      {"generate bad body",
       generate,
       "POST",
       "/api/referral/generate-code",
       {200, "x"},
       "failed to parse response: "},
      {"stats 201", stats, "GET", stats_path, {201, R"({"success":true})"}, "API error: "},
      {"stats success false",
       stats,
       "GET",
       stats_path,
       {200, R"({"success":false})"},
       "failed to fetch referral stats"},
      {"apply 201", apply, "POST", "/api/referral/apply-code", {201, R"({"success":true})"}, ""},
      {"apply 400",
       apply,
       "POST",
       "/api/referral/apply-code",
       {400, refusal},
       "failed to apply referral code: no such thing"},
      {"apply success false",
       apply,
       "POST",
       "/api/referral/apply-code",
       {200, R"({"success":false,"message":"already applied"})"},
       "failed to apply referral code: already applied"},
      {"silent generate 201",
       generate_silent,
       "POST",
       "/api/referral/generate-code",
       {201, R"({"success":true,"code":"C"})"},
       ""},
      {"silent generate 500",
       generate_silent,
       "POST",
       "/api/referral/generate-code",
       {500, refusal},
       "no such thing"},
      {"silent generate 403 wallet",
       generate_silent,
       "POST",
       "/api/referral/generate-code",
       {403, R"({"message":"Please register your wallet first"})"},
       "Please register your wallet first"},
      {"silent generate success false",
       generate_silent,
       "POST",
       "/api/referral/generate-code",
       {200, R"({"success":false,"message":"m"})"},
       "failed to generate code"},
      {"silent apply 400",
       apply_silent,
       "POST",
       "/api/referral/apply-code",
       {400, refusal},
       "no such thing"},
      {"silent apply success false",
       apply_silent,
       "POST",
       "/api/referral/apply-code",
       {201, R"({"success":false,"message":"self referral"})"},
       "self referral"},
      {"summary 201", summary, "GET", stats_path, {201, R"({"success":true})"}, "API error"},
      {"summary 500", summary, "GET", stats_path, {500, refusal}, "API error"},
      {"summary success false",
       summary,
       "GET",
       stats_path,
       {200, R"({"success":false})"},
       "failed to fetch stats"},
      {"deregister 500",
       deregister,
       "DELETE",
       "/api/v1/devices/dev-42/deregister",
       {500, "broken"},
       "failed to deregister device (status 500): broken"},
      {"delete tunnel 403",
       delete_tunnel,
       "DELETE",
       "/api/tunnel/tun-7",
       {403, "forbidden"},
       "failed to delete tunnel (status 403): forbidden"},
  };
}

// Each case runs against its own service with the fixture's recovery, which must not be triggered.
TEST_F(DeviceApiClientTest, StatusesAndErrorTexts) {
  for (const StatusCase& c : StatusCases()) {
    SCOPED_TRACE(c.name);
    FakeDeviceApi fake;
    fake.Respond(c.method, c.path, c.answer);
    DeviceApiClient client(fake.url(), kToken, kDeviceId);
    WalletRecovery recovery = Recovery();
    Status status = c.call(client, recovery);
    if (c.want_error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else if (c.want_error.ends_with(": ")) {
      ASSERT_FALSE(status);
      EXPECT_THAT(status.error().message(), StartsWith(c.want_error));
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.want_error);
    }
    // Only the wallet recovery makes a second request, and none of these cases asks for it.
    EXPECT_EQ(fake.Requests().size(), 1u);
  }
  // No case here prints: the on-chain calls, which warn on the console, are not in this table.
  EXPECT_EQ(Printed(), "");
}

// A service that has gone away: every call fails to connect, and the message must either carry the
// caller's prefix or be the bare transport error.
TEST_F(DeviceApiClientTest, TransportFailuresCarryTheCallersWording) {
  std::string closed_url;
  {
    // The inner scope destroys the service, so its address refuses connections.
    FakeDeviceApi gone;
    // Read before the service goes away; only the address is used afterwards.
    closed_url = gone.url();
  }
  DeviceApiClient client(closed_url, kToken, kDeviceId);
  WalletRecovery recovery = Recovery();
  struct Case {
    std::string name;
    std::function<Status()> call;
    // For stats and the removals only the start of the path is given, since the message is checked
    // with HasSubstr.
    std::string want_prefix;  // empty: the transport error itself, naming the address
    std::string path;
  };
  const Case cases[] = {
      {"register", [&] { return Drop(client.RegisterDevice({})); },
       "failed to send registration request: ", "/api/auth/register"},
      {"login", [&] { return Drop(client.Login({})); },
       "failed to send login request: ", "/api/auth/login"},
      {"wallet", [&] { return Drop(client.RegisterWallet(kWallet)); },
       "failed to register wallet: ", "/api/auth/register-wallet"},
      {"on chain", [&] { return Drop(client.RegisterUserOnBlockchain({}, console_)); },
       "failed to send request to Device API: ", "/api/blockchain/register-user"},
      {"link", [&] { return Drop(client.LinkDevice({})); },
       "failed to send request: ", "/api/device/link"},
      {"allocate", [&] { return Drop(client.AllocateTunnel({})); },
       "failed to send tunnel request: ", "/api/tunnel/allocate"},
      {"health", [&] { return Drop(client.CheckHealth()); }, "", "/health"},
      {"tunnel config",
       [&] { return Drop(client.FetchTunnelConfig(TunnelConfigOptions::Reconfigure())); }, "",
       "/api/tunnel/config"},
      {"heartbeat", [&] { return Drop(client.SubmitHeartbeat("{}")); }, "",
       "/api/heartbeat/submit"},
      {"generate", [&] { return Drop(client.GenerateReferralCode({}, recovery)); },
       "failed to generate code: ", "/api/referral/generate-code"},
      {"stats", [&] { return Drop(client.FetchReferralStats(kWallet, recovery)); },
       "failed to fetch stats: ", "/api/referral/stats/"},
      {"apply", [&] { return Drop(client.ApplyReferralCode({}, recovery)); },
       "failed to apply code: ", "/api/referral/apply-code"},
      {"silent generate", [&] { return Drop(client.GenerateReferralCodeSilent({})); }, "",
       "/api/referral/generate-code"},
      {"silent apply", [&] { return Drop(client.ApplyReferralCodeSilent({})); }, "",
       "/api/referral/apply-code"},
      {"summary", [&] { return Drop(client.FetchReferralStatsSummary(kWallet)); }, "",
       "/api/referral/stats/"},
      {"deregister", [&] { return Drop(client.DeregisterDevice(kDeviceId)); },
       "failed to deregister device: ", "/api/v1/devices/"},
      {"delete tunnel", [&] { return Drop(client.DeleteTunnel("tun-7")); },
       "failed to delete tunnel: ", "/api/tunnel/tun-7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = c.call();
    ASSERT_FALSE(status);
    const std::string& message = status.error().message();
    if (c.want_prefix.empty()) {
      // The calls that return the transport error unwrapped must not gain any "failed to" wrapper.
      EXPECT_THAT(message, Not(StartsWith("failed to")));
    } else {
      EXPECT_THAT(message, StartsWith(c.want_prefix));
    }
    // Every message names the full address, e.g. closed_url + "/api/tunnel/tun-7", so a user can
    // see which endpoint failed.
    EXPECT_THAT(message, HasSubstr(closed_url + c.path));
  }
  // Connection failures print nothing, the on-chain call included.
  EXPECT_EQ(Printed(), "");
}

// An answer whose body ends early must surface as a read failure, not as a parse error on a
// partial body.
TEST_F(DeviceApiClientTest, AnswersCutShortAreReadFailures) {
  // Headers promise 100 bytes; 10 arrive before the connection closes.
  testing::FakeRawServer cut_short(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
      "{\"success\"");
  DeviceApiClient client(cut_short.url(), kToken, kDeviceId);
  WalletRecovery recovery = Recovery();
  // Content-Length promises 100 bytes and the body {"success" is 10, so 100 − 10 = 90 remain.
  const std::string cause = "transfer closed with 90 bytes remaining to read";
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string want;  // empty: the cause alone, tagged, for the caller to word
  };
  // The prefix for calls that read the whole body before decoding.
  const std::string read = "failed to read response: " + cause;
  const Case cases[] = {
      {"register", [&] { return Drop(client.RegisterDevice({})); }, read},
      // The login answer is decoded as it streams in, so a cut is a decoding failure.
      {"login", [&] { return Drop(client.Login({})); }, "failed to parse login response: " + cause},
      {"wallet", [&] { return Drop(client.RegisterWallet(kWallet)); }, read},
      {"on chain", [&] { return Drop(client.RegisterUserOnBlockchain({}, console_)); }, read},
      {"link", [&] { return Drop(client.LinkDevice({})); }, read},
      {"allocate", [&] { return Drop(client.AllocateTunnel({})); }, read},
      {"generate", [&] { return Drop(client.GenerateReferralCode({}, recovery)); }, read},
      {"stats", [&] { return Drop(client.FetchReferralStats(kWallet, recovery)); }, read},
      {"apply", [&] { return Drop(client.ApplyReferralCode({}, recovery)); }, read},
      {"deregister", [&] { return Drop(client.DeregisterDevice(kDeviceId)); }, read},
      {"delete tunnel", [&] { return Drop(client.DeleteTunnel("tun-7")); }, read},
      {"health", [&] { return Drop(client.CheckHealth()); }, ""},
      {"tunnel config",
       [&] { return Drop(client.FetchTunnelConfig(TunnelConfigOptions::Reconfigure())); }, ""},
      {"heartbeat", [&] { return Drop(client.SubmitHeartbeat("{}")); }, ""},
      {"silent generate", [&] { return Drop(client.GenerateReferralCodeSilent({})); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = c.call();
    ASSERT_FALSE(status);
    // Unwrapped calls return the cause as it is, tagged kBodyReadFailed so callers can word it
    // themselves.
    if (c.want.empty()) {
      EXPECT_EQ(status.error().message(), cause);
      EXPECT_EQ(status.error().kind(), ErrorKind::kBodyReadFailed);
    } else {
      EXPECT_EQ(status.error().message(), c.want);
    }
  }
}

// Each stalled answer waits 2000 ms, ten times the 200 ms limits, so only the time-out can end the
// calls.
TEST_F(DeviceApiClientTest, StalledServiceRunsIntoTheTimeOut) {
  const FakeResponse stalled{.status = 200, .body = "{}", .delay = milliseconds(2000)};
  fake_.Respond("POST", "/api/auth/login", stalled);
  fake_.Respond("POST", "/api/heartbeat/submit", stalled);
  fake_.Respond("GET", "/api/tunnel/config", stalled);
  DeviceApiClient client(fake_.url(), kToken, kDeviceId, ShortTimeouts());

  auto login = client.Login({.device_id = kDeviceId});
  ASSERT_FALSE(login);
  // A time-out is reported as a sending failure, with login's usual prefix.
  EXPECT_THAT(login.error().message(), StartsWith("failed to send login request: "));

  EXPECT_FALSE(client.SubmitHeartbeat("{}"));

  // The tunnel config fetch takes its limits from TunnelConfigOptions, not from Timeouts, so
  // ShortTimeouts does not shorten it. Both the overall and the header limit are lowered, since
  // either alone would leave a longer wait.
  TunnelConfigOptions options = TunnelConfigOptions::NodeFetch();
  options.timeout = milliseconds(200);
  options.response_header_timeout = milliseconds(200);
  EXPECT_FALSE(client.FetchTunnelConfig(options));
}

// With an hour's delay and time-out, only the stop token can end the call; a return within the
// test proves the cancellation works.
TEST_F(DeviceApiClientTest, AStopCancelsACallThatWaitsForAnAnswer) {
  const FakeResponse stalled{.status = 200, .body = "{}", .delay = std::chrono::hours(1)};
  fake_.Respond("POST", "/api/auth/login", stalled);
  fake_.Respond("POST", "/api/heartbeat/submit", stalled);
  fake_.Respond("GET", "/api/tunnel/config", stalled);
  // Default Timeouts with login and heartbeat raised to an hour; the tunnel config's hour is set
  // in its own options below.
  Timeouts hour_long;
  hour_long.login = hour_long.heartbeat = std::chrono::hours(1);
  struct Case {
    std::string name;
    std::function<Status(const DeviceApiClient&)> call;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"login", [](auto& c) { return Drop(c.Login({.device_id = kDeviceId})); },
       "failed to send login request: "},
      {"heartbeat", [](auto& c) { return Drop(c.SubmitHeartbeat("{}")); }, ""},
      {"tunnel config",
       [](auto& c) {
         // Default options carry the reconfigure time-out, replaced with an hour so it cannot end
         // the call first.
         TunnelConfigOptions options;
         options.timeout = std::chrono::hours(1);
         return Drop(c.FetchTunnelConfig(options));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh source per case: once a stop is requested it cannot be undone, so a shared source
    // would cancel later cases at once.
    std::stop_source stop;
    // WithStop returns a copy; the plain client built here is discarded.
    const DeviceApiClient client =
        DeviceApiClient(fake_.url(), kToken, kDeviceId, hour_long).WithStop(stop.get_token());
    // The jthread joins when the iteration ends, so it never outlives the stop_source it captures
    // by reference.
    std::jthread stopper([&stop] {
      std::this_thread::sleep_for(milliseconds(100));
      stop.request_stop();
    });
    // With an hour's delay and time-out the call only returns if the stop cancels it.
    Status status = c.call(client);
    ASSERT_FALSE(status);
    // The kind stays kCancelled even when login wraps the message in its sending prefix.
    EXPECT_EQ(status.error().kind(), ErrorKind::kCancelled);
    EXPECT_THAT(status.error().message(), StartsWith(c.want_prefix));
    EXPECT_THAT(status.error().message(), HasSubstr("request cancelled"));
  }
}

// The measured time must cover the fake's 50 ms wait before it sent the status line.
TEST_F(DeviceApiClientTest, HeartbeatResponseTimeIncludesTheServiceWait) {
  fake_.Respond("POST", "/api/heartbeat/submit",
                {.status = 200, .body = "ok", .delay = milliseconds(50)});
  DeviceApiClient client(fake_.url(), kToken, kDeviceId);
  auto reply = client.SubmitHeartbeat("{}");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_GE(reply->response_time, milliseconds(50));
}

// ---------------------------------------------------------------------------------------------
// On-chain registration placeholder.

TEST_F(DeviceApiClientTest, OnChainRegistrationOutcomes) {
  // want_error empty means success; otherwise it is a prefix of the message.
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string want_transaction;
    bool want_placeholder;
    std::string want_error;
  };
  // "{}" is filled with the answer's status at the end of the loop, so the 500 case expects
  // "(status 500)".
  const std::string warnings =
      "Device API blockchain endpoint not available (status {})\n"
      "   This is expected during development. Blockchain registration will be implemented "
      "later.\n";
  // Only 200 and 201 read transactionId: a 201 without one gives an empty identifier and no
  // placeholder, while a 202 carrying one still gives the placeholder.
  const Case cases[] = {
      {"200",
       {200, R"({"success":true,"transactionId":"0xabc","blockHash":"0xb"})"},
       "0xabc",
       false,
       ""},
      {"201 without transaction", {201, R"({"success":true})"}, "", false, ""},
      {"404", {404, "404 page not found"}, kPlaceholderTransactionId, true, ""},
      {"500", {500, "{}"}, kPlaceholderTransactionId, true, ""},
      {"202",
       {202, R"({"success":true,"transactionId":"0xabc"})"},
       kPlaceholderTransactionId,
       true,
       ""},
      {"success false",
       {200, R"({"success":false,"message":"chain busy"})"},
       "",
       false,
       "blockchain registration failed: chain busy"},
      {"bad body", {201, "not json"}, "", false, "failed to parse response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The user and node calls share one set of outcomes, so each case runs against both paths.
    for (const bool node : {false, true}) {
      FakeDeviceApi fake;
      const std::string path =
          node ? "/api/blockchain/register-node" : "/api/blockchain/register-user";
      fake.Respond("POST", path, c.answer);
      std::ostringstream out, err;
      // A console per run, so each run's output is compared on its own.
      console::Console console(out, err, in_, false);
      DeviceApiClient client(fake.url(), kToken, kDeviceId);
      auto result = node ? client.RegisterNodeOnBlockchain({}, console)
                         : client.RegisterUserOnBlockchain({}, console);
      if (!c.want_error.empty()) {
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().message(), StartsWith(c.want_error));
        // A refusal or a bad body prints no warning.
        EXPECT_EQ(out.str(), "");
        continue;
      }
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->transaction_id, c.want_transaction);
      EXPECT_EQ(result->placeholder, c.want_placeholder);
      EXPECT_EQ(out.str(),
                c.want_placeholder ? fmt::format(fmt::runtime(warnings), c.answer.status) : "");
      EXPECT_EQ(err.str(), "");
    }
  }
}

// Client() talks to fake_, which has no route set, and the printed "(status 404)" shows such a
// request gets a 404, which takes the placeholder path. With colour on, each line is wrapped in
// \x1b[33m and \x1b[0m.
TEST_F(DeviceApiClientTest, PlaceholderWarningsAreYellow) {
  std::ostringstream out, err;
  console::Console coloured(out, err, in_, true);
  auto result = Client().RegisterUserOnBlockchain({}, coloured);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(out.str(),
            "\x1b[33mDevice API blockchain endpoint not available (status 404)\x1b[0m\n"
            "\x1b[33m   This is expected during development. Blockchain registration will be "
            "implemented later.\x1b[0m\n");
}

// ---------------------------------------------------------------------------------------------
// Referral wallet recovery.

constexpr const char* kUnknownWallet =
    R"({"success":false,"error":"Forbidden","message":"Please register your wallet before using referrals"})";

// A 403 whose message asks for wallet registration triggers exactly one registration, two console
// lines, and an error asking the user to retry.
TEST_F(DeviceApiClientTest, ReferralRefusalRegistersTheWalletOnce) {
  struct Case {
    std::string name;
    std::function<Status(DeviceApiClient&, WalletRecovery&)> call;
    std::string method;
    std::string path;
  };
  const Case cases[] = {
      {"generate",
       [](auto& c, auto& r) { return Drop(c.GenerateReferralCode({.user_address = kWallet}, r)); },
       "POST", "/api/referral/generate-code"},
      {"stats", [](auto& c, auto& r) { return Drop(c.FetchReferralStats(kWallet, r)); }, "GET",
       std::string("/api/referral/stats/") + kWallet},
      {"apply",
       [](auto& c, auto& r) {
         return Drop(c.ApplyReferralCode({.code = "AB12CD34", .referee_address = kWallet}, r));
       },
       "POST", "/api/referral/apply-code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceApi fake;
    // The message contains "register your wallet", the words the client looks for on a 403.
    fake.Respond(c.method, c.path, {403, kUnknownWallet});
    fake.Respond("POST", "/api/auth/register-wallet",
                 {200, R"({"success":true,"accessToken":"fresh","walletAddress":"w"})"});
    std::ostringstream out, err;
    console::Console console(out, err, in_, false);
    std::vector<std::string> kept;
    // A recovery on its own console and list, so each case checks only its own output and kept
    // token.
    WalletRecovery recovery{.console = console,
                            .wallet_address = kWallet,
                            .keep = [&](const WalletRegistrationResponse& response) {
                              kept.push_back(response.access_token);
                              return Ok();
                            }};
    DeviceApiClient client(fake.url(), kToken, kDeviceId);

    Status status = c.call(client, recovery);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "wallet registered successfully - please retry your command");
    EXPECT_EQ(out.str(),
              "⚠️  Wallet not registered with API. Registering now...\n"
              "✅ Wallet registered! Please try the command again.\n");
    // keep receives the access token from the registration answer, "fresh".
    EXPECT_EQ(kept, std::vector<std::string>{"fresh"});
    // The refused request is not repeated.
    EXPECT_EQ(fake.Requests(c.method, c.path).size(), 1u);
    const auto registrations = fake.Requests("POST", "/api/auth/register-wallet");
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].body, std::string(R"({"walletAddress":")") + kWallet + R"("})");
    // The registration is sent with the refused client's own access token.
    EXPECT_EQ(registrations[0].Header("Authorization"), std::string("Bearer ") + kToken);
  }
}

// Each way the recovery can fail is reported under "failed to register wallet: " with the cause.
TEST_F(DeviceApiClientTest, FailedWalletRecovery) {
  struct Case {
    std::string name;
    FakeResponse registration;
    Status keep_result;
    std::string want_error;
    bool want_kept;
  };
  // A 500 gives RegisterWallet's "API error: %s"; "success" false its fixed text; a failing keep
  // passes its own error through.
  const Case cases[] = {
      {"service refuses",
       {500, R"({"message":"db down"})"},
       Ok(),
       "failed to register wallet: API error: db down",
       false},
      {"success false",
       {200, R"({"success":false})"},
       Ok(),
       "failed to register wallet: wallet registration failed",
       false},
      {"saving the token fails",
       {200, R"({"success":true,"accessToken":"fresh"})"},
       Fail("disk full"),
       "failed to register wallet: disk full",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceApi fake;
    fake.Respond("POST", "/api/referral/generate-code", {403, kUnknownWallet});
    fake.Respond("POST", "/api/auth/register-wallet", c.registration);
    DeviceApiClient client(fake.url(), kToken, kDeviceId);
    // The fixture's stream and token list are shared across cases, so both are cleared first.
    out_.str("");
    kept_tokens_.clear();
    WalletRecovery recovery = Recovery(c.keep_result);

    auto result = client.GenerateReferralCode({.user_address = kWallet}, recovery);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.want_error);
    // Only the first line is printed; the success line appears only after the token is kept.
    EXPECT_EQ(Printed(), "⚠️  Wallet not registered with API. Registering now...\n");
    // keep runs only once the registration succeeded: in the third case it is called and then
    // fails.
    EXPECT_EQ(kept_tokens_.empty(), !c.want_kept);
  }
}

// When register_wallet is set, the recovery uses it instead of the client's own registration
// request.
TEST_F(DeviceApiClientTest, WalletRecoveryUsesTheCallersRegistrationWhenGiven) {
  fake_.Respond("POST", "/api/referral/apply-code", {403, kUnknownWallet});
  struct Case {
    std::string name;
    Result<WalletRegistrationResponse> registration;
    std::string want_error;
  };
  const Case cases[] = {
      {"registered", WalletRegistrationResponse{.success = true, .access_token = "theirs"},
       "wallet registered successfully - please retry your command"},
      {"refused", std::unexpected(Error("API error: no")),
       "failed to register wallet: API error: no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kept_tokens_.clear();
    int calls = 0;
    WalletRecovery recovery = Recovery();
    // Counts calls to prove the recovery registers once and never falls back to its own request.
    recovery.register_wallet = [&] {
      ++calls;
      return c.registration;
    };
    auto applied = Client().ApplyReferralCode({.code = "AB12CD34"}, recovery);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), c.want_error);
    EXPECT_EQ(calls, 1);
    // keep is called with the caller's answer only when the registration succeeded.
    EXPECT_EQ(kept_tokens_,
              c.registration ? std::vector<std::string>{"theirs"} : std::vector<std::string>{});
  }
  // fake_ has no register-wallet route; this check shows it was never asked.
  EXPECT_TRUE(fake_.Requests("POST", "/api/auth/register-wallet").empty())
      << "the client does not send a registration of its own";
}

// The recovery needs both a 403 and the words; either alone is an ordinary API error.
TEST_F(DeviceApiClientTest, ReferralRefusalsWithoutTheWordsAreOrdinaryErrors) {
  // 403 with other words, and the right words on another status: neither registers the wallet.
  fake_.Respond("POST", "/api/referral/generate-code", {403, R"({"message":"account frozen"})"});
  fake_.Respond("POST", "/api/referral/apply-code",
                {400, R"({"message":"Please register your wallet first"})"});
  DeviceApiClient client = Client();
  WalletRecovery recovery = Recovery();

  auto generated = client.GenerateReferralCode({.user_address = kWallet}, recovery);
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error().message(), "API error: account frozen");
  auto applied = client.ApplyReferralCode({.code = "AB12CD34"}, recovery);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(),
            "failed to apply referral code: Please register your wallet first");

  EXPECT_TRUE(fake_.Requests("POST", "/api/auth/register-wallet").empty());
  EXPECT_TRUE(kept_tokens_.empty());
  EXPECT_EQ(Printed(), "");
}

// The silent calls take no recovery, so even the exact refusal gives the service's message or "API
// error".
TEST_F(DeviceApiClientTest, SilentReferralOperationsNeverRegisterTheWallet) {
  fake_.Respond("POST", "/api/referral/generate-code", {403, kUnknownWallet});
  fake_.Respond("POST", "/api/referral/apply-code", {403, kUnknownWallet});
  fake_.Respond("GET", std::string("/api/referral/stats/") + kWallet, {403, kUnknownWallet});
  DeviceApiClient client = Client();
  const std::string message = "Please register your wallet before using referrals";

  auto generated = client.GenerateReferralCodeSilent({.user_address = kWallet});
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error().message(), message);
  auto applied = client.ApplyReferralCodeSilent({.code = "AB12CD34"});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), message);
  auto summary = client.FetchReferralStatsSummary(kWallet);
  ASSERT_FALSE(summary);
  // The summary ignores the body on any status other than 200.
  EXPECT_EQ(summary.error().message(), "API error");

  EXPECT_TRUE(fake_.Requests("POST", "/api/auth/register-wallet").empty());
  EXPECT_EQ(Printed(), "");
}

// ---------------------------------------------------------------------------------------------
// Answers callers branch on.

TEST_F(DeviceApiClientTest, RemovalsTellAlreadyRemovedApart) {
  // One status per case, run against both removals.
  struct Case {
    int status;
    RemovalOutcome want;
    std::string want_body;
  };
  // Only a 200 keeps the body; a 404 gives an empty body although the fake sends the same text.
  const Case cases[] = {
      {200, RemovalOutcome::kRemoved, R"({"deleted":true})"},
      {404, RemovalOutcome::kAlreadyRemoved, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeDeviceApi fake;
    fake.Respond("DELETE", "/api/v1/devices/dev-42/deregister", {c.status, R"({"deleted":true})"});
    fake.Respond("DELETE", "/api/tunnel/tun-7", {c.status, R"({"deleted":true})"});
    DeviceApiClient client(fake.url(), kToken, kDeviceId);

    auto device = client.DeregisterDevice(kDeviceId);
    ASSERT_TRUE(device) << device.error().message();
    EXPECT_EQ(device->outcome, c.want);
    EXPECT_EQ(device->body, c.want_body);
    auto tunnel = client.DeleteTunnel("tun-7");
    ASSERT_TRUE(tunnel) << tunnel.error().message();
    EXPECT_EQ(tunnel->outcome, c.want);
  }
}

// Only 200, 401 and 404 have outcomes of their own; 201 and 500 both fall to kFailed.
TEST_F(DeviceApiClientTest, HeartbeatOutcomes) {
  struct Case {
    int status;
    HeartbeatOutcome want;
  };
  const Case cases[] = {
      {200, HeartbeatOutcome::kAccepted},      {401, HeartbeatOutcome::kUnauthorized},
      {404, HeartbeatOutcome::kNotRegistered}, {500, HeartbeatOutcome::kFailed},
      {201, HeartbeatOutcome::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeDeviceApi fake;
    fake.Respond("POST", "/api/heartbeat/submit", {c.status, "not decoded"});
    DeviceApiClient client(fake.url(), kToken, kDeviceId);
    json::OrderedJson payload = {{"deviceId", kDeviceId}, {"note", "<&>"}};

    auto reply = client.SubmitHeartbeat(json::Encode(payload));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->outcome(), c.want);
    EXPECT_EQ(reply->body, "not decoded");
    // A timing is filled in for every status, not only for accepted heartbeats.
    EXPECT_GE(reply->response_time.count(), 0);
    const auto requests = fake.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"deviceId":"dev-42","note":"\u003c\u0026\u003e"})");
  }
}

// A reply is returned for every status; Document() is checked separately from the outcome.
TEST_F(DeviceApiClientTest, TunnelConfigReplies) {
  struct Case {
    FakeResponse answer;
    TunnelConfigOutcome want;
    bool document_ok;
    bool data_is_object;
  };
  // "null" counts as an empty object, so the document succeeds without "data". "[]" and plain text
  // fail. A 401 with an object body still yields a document; "boom" on 500 does not.
  const Case cases[] = {
      {{200, R"({"success":true,"data":{"cloudflaredConfig":{"tunnel":"t"},"tunnelSecret":"s"}})"},
       TunnelConfigOutcome::kOk,
       true,
       true},
      {{200, R"({"success":true,"data":[1]})"}, TunnelConfigOutcome::kOk, true, false},
      {{200, R"({"success":true})"}, TunnelConfigOutcome::kOk, true, false},
      {{200, "null"}, TunnelConfigOutcome::kOk, true, false},
      {{200, "[]"}, TunnelConfigOutcome::kOk, false, false},
      {{200, "gateway timeout"}, TunnelConfigOutcome::kOk, false, false},
      {{401, R"({"error":"expired"})"}, TunnelConfigOutcome::kUnauthorized, true, false},
      {{500, "boom"}, TunnelConfigOutcome::kFailed, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.body + " " + std::to_string(c.answer.status));
    FakeDeviceApi fake;
    fake.Respond("GET", "/api/tunnel/config", c.answer);
    DeviceApiClient client(fake.url(), kToken, kDeviceId);

    auto reply = client.FetchTunnelConfig(TunnelConfigOptions::CredentialsProbe());
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, c.answer.status);
    EXPECT_EQ(reply->outcome(), c.want);
    EXPECT_EQ(reply->body, c.answer.body);
    // Response headers are kept in the reply for callers to read.
    EXPECT_TRUE(reply->headers.size() > 0);
    auto document = reply->Document();
    ASSERT_EQ(document.has_value(), c.document_ok);
    if (document) {
      // "data" is kept only when it is an object, so [1] leaves the document without an object
      // "data".
      auto data = document->find("data");
      EXPECT_EQ(data != document->end() && data->is_object(), c.data_is_object);
    }
  }
}

// Decode reads the flat fields into typed members and keeps "data" as JSON too.
TEST_F(DeviceApiClientTest, TunnelConfigTypedView) {
  fake_.Respond("GET", "/api/tunnel/config",
                {200, R"({"success":true,"data":{"tunnelId":"t1","fullDomain":"f.example",
                          "targetPort":8080,"accountTag":"acc","extra":[1]}})"});
  auto reply = Client().FetchTunnelConfig(TunnelConfigOptions::Reconfigure());
  ASSERT_TRUE(reply) << reply.error().message();
  auto decoded = reply->Decode();
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(decoded->success);
  EXPECT_EQ(decoded->data.tunnel_id, "t1");
  EXPECT_EQ(decoded->data.full_domain, "f.example");
  EXPECT_EQ(decoded->data.target_port, 8080);
  EXPECT_EQ(decoded->data.account_tag, "acc");
  // Fields the typed view does not know, such as "extra", remain reachable through data_json.
  EXPECT_EQ(decoded->data_json["extra"], json::Json::array({1}));
}

// Health returns whatever status arrives, 503 included; it needs no token or device identifier.
TEST_F(DeviceApiClientTest, HealthReturnsAnyStatus) {
  for (const int status : {200, 503}) {
    SCOPED_TRACE(status);
    FakeDeviceApi fake;
    fake.Respond("GET", "/health", {status, "x"});
    auto got = DeviceApiClient(fake.url(), "", "").CheckHealth();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, status);
  }
}

// Values from the answers must reach the typed results, whatever other fields are present.
TEST_F(DeviceApiClientTest, DecodedAnswersCarryTheirValues) {
  fake_.Respond("POST", "/api/auth/register",
                {201, R"({"message":"hi","device":{"deviceId":"srv-9","name":"box"},
                          "tokens":{"accessToken":"a","refreshToken":"r","expiresIn":"1h"},
                          "tunnel":{"status":"active","targetPort":4222,"protocols":["https"]}})"});
  fake_.Respond("POST", "/api/auth/login",
                {200, R"({"tokens":{"accessToken":"a2","refreshToken":""},"unknown":1})"});
  fake_.Respond("POST", "/api/tunnel/allocate",
                {200, R"({"success":true,"data":{"tunnelId":"t","subdomain":"s",
                          "fullDomain":"s.example.net","targetPort":8080}})"});
  DeviceApiClient client = Client();

  auto registered = client.RegisterDevice({.device_id = "gen"});
  ASSERT_TRUE(registered) << registered.error().message();
  EXPECT_EQ(registered->device.device_id, "srv-9");
  EXPECT_EQ(registered->tokens.refresh_token, "r");
  // The answer carries a tunnel object, so TunnelCreated() is true and its protocols are decoded.
  EXPECT_TRUE(registered->TunnelCreated());
  EXPECT_EQ(registered->tunnel->protocols, std::vector<std::string>{"https"});

  auto login = client.Login({.device_id = kDeviceId});
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->tokens.access_token, "a2");
  // An empty refresh token is decoded as given, not refused.
  EXPECT_EQ(login->tokens.refresh_token, "");

  auto allocated = client.AllocateTunnel({.device_id = kDeviceId});
  ASSERT_TRUE(allocated) << allocated.error().message();
  EXPECT_EQ(allocated->data.tunnel_id, "t");
  EXPECT_EQ(allocated->data.target_port, 8080);
  // data was an object in the answer, and its fullDomain is also exposed at the top level.
  EXPECT_TRUE(allocated->data_is_object);
  EXPECT_EQ(allocated->full_domain, "s.example.net");
}

// ---------------------------------------------------------------------------------------------
// Device linking errors.

TEST_F(DeviceApiClientTest, ExpiredLinkTokenGuidance) {
  // The body "gone" is not JSON, so the guidance opens with the default first line.
  fake_.Respond("POST", "/api/device/link", {410, "gone"});
  auto linked = Client().LinkDevice({.device_id = kDeviceId, .token = "old"});
  ASSERT_FALSE(linked);
  // The guidance names the configured dashboard address followed by "/devices".
  const std::string dashboard = config::AddressOf(config::Address::kDashboard);
  const std::string guidance =
      "\n\nThe link token has expired or is no longer valid.\n"
      "Please follow these steps:\n"
      "  1. Go to the web dashboard at " +
      dashboard +
      "/devices\n"
      "  2. Generate a new link token\n"
      "  3. Copy the new token\n"
      "  4. Run the link command again with the new token\n"
      "\n"
      "Note: Link tokens expire after 15 minutes for security.";
  EXPECT_EQ(linked.error().message(), "Link token is expired or invalid" + guidance);

  struct Case {
    FakeResponse answer;
    std::string want_first_line;
  };
  // On 422 and 410 a non-empty string "message" replaces the default first line; an empty string
  // or a number falls back to it.
  const Case cases[] = {
      {{422, R"({"error":"Unprocessable","message":"Token already used"})"}, "Token already used"},
      {{422, R"({"message":""})"}, "Link token is expired or invalid"},
      {{410, R"({"message":5})"}, "Link token is expired or invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.body);
    FakeDeviceApi fake;
    fake.Respond("POST", "/api/device/link", c.answer);
    auto result = DeviceApiClient(fake.url(), kToken, kDeviceId).LinkDevice({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.want_first_line + guidance);
  }
}

// ---------------------------------------------------------------------------------------------
// Path parameters.

TEST(EscapePathSegmentTest, OneSegmentWhateverTheValue) {
  // Letters, digits and "-._~" pass unchanged; every other byte is percent-encoded, the two UTF-8
  // bytes of "é" included. Dots are escaped only when the value is nothing but dots, so "..a"
  // stays.
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"0xAbC0123456789", "0xAbC0123456789"},
      {"dev-42_a.b~c", "dev-42_a.b~c"},
      {"3f2c8a1e-5b7d-4e9f-a0b1-c2d3e4f5a6b7", "3f2c8a1e-5b7d-4e9f-a0b1-c2d3e4f5a6b7"},
      {"a/b?c", "a%2Fb%3Fc"},
      {"x#y z%", "x%23y%20z%25"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"..a", "..a"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(EscapePathSegment(c.value), c.want);
  }
}

// Slashes, query and fragment signs in stored identifiers must stay inside one path segment.
TEST_F(DeviceApiClientTest, PathParametersCannotChangeTheEndpoint) {
  DeviceApiClient client = Client();
  WalletRecovery recovery = Recovery();
  (void)client.DeregisterDevice("../../tunnel/x?y=1");
  (void)client.DeleteTunnel("a/b#c");
  (void)client.FetchReferralStats("0xw/../../auth", recovery);
  (void)client.FetchReferralStatsSummary("..");

  // Targets in the order sent; the answers do not matter here.
  std::vector<std::string> targets;
  for (const RecordedRequest& request : fake_.Requests()) targets.push_back(request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "/api/v1/devices/..%2F..%2Ftunnel%2Fx%3Fy%3D1/deregister",
                         "/api/tunnel/a%2Fb%23c",
                         "/api/referral/stats/0xw%2F..%2F..%2Fauth",
                         "/api/referral/stats/%2E%2E",
                     }));
}

// An empty identifier fails before any request is sent, as the empty request list shows.
TEST_F(DeviceApiClientTest, EmptyPathParametersSendNothing) {
  DeviceApiClient client = Client();
  WalletRecovery recovery = Recovery();
  EXPECT_FALSE(client.DeregisterDevice(""));
  EXPECT_FALSE(client.DeleteTunnel(""));
  EXPECT_FALSE(client.FetchReferralStats("", recovery));
  EXPECT_FALSE(client.FetchReferralStatsSummary(""));
  EXPECT_TRUE(fake_.Requests().empty());
}

// The base may carry a path of its own; "/health" is appended to it as it is, giving
// "/prefix/health".
TEST_F(DeviceApiClientTest, BaseAndPathAreJoinedAsTheyAre) {
  fake_.Respond("GET", "/prefix/health", {204, ""});
  auto got = DeviceApiClient(fake_.url() + "/prefix", "", "").CheckHealth();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 204);
}

}  // namespace
}  // namespace tarnix::deviceapi
