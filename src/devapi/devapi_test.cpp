// The agent's own Device API client against the local Device API: registration and login, token
// expiry, linking, wallets, the on-chain requests, tunnels, heartbeats, referrals, removals, the
// state file, the request log and the command line.
#include "devapi/devapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>

#include "console/console.h"
#include "deviceapi/client.h"
#include "platform/files.h"
#include "tests/support/temp_home.h"

namespace tarnix::devapi {
namespace {

using deviceapi::DeviceApiClient;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kWallet = "0x00000000000000000000000000000000000000a1";
constexpr const char* kOtherWallet = "0x00000000000000000000000000000000000000b2";

// The service on a free port with a clock the test moves, and its log captured.
class DevApiTest : public ::testing::Test {
 protected:
  void StartService(Options options = {}) {
    options.port = 0;
    // Handlers run on the server's handler threads while the test thread moves the clock, so the
    // time is read from an atomic. A test sets a moment by adding seconds to now_seconds_, and the
    // service sees it on its next request.
    options.now = [this] { return Clock::time_point(std::chrono::seconds(now_seconds_.load())); };
    // The sink is called from handler threads, several at once, so each line is appended under
    // log_mu_. Log() copies the vector under the same lock.
    options.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    auto created = DevApi::Create(std::move(options));
    // A fatal assertion here returns only from this helper. A fatal failure during SetUp makes
    // gtest skip the test body, so no test runs with a null api_.
    ASSERT_TRUE(created) << created.error().message();
    api_ = std::move(*created);
    // The port is known only after Start binds it, because port 0 was forced above. Every client
    // built later reads url(), so Start must come before any Client call.
    ASSERT_TRUE(api_->Start());
  }

  // Each test gets a fresh service with empty state on its own free port. Tests therefore share no
  // devices, tokens or log lines, and do not clash with a service on the default port.
  void SetUp() override { StartService(); }

  // With the default empty token and device, this is the unauthenticated client used for
  // registration, login and the health check.
  DeviceApiClient Client(const std::string& token = "", const std::string& device = "") const {
    return DeviceApiClient(api_->url(), token, device);
  }

  // A device registered under `name`: its client holds the tokens the service issued.
  struct Registered {
    std::string device_id;
    std::string access_token;
    std::string refresh_token;
  };
  // The requested identifier is "device-<name>-1". Registering the same name again gives
  // "device-box-1-2" (see the next tests), so callers must use the returned device_id, not the one
  // asked for.
  Registered Register(const std::string& name = "box", const std::string& link_token = "") {
    auto answer = Client().RegisterDevice({.device_id = "device-" + name + "-1",
                                           .name = name,
                                           .country = "Iceland",
                                           .location = "Reykjavik, Capital",
                                           .link_token = link_token});
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void. On failure the caller gets empty strings, and its own checks fail after
    // this.
    EXPECT_TRUE(answer) << answer.error().message();
    if (!answer) return {};
    return {answer->device.device_id, answer->tokens.access_token, answer->tokens.refresh_token};
  }
  // This client carries both the access token and the device identifier, the pair the service
  // checks on device requests.
  DeviceApiClient ClientOf(const Registered& device) const {
    return Client(device.access_token, device.device_id);
  }

  std::vector<std::string> Log() const {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // The fixed start value makes times the service stamps independent of the wall clock. It is
  // atomic because the service's now function reads it from handler threads.
  std::atomic<int64_t> now_seconds_{1'800'000'000};
  mutable std::mutex log_mu_;
  std::vector<std::string> log_;  // guarded by log_mu_
  std::unique_ptr<DevApi> api_;
  std::ostringstream out_, err_;
  std::istringstream in_;
  // The client writes its user-facing messages into out_ and err_, so tests can search what was
  // printed, as the no-chain test does with out_.
  console::Console console_{out_, err_, in_, false};
};

TEST_F(DevApiTest, RegistrationIssuesTheIdentifierAndTokensALoginRenews) {
  const Registered device = Register();
  EXPECT_EQ(device.device_id, "device-box-1");
  EXPECT_THAT(device.access_token, StartsWith("dev-at-"));
  EXPECT_NE(device.access_token, device.refresh_token);

  // Login needs no token, only the device identifier in the client and the body.
  auto login = Client("", device.device_id).Login({.device_id = device.device_id, .name = "box"});
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_NE(login->tokens.access_token, device.access_token);
  // Both the old and the new token stay valid until they expire.
  for (const std::string& token : {device.access_token, login->tokens.access_token}) {
    auto reply = Client(token, device.device_id).SubmitHeartbeat("{}");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->outcome(), deviceapi::HeartbeatOutcome::kAccepted);
  }
  ASSERT_TRUE(api_->Device(device.device_id));
  // One heartbeat was accepted per token in the loop above, hence 2.
  EXPECT_EQ(api_->Device(device.device_id)->heartbeats, 2);
}

TEST_F(DevApiTest, ATakenIdentifierGetsANewOneAndTheOldDeviceKeepsItsOwn) {
  const Registered first = Register();
  const Registered second = Register();
  // Both registrations asked for "device-box-1". The second got "-2" appended, while the first
  // kept its identifier and tokens.
  EXPECT_EQ(second.device_id, "device-box-1-2");
  EXPECT_NE(second.access_token, first.access_token);
  EXPECT_EQ(api_->Devices().size(), 2u);
}

TEST_F(DevApiTest, LoginOfAnUnknownDeviceFails) {
  auto login = Client("", "nobody").Login({.device_id = "nobody", .name = "x"});
  ASSERT_FALSE(login);
  EXPECT_THAT(login.error().message(), StartsWith("login failed with status 404: "));
}

TEST_F(DevApiTest, TokensAreRefusedWhenUnknownOrMissing) {
  const Registered device = Register();
  struct Case {
    std::string token;
    int want;
  };
  // ASSERT_TRUE(reply) only means the request completed; the HTTP status is in reply->status. An
  // empty token, an invented one and the refresh token are all refused with 401, so a refresh
  // token never works as an access token.
  for (const Case& c : {Case{"", 401}, Case{"dev-at-made-up", 401}, Case{device.refresh_token, 401},
                        Case{device.access_token, 404}}) {
    // 404: a known token, but no tunnel allocated yet.
    auto reply = Client(c.token, device.device_id)
                     .FetchTunnelConfig(deviceapi::TunnelConfigOptions::Reconfigure());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.want) << c.token;
  }
}

class ExpiringTokens : public DevApiTest {
 protected:
  // A 60-second lifetime means the boundary can be crossed by moving now_seconds_ a few seconds.
  void SetUp() override { StartService({.token_lifetime = std::chrono::seconds(60)}); }
};

TEST_F(ExpiringTokens, ATokenExpiresAfterItsLifetimeAndALoginGivesAWorkingOne) {
  const Registered device = Register();
  auto send = [&](const std::string& token) {
    return Client(token, device.device_id).SubmitHeartbeat("{}")->outcome();
  };
  // Worked example: the token is issued at the start time T. At T+59 it is still accepted; at T+60
  // it is refused, so a token is valid only while less than the lifetime has passed.
  now_seconds_ += 59;
  EXPECT_EQ(send(device.access_token), deviceapi::HeartbeatOutcome::kAccepted);
  now_seconds_ += 1;
  EXPECT_EQ(send(device.access_token), deviceapi::HeartbeatOutcome::kUnauthorized);

  auto login = Client("", device.device_id).Login({.device_id = device.device_id, .name = "box"});
  ASSERT_TRUE(login);
  EXPECT_EQ(send(login->tokens.access_token), deviceapi::HeartbeatOutcome::kAccepted);
}

TEST_F(DevApiTest, AHeartbeatForAnotherDeviceOrNotJsonIsRefused) {
  const Registered box = Register("box");
  const Registered other = Register("other");
  // Each case is refused differently. Box's valid token for another registered device gives 401, a
  // device the service never saw gives 404, and a body that is not JSON gives 400. Since all three
  // were refused, the count checked next is still 0.
  EXPECT_EQ(Client(box.access_token, other.device_id).SubmitHeartbeat("{}")->status, 401);
  EXPECT_EQ(Client(box.access_token, "device-gone").SubmitHeartbeat("{}")->status, 404);
  EXPECT_EQ(ClientOf(box).SubmitHeartbeat("not json")->status, 400);
  EXPECT_EQ(api_->Device(box.device_id)->heartbeats, 0);

  ASSERT_EQ(ClientOf(box).SubmitHeartbeat(R"({"cpu":12})")->status, 200);
  // The stored heartbeat is the parsed payload, compared as JSON and not as the text that was
  // sent.
  EXPECT_EQ(api_->Device(box.device_id)->last_heartbeat, json::Json({{"cpu", 12}}));
}

TEST_F(DevApiTest, ALinkTokenLinksOnceWithinItsLifetime) {
  const Registered device = Register();
  auto token = api_->IssueLinkToken(kWallet);
  ASSERT_TRUE(token);

  auto linked = ClientOf(device).LinkDevice({.device_id = device.device_id, .token = *token});
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(linked->device.wallet_address, kWallet);
  EXPECT_TRUE(linked->device.is_reward_eligible);
  EXPECT_EQ(api_->Device(device.device_id)->wallet_address, kWallet);

  // Used, unknown and expired tokens all get the guidance to fetch a new one.
  auto again = ClientOf(device).LinkDevice({.device_id = device.device_id, .token = *token});
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("Generate a new link token"));
  auto unknown = ClientOf(device).LinkDevice({.device_id = device.device_id, .token = "link-x"});
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), StartsWith("Link token is invalid"));
  // This token is issued at the current clock, before the move, so its whole lifetime passes with
  // the next line.
  auto late = api_->IssueLinkToken(kWallet);
  // The clock moves exactly kLinkTokenLifetime, 15 minutes or 900 seconds. Reaching the full
  // lifetime already counts as expired.
  now_seconds_ += std::chrono::seconds(kLinkTokenLifetime).count();
  auto expired = ClientOf(device).LinkDevice({.device_id = device.device_id, .token = *late});
  ASSERT_FALSE(expired);
  EXPECT_THAT(expired.error().message(), StartsWith("Link token has expired"));
}

TEST_F(DevApiTest, ARegistrationWithALinkTokenIsLinkedAtOnce) {
  auto token = api_->IssueLinkToken(kWallet);
  const Registered device = Register("box", *token);
  EXPECT_EQ(api_->Device(device.device_id)->wallet_address, kWallet);

  // The token was consumed by the registration above. Reusing it fails the whole registration with
  // 410, and no device "d" is created.
  auto refused = Client().RegisterDevice({.device_id = "d", .name = "n", .link_token = *token});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("registration failed with status 410: "));
  EXPECT_FALSE(api_->Device("d"));
}

TEST_F(DevApiTest, WalletRegistrationIssuesANewTokenAndOpensTheReferralProgram) {
  const Registered device = Register();
  auto wallet = ClientOf(device).RegisterWallet(kWallet);
  ASSERT_TRUE(wallet) << wallet.error().message();
  EXPECT_TRUE(wallet->success);
  EXPECT_NE(wallet->access_token, device.access_token);
  EXPECT_EQ(wallet->wallet_address, kWallet);

  // This client carries only the access token the wallet registration issued, with no device
  // identifier.
  auto code = Client(wallet->access_token).GenerateReferralCodeSilent({.user_address = kWallet});
  ASSERT_TRUE(code) << code.error().message();
  // A referral code is 8 characters long.
  EXPECT_EQ(code->code.size(), 8u);
  // Asking again gives the same code.
  EXPECT_EQ(Client(wallet->access_token).GenerateReferralCodeSilent({kWallet})->code, code->code);

  // An empty wallet address is refused by the service, and the client reports the service's
  // message verbatim after "API error: ".
  auto missing = Client(device.access_token).RegisterWallet("");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "API error: walletAddress is required");
}

TEST_F(DevApiTest, AnUnknownWalletLeadsTheReferralCommandsToRegisterIt) {
  const Registered device = Register();
  std::string kept;
  // The recovery path registers the unknown wallet and passes the response to this callback, which
  // keeps the new access token. The command itself still fails and asks the user to retry.
  deviceapi::WalletRecovery recovery{console_, kWallet,
                                     [&](const deviceapi::WalletRegistrationResponse& response) {
                                       kept = response.access_token;
                                       return Ok();
                                     }};
  auto code = ClientOf(device).GenerateReferralCode({.user_address = kWallet}, recovery);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message(), "wallet registered successfully - please retry your command");
  EXPECT_THAT(kept, StartsWith("dev-at-"));
  // The retry uses the token the recovery kept. It succeeds now that the wallet is registered.
  EXPECT_TRUE(Client(kept).GenerateReferralCode({.user_address = kWallet}, recovery));
}

TEST_F(DevApiTest, ApplyingACodeIsCountedInTheReferrersStatistics) {
  const Registered referrer = Register("a");
  const Registered referee = Register("b");
  ASSERT_TRUE(ClientOf(referrer).RegisterWallet(kWallet));
  ASSERT_TRUE(ClientOf(referee).RegisterWallet(kOtherWallet));
  const std::string code = ClientOf(referrer).GenerateReferralCodeSilent({kWallet})->code;

  struct Case {
    std::string code;
    std::string referee;
    std::string want_error;  // empty: applied
  };
  // The cases run in order against one service, so order matters. The four refusals leave nothing
  // applied. The fourth case applies the code, and the fifth fails only because the fourth
  // succeeded. This leaves exactly one referral in the statistics.
  const Case cases[] = {
      {"ZZZZZZZZ", kOtherWallet, "Referral code not found"},
      {code, kWallet, "You cannot apply your own referral code"},
      {code, "0xunknown", "Please register your wallet first"},
      {code, kOtherWallet, ""},
      {code, kOtherWallet, "A referral code was already applied"},
  };
  for (const Case& c : cases) {
    auto applied =
        ClientOf(referee).ApplyReferralCodeSilent({.code = c.code, .referee_address = c.referee});
    if (c.want_error.empty()) {
      EXPECT_TRUE(applied) << applied.error().message();
    } else {
      ASSERT_FALSE(applied) << c.code << " " << c.referee;
      EXPECT_EQ(applied.error().message(), c.want_error);
    }
  }
  auto stats = ClientOf(referrer).FetchReferralStatsSummary(kWallet);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->data.code, code);
  EXPECT_EQ(stats->data.total_referrals, 1);
  EXPECT_EQ(stats->data.pending_referrals, 1);
  ASSERT_EQ(stats->data.referrals.size(), 1u);
  EXPECT_EQ(stats->data.referrals[0].referee_address, kOtherWallet);
  // now_seconds_ never moves in this test, so the stamp expected here is a fixed string.
  EXPECT_EQ(stats->data.referrals[0].referred_at, "2027-01-15T08:00:00Z");
}

TEST_F(DevApiTest, OnChainRegistrationsGiveATransaction) {
  const Registered device = Register();
  auto user = ClientOf(device).RegisterUserOnBlockchain(
      {.device_id = device.device_id, .user_address = kWallet, .profile_hash = "h", .user_type = 1},
      console_);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_FALSE(user->placeholder);
  EXPECT_THAT(user->transaction_id, StartsWith("0x"));
  // 66 characters is the "0x" prefix plus 64 more.
  EXPECT_EQ(user->transaction_id.size(), 66u);
  auto node = ClientOf(device).RegisterNodeOnBlockchain({.device_id = device.device_id}, console_);
  ASSERT_TRUE(node);
  // Each on-chain request gets its own transaction identifier.
  EXPECT_NE(node->transaction_id, user->transaction_id);
}

class WithoutChain : public DevApiTest {
 protected:
  // With chain_endpoints false, the two on-chain endpoints answer 404. The client then returns a
  // placeholder result instead of an error, and prints a notice on console_.
  void SetUp() override { StartService({.chain_endpoints = false}); }
};

TEST_F(WithoutChain, OnChainRegistrationsGetThePlaceholder) {
  const Registered device = Register();
  auto user = ClientOf(device).RegisterUserOnBlockchain({.device_id = device.device_id}, console_);
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->placeholder);
  EXPECT_THAT(out_.str(), HasSubstr("Device API blockchain endpoint not available (status 404)"));
}

TEST_F(DevApiTest, AnAllocatedTunnelHasAConfigurationForTheAgent) {
  // The name "My Box" gives a subdomain starting "my-box-", lowercased with the space made a
  // hyphen and followed by a suffix. The full domain adds "." and the default tunnel_domain.
  const Registered device = Register("My Box");
  auto allocated = ClientOf(device).AllocateTunnel({.device_id = device.device_id});
  ASSERT_TRUE(allocated) << allocated.error().message();
  EXPECT_TRUE(allocated->success);
  EXPECT_THAT(allocated->data.subdomain, StartsWith("my-box-"));
  EXPECT_EQ(allocated->full_domain, allocated->data.subdomain + ".tunnel.localhost");
  EXPECT_EQ(allocated->data.target_port, 4222);
  // Allocating again gives the same tunnel.
  EXPECT_EQ(ClientOf(device).AllocateTunnel({device.device_id})->data.tunnel_id,
            allocated->data.tunnel_id);

  auto reply = ClientOf(device).FetchTunnelConfig(deviceapi::TunnelConfigOptions::NodeFetch());
  ASSERT_TRUE(reply);
  // NodeFetch reaches a 200 here only because a tunnel was allocated above. The earlier token test
  // got 404 for a device without one.
  ASSERT_EQ(reply->outcome(), deviceapi::TunnelConfigOutcome::kOk);
  auto config = reply->Decode();
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->data.tunnel_id, allocated->data.tunnel_id);
  // The tunnel secret is 64 characters long.
  EXPECT_EQ(config->data.tunnel_secret.size(), 64u);
  ASSERT_EQ(config->data.ingress_rules.size(), 1u);
  EXPECT_EQ(config->data.ingress_rules[0].service, "http://localhost:4222");
  const json::Json& cloudflared = config->data_json["cloudflaredConfig"];
  EXPECT_EQ(cloudflared["tunnel"], allocated->data.tunnel_id);
  // The generated configuration ends with a catch-all ingress rule answering 404, after the rule
  // for the allocated service.
  EXPECT_EQ(cloudflared["ingress"].back()["service"], "http_status:404");
}

TEST_F(DevApiTest, RemovalsFindNothingTheSecondTime) {
  const Registered device = Register();
  const std::string tunnel = ClientOf(device).AllocateTunnel({device.device_id})->data.tunnel_id;
  struct Step {
    std::function<Result<deviceapi::RemovalReply>()> remove;
    deviceapi::RemovalOutcome want;
  };
  auto delete_tunnel = [&] { return ClientOf(device).DeleteTunnel(tunnel); };
  auto deregister = [&] { return ClientOf(device).DeregisterDevice(device.device_id); };
  // The steps run in order on one service. Deleting the tunnel removes it, deleting it again finds
  // nothing, and deregistering then removes the device itself.
  for (const Step& step : {Step{delete_tunnel, deviceapi::RemovalOutcome::kRemoved},
                           Step{delete_tunnel, deviceapi::RemovalOutcome::kAlreadyRemoved},
                           Step{deregister, deviceapi::RemovalOutcome::kRemoved}}) {
    auto removed = step.remove();
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(removed->outcome, step.want);
  }
  // A deregistered device is gone from the service's state, not just marked.
  EXPECT_FALSE(api_->Device(device.device_id));
  // The device's tokens went with it.
  EXPECT_EQ(ClientOf(device).SubmitHeartbeat("{}")->status, 401);
}

TEST_F(DevApiTest, AnotherDevicesTunnelOrDeviceCannotBeRemoved) {
  const Registered owner = Register("a");
  const Registered other = Register("b");
  const std::string tunnel = ClientOf(owner).AllocateTunnel({owner.device_id})->data.tunnel_id;
  // Both removals fail for the other device's client. The owner's record, checked next, still
  // holds its tunnel.
  EXPECT_FALSE(ClientOf(other).DeleteTunnel(tunnel));
  EXPECT_FALSE(ClientOf(other).DeregisterDevice(owner.device_id));
  EXPECT_EQ(api_->Device(owner.device_id)->tunnel_id, tunnel);
}

TEST_F(DevApiTest, EveryRequestIsLoggedWithoutItsToken) {
  const Registered device = Register();
  ASSERT_TRUE(ClientOf(device).CheckHealth());
  ASSERT_TRUE(ClientOf(device).SubmitHeartbeat("{}"));
  const auto log = Log();
  // Exactly one line per HTTP request: registration, health check and heartbeat. The
  // api_->Device-style owner calls are not requests, and none are made here.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_THAT(log[0], StartsWith("POST /api/auth/register 201 "));
  EXPECT_THAT(log[1], StartsWith("GET /health 200 "));
  EXPECT_THAT(log[2], StartsWith("POST /api/heartbeat/submit 200 "));
  // The access tokens start with "dev-at-", so no line may contain that prefix.
  for (const std::string& line : log) EXPECT_THAT(line, Not(HasSubstr("dev-at-")));
}

TEST(DevApiStateFile, TheStateOutlivesTheProcessInAPrivateFile) {
  testing::TempDir dir;
  const auto file = dir.path() / "state.json";
  std::string device_id, token;
  {
    // A silent log keeps test output clean. The inner scope destroys this first service before the
    // second is created, so the second reads the file as the first left it.
    auto api = DevApi::Create({.port = 0, .state_file = file, .log = [](std::string_view) {}});
    ASSERT_TRUE(api && (*api)->Start());
    auto answer = DeviceApiClient((*api)->url(), "", "").RegisterDevice({.name = "box"});
    ASSERT_TRUE(answer);
    device_id = answer->device.device_id;
    token = answer->tokens.access_token;
    // The state file holds tokens, and the test expects no access at all for other users.
    EXPECT_EQ(testing::OthersAccess(file), std::filesystem::perms::none);
  }
  // A new service reads the same file. The token issued by the first run still works, so tokens,
  // devices and heartbeat counts all survive a restart.
  auto api = DevApi::Create({.port = 0, .state_file = file, .log = [](std::string_view) {}});
  ASSERT_TRUE(api && (*api)->Start());
  EXPECT_EQ(DeviceApiClient((*api)->url(), token, device_id).SubmitHeartbeat("{}")->status, 200);
  EXPECT_EQ((*api)->Device(device_id)->heartbeats, 1);
}

TEST(DevApiStateFile, AFileThatIsNoStateIsRefused) {
  testing::TempDir dir;
  // Three contents are refused: text that is not JSON, JSON that is not an object, and an object
  // with only a devices field. Each must fail Create, not start with an empty state.
  for (const char* content : {"not json", "[]", R"({"devices": {}})"}) {
    const auto file = dir.path() / "state.json";
    // The same path is overwritten on each iteration, so each case reads only its own content.
    testing::WriteText(file, content);
    auto api = DevApi::Create({.port = 0, .state_file = file});
    ASSERT_FALSE(api) << content;
    EXPECT_THAT(api.error().message(), StartsWith("failed to read state " + file.string()));
  }
}

TEST(DevApiCommandLine, FlagsAndTheirErrors) {
  // Flags take their value either as the next argument or after "=". --link-token may repeat, and
  // its wallets are kept in order.
  auto line = ParseCommandLine({"--port", "0", "--state=s.json", "--token-lifetime", "30",
                                "--no-chain", "--link-token", "0xa", "--link-token=0xb"});
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(line->options.port, 0);
  EXPECT_EQ(line->options.state_file, "s.json");
  EXPECT_EQ(line->options.token_lifetime, std::chrono::seconds(30));
  EXPECT_FALSE(line->options.chain_endpoints);
  EXPECT_EQ(line->link_token_wallets, (std::vector<std::string>{"0xa", "0xb"}));

  // With no arguments, the options keep their defaults.
  auto defaults = ParseCommandLine({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->options.port, 3443);
  EXPECT_EQ(defaults->options.address, "127.0.0.1");
  EXPECT_TRUE(ParseCommandLine({"-h"})->help);

  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Each message names the offending flag and value. StartsWith allows text after them. A lifetime
  // of 0 is refused, a value on the boolean --no-chain makes it an unknown argument, and
  // "--state=" is refused separately from a missing value.
  for (const Case& c : {
           Case{{"--port", "70000"},
                "invalid value for --port: \"70000\" (a number from 0 to 65535)"},
           Case{{"--port", "12x"}, "invalid value for --port: \"12x\" (a number from 0 to 65535)"},
           Case{{"--token-lifetime", "0"}, "invalid value for --token-lifetime: \"0\""},
           Case{{"--state"}, "flag needs an argument: --state"},
           Case{{"--state="}, "flag needs a non-empty argument: --state"},
           Case{{"--bogus"}, "unknown argument: --bogus"},
           Case{{"--no-chain=1"}, "unknown argument: --no-chain=1"},
       }) {
    auto parsed = ParseCommandLine(c.args);
    ASSERT_FALSE(parsed) << c.want;
    EXPECT_THAT(parsed.error().message(), StartsWith(c.want));
  }
}

}  // namespace
}  // namespace tarnix::devapi
