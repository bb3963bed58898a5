// The registration wizard against the local Device API, with piped answers and fake hooks: the
// fresh machine, names, stored registrations kept or replaced, the node menus, the on-chain
// placeholder, referral codes and the port check.
#include "wizard/wizard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "devapi/devapi.h"
#include "deviceapi/session.h"
#include "tests/support/patterns.h"
#include "tests/support/temp_home.h"

namespace tarnix::wizard {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Must equal console::Rule(console::kReportRuleWidth) plus a newline, because the expected outputs
// embed it where the wizard prints its rule.
const std::string kRule = "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n";
// A fixed address the referrer's device registers, so the service can issue a code for it.
constexpr const char* kWallet = "0x00000000000000000000000000000000000000a1";

// Every test gets its own local Device API and a temporary home, so stored records and requests
// never leak between tests.
class WizardTest : public ::testing::Test {
 protected:
  // The default service, with its chain endpoints.
  void SetUp() override { StartService({}); }

  void StartService(devapi::Options options) {
    // Port 0 lets the system choose a free port; api_->url() then carries the real one.
    options.port = 0;
    // The log callback can run on the service's threads, hence the lock.
    options.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Keeps the text up to the second space: a line "POST /x 200" is kept as "POST /x"; a line
      // with only one space is kept whole.
      requests_.emplace_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
    };
    // The created service is taken as given; a failed Create is not handled here.
    api_ = std::move(*devapi::DevApi::Create(std::move(options)));
    ASSERT_TRUE(api_->Start());
    // The local setting makes the config print the local-development line the full-output test
    // expects.
    home_.env().Set("NODE_ENV", "local");
    home_.env().Set("DEVICE_API_URL", api_->url());
    // The host lookups go to loopback port 9, so no test reaches an outside service.
    for (const char* name : {"TARNIX_GEOLOCATION_PRIMARY_URL", "TARNIX_GEOLOCATION_SECONDARY_URL",
                             "TARNIX_IP_ECHO_URL"}) {
      home_.env().Set(name, "http://127.0.0.1:9");
    }
  }

  // The hooks, recording which were called; the tunnel allocation stores a tunnel.
  Hooks FakeHooks() {
    // Each hook records its name in calls_, so tests can check which hooks ran and in what order.
    return Hooks{
        .check_port_conflict = [this](int port) -> Status {
          calls_.push_back("port " + std::to_string(port));
          // With port_error_ set, the wizard must return this error unchanged.
          return port_error_ ? std::unexpected(*port_error_) : Ok();
        },
        .setup_tunnel = [this](config::Config&) -> Status {
          calls_.push_back("setup tunnel");
          // The tunnel set-up always fails, so every run goes through the "continuing without
          // tunnel" warning.
          return Fail("network setup failed - please try again");
        },
        .allocate_tunnel = [this](config::Config& config) -> Status {
          calls_.push_back("allocate tunnel");
          // Stores and saves a tunnel id, which is why the summaries show "Tunnel: tun-1".
          config.tunnel_id = "tun-1";
          return config.Save();
        },
        .prompt_auto_start =
            [this] {
              calls_.push_back("auto-start");
              return Ok();
            },
        .start_welcome_server =
            [this](const config::Config&) {
              calls_.push_back("welcome server");
              return Ok();
            },
        .heartbeat_running = [] { return false; },
        .heartbeat_normal_mode = {},
        .node_loop = {},
        .default_device_name = [this] { return host_name_; },
    };
  }

  // Runs the wizard with these answers; returns what it printed.
  std::string Run(const std::string& answers, Flags flags = {}) {
    // Uses a fresh set of fake hooks for each run.
    return Run(answers, FakeHooks(), std::move(flags));
  }
  std::string Run(const std::string& answers, const Hooks& hooks, Flags flags = {}) {
    std::ostringstream out, err;
    std::istringstream in(answers);
    // The last argument false gives uncoloured output; the chain test passes true and expects
    // escape codes.
    console::Console console(out, err, in, false);
    // Kept in result_ for the assertions; only standard output is returned and the error stream is
    // dropped.
    result_ = RegisterDevice(flags, console, hooks);
    return out.str();
  }

  // Reads the record back from disk, so it shows what was saved rather than what the wizard held
  // in memory.
  config::Config Stored() {
    std::ostringstream out, err;
    std::istringstream in;
    console::Console console(out, err, in, false);
    return *config::LoadConfig(console);
  }

  // A machine registered in an earlier run: device, user (with a wallet the service knows) and
  // node.
  void RegisterEarlier() {
    // Answers: Enter keeps the name, then name, email, "y" for the node, "2" for Premium and "2"
    // for Compute.
    Run("\nAda\nada@example.test\ny\n2\n2\n");
    ASSERT_TRUE(result_) << result_.error().message();
    ASSERT_TRUE(Stored().user && Stored().node);
    std::lock_guard lock(mu_);
    // Cleared so each test sees only its own requests and hook calls.
    requests_.clear();
    calls_.clear();
  }

  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  testing::TempHome home_;
  std::unique_ptr<devapi::DevApi> api_;
  std::mutex mu_;
  std::vector<std::string> requests_;  // "METHOD /path", guarded by mu_
  std::vector<std::string> calls_;
  std::optional<Error> port_error_;
  // A name the validator accepts, so the default is offered as it is.
  std::string host_name_ = "homebox";
  Status result_;
};

TEST_F(WizardTest, AFreshMachinePressingEnterEverywhere) {
  // With no input every answer is empty, so each question takes its default.
  const std::string out = Run("");
  ASSERT_TRUE(result_) << result_.error().message();
  const config::Config stored = Stored();
  ASSERT_TRUE(stored.user);
  const config::UserProfile& user = *stored.user;
  EXPECT_THAT(stored.device_id, StartsWith("device-"));
  EXPECT_EQ(api_->Device(stored.device_id)->name, "homebox");
  // Empty name and email answers are stored as they are.
  EXPECT_EQ(user.name, "");
  EXPECT_EQ(user.email, "");
  EXPECT_EQ(user.user_type, "PROVIDER");
  EXPECT_THAT(user.wallet_address, testing::ContainsPattern("^0x[0-9a-f]{40}$"));
  // The local service's chain endpoint answers with a full transaction hash, so the success path
  // is taken.
  EXPECT_THAT(user.transaction_hash, testing::ContainsPattern("^0x[0-9a-f]{64}$"));
  EXPECT_FALSE(stored.node);
  // The referral code generated at the end is stored.
  EXPECT_EQ(stored.referral_code.size(), 8u);
  // The wallet registration tied the user's wallet to the device on the service.
  EXPECT_EQ(api_->Device(stored.device_id)->wallet_address, user.wallet_address);

  // The token of the registration, masked; the wallet registration replaced it since.
  const std::string token_label = "   Debug: Access Token: ";
  // Cuts the masked token out of the output, from the end of the label to the line's newline.
  const size_t token_at = out.find(token_label);
  ASSERT_NE(token_at, std::string::npos);
  const size_t token_start = token_at + token_label.size();
  const std::string masked = out.substr(token_start, out.find('\n', token_at) - token_start);
  EXPECT_THAT(masked, testing::ContainsPattern("^dev-\\.\\.\\.[0-9a-f]{4}$"));
  const std::string api_line = "Using Device API URL for local development (NODE_ENV=local)\n";
  // Prompts end without a newline, so each is followed directly by the next output line.
  const std::string want =
      "Starting complete Tarnix registration...\n"
      "   This will register your device, user profile, and optionally your node\n"
      "\n"
      "\nStep 1: Device Registration\n"
      "   Default Device Name: homebox\n"
      "   Enter device name (or press Enter to use default): "
      "Detecting device location...\n"
      "Location detected: Somewhere on Planet Earth\n"
      "Device registered successfully\n"
      "✅ Network allocation successful\n"
      "⚠️  network setup failed - please try again\n"
      "   Continuing without tunnel - you can retry later\n"
      "Device registration completed\n"
      "\n🚀 Ready to start your Tarnix node!\n"
      "To start the node with welcome interface and monitoring:\n"
      "   Run: tarnix device heartbeat start\n"
      "\nThis will start:\n"
      "   • Welcome interface at http://localhost:4222\n"
      "   • Heartbeat monitoring service\n"
      "   • Network tunnel management\n"
      "\nStep 2: User Registration\n"
      "   Enter your full name: "
      "   Enter your email: "
      "   Wallet Address: " +
      user.wallet_address +
      "\n"
      "   Profile Hash: " +
      user.profile_hash + "\n" + api_line +
      "   Registering user on blockchain...\n"
      "   Debug: Device API URL: " +
      api_->url() +
      "\n"
      "   Debug: Profile Hash: " +
      user.profile_hash +
      "\n"
      "   Debug: Access Token: " +
      masked +
      "\n"
      "   Blockchain registration successful: " +
      user.transaction_hash +
      "\n"
      "📝 Registering wallet with Device API...\n"
      "✅ Wallet registered successfully!\n"
      "User registration completed\n"
      "\nStep 3: Node Registration (Optional)\n"
      "   Do you want to register this device as a node provider? (y/N): "
      "Skipped node registration\n"
      "\nRegistration Complete!\n" +
      kRule + "Device ID: " + stored.device_id +
      "\n"
      "User:  (PROVIDER)\n"
      "Wallet: " +
      user.wallet_address +
      "\n"
      "Tunnel: tun-1 (Port 4222)\n" +
      kRule +
      "\nDevice Management Commands:\n"
      "   tarnix device tunnel status    - Check tunnel status\n"
      "   tarnix device heartbeat status - Check heartbeat service\n"
      "   tarnix device status           - Check overall device status\n"
      "   tarnix device heartbeat stop   - Stop heartbeat monitoring\n"
      "\n"
      "Starting welcome interface for registration preview...\n"
      "Registration preview available at: http://localhost:4222\n"
      "(Note: This preview will close when registration ends)\n"
      "\n"
      "🎁 Generating your referral code...\n"
      "\n"
      "✅ Your Referral Code: " +
      stored.referral_code +
      "\n"
      "\n"
      "📋 Share this code with friends to earn rewards!\n"
      "   • View stats: tarnix referral status\n"
      "   • Share code: " +
      stored.referral_code +
      "\n"
      "\n" +
      kRule +
      "🎉 Registration Complete!\n"
      "\nTo start your Tarnix node with persistent services:\n"
      "   tarnix device heartbeat start\n"
      "\nThis will provide:\n"
      "   • Welcome interface at http://localhost:4222\n"
      "   • Heartbeat monitoring service\n"
      "   • Network tunnel management\n" +
      kRule;
  // The whole output is compared, so any change in wording or order has to be made here too.
  EXPECT_EQ(out, want);
  // Port check first, allocation before set-up, then auto-start, and the welcome server last.
  EXPECT_EQ(calls_, (std::vector<std::string>{"port 4222", "allocate tunnel", "setup tunnel",
                                              "auto-start", "welcome server"}));
}

TEST_F(WizardTest, AHostNameWithAMakersWordOffersTheSuggestion) {
  // A host name the validator rejects, so the suggestion path is taken.
  host_name_ = "Dell-XPS";
  const std::string out = Run("");
  ASSERT_TRUE(result_) << result_.error().message();
  EXPECT_THAT(out, HasSubstr("   ⚠️  Default hostname contains brand names\n"
                             "   Suggested Device Name: Personal Device\n"
                             "   Enter device name (or press Enter to use suggestion): "));
  // The empty answer accepted the suggested name, and that name was registered.
  EXPECT_EQ(api_->Device(Stored().device_id)->name, "Personal Device");
}

TEST_F(WizardTest, AnInvalidTypedNameShowsWhyAndAsksAgain) {
  // The first typed name is rejected and the second accepted, so the name prompt appears twice.
  const std::string out = Run("Dell Inspiron Gaming Intel Box\nStudy Room\n");
  ASSERT_TRUE(result_) << result_.error().message();
  const std::string question =
      "   Default Device Name: homebox\n"
      "   Enter device name (or press Enter to use default): ";
  const size_t first = out.find(question);
  ASSERT_NE(first, std::string::npos);
  const size_t second = out.find(question, first + 1);
  ASSERT_NE(second, std::string::npos);
  // The text printed between the two prompts: the rejection and its suggestions.
  const std::string between = out.substr(first + question.size(), second - first - question.size());
  EXPECT_THAT(between, StartsWith("   ❌ Invalid device name: "));
  EXPECT_THAT(between, HasSubstr("   💡 Suggestions:\n"));
  size_t suggestions = 0;
  for (size_t at = between.find("      - "); at != std::string::npos;
       at = between.find("      - ", at + 1)) {
    ++suggestions;
  }
  // The wizard lists at most three suggestions.
  EXPECT_GE(suggestions, 1u);
  EXPECT_LE(suggestions, 3u);
  EXPECT_EQ(api_->Device(Stored().device_id)->name, "Study Room");
}

TEST_F(WizardTest, EverythingAlreadyRegisteredIsKeptWithoutRequests) {
  RegisterEarlier();
  const config::Config before = Stored();
  ASSERT_TRUE(before.user && before.node);
  // Enter (device), Enter (user), y (node question), Enter (keep the node).
  const std::string out = Run("\n\ny\n\n");
  ASSERT_TRUE(result_) << result_.error().message();
  // Nothing is registered again; the only request is the referral code generation at the end.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"POST /api/referral/generate-code"}));
  // A stored token makes set-up run, while allocation and auto-start belong only to a fresh
  // registration.
  EXPECT_EQ(calls_, (std::vector<std::string>{"port 4222", "setup tunnel", "welcome server"}));
  // The record on disk is unchanged.
  EXPECT_EQ(Stored(), before);
  EXPECT_THAT(out, AllOf(HasSubstr("Device already registered\n"
                                   "   Device ID: " +
                                   before.device_id + "\n"),
                         HasSubstr("User profile already exists\n"
                                   "   Name: Ada\n"
                                   "   Email: ada@example.test\n"
                                   "   Type: PROVIDER\n"),
                         HasSubstr("Node already registered\n"
                                   "   Node ID: " +
                                   before.node->node_id +
                                   "\n"
                                   "   Tier: PREMIUM\n"
                                   "   Provider Type: COMPUTE\n"),
                         HasSubstr("Device ID: " + before.device_id +
                                   "\n"
                                   "User: Ada (PROVIDER)\n"
                                   "Wallet: " +
                                   before.user->wallet_address +
                                   "\n"
                                   "Node: " +
                                   before.node->node_id +
                                   " (PREMIUM)\n"
                                   "Node Address: " +
                                   before.node->node_address +
                                   "\n"
                                   "Tunnel: tun-1 (Port 4222)\n")));
  // Keeping the device skips the step 1 heading and its questions.
  EXPECT_THAT(out, Not(HasSubstr("Step 1: Device Registration")));
}

// The node's loop renews the tokens on its own thread while the wizard goes on with a copy that
// holds the old ones: the wizard's next steps use the new tokens, and neither its saves nor the
// end of the run bring the old ones back into the file.
TEST_F(WizardTest, TokensTheNodeRenewedMeanwhileSurviveTheWizardsSaves) {
  RegisterEarlier();
  const config::Config before = Stored();
  // The record starts empty; the wizard adopts the loaded record into it.
  auto record = std::make_shared<config::SharedConfig>(config::Config{});
  Hooks hooks = FakeHooks();
  hooks.record = record;
  std::string renewed;
  hooks.setup_tunnel = [&](config::Config& config) -> Status {
    // As the node's hooks do, the record takes the wizard's copy first; then the loop's renewal
    // runs on a thread of its own, after this hook has returned as far as the wizard knows.
    (void)record->Sync(config);
    // Joined at once, so the renewal is complete before the hook returns.
    std::jthread([&] {
      std::ostringstream out, err;
      std::istringstream in;
      console::Console quiet(out, err, in, false);
      deviceapi::Session session(record, quiet);
      EXPECT_TRUE(session.RefreshAccessToken());
      renewed = record->Get().access_token;
    }).join();
    return Fail("network setup failed - please try again");
  };
  // Enter (keep the device), n (register the user again): a name, an email; no node.
  Run("\nn\nBea\nbea@example.test\n\n", hooks);
  ASSERT_TRUE(result_) << result_.error().message();
  ASSERT_FALSE(renewed.empty());
  // The renewal must really have produced a new token, or the test would prove nothing.
  ASSERT_NE(renewed, before.access_token);
  const config::Config stored = Stored();
  ASSERT_TRUE(stored.user);
  EXPECT_EQ(stored.user->name, "Bea");
  // The wallet registration ran with the renewed token and its own answer is what is kept.
  EXPECT_NE(stored.access_token, before.access_token);
  // The file and the shared record end with the same token.
  EXPECT_EQ(stored.access_token, record->Get().access_token);
  EXPECT_NE(stored.refresh_token, before.refresh_token);
}

TEST_F(WizardTest, AnswersOtherThanYesToTheDeviceQuestionRegisterAgain) {
  RegisterEarlier();
  const config::Config before = Stored();
  // "n" to the device question, Enter at the name, then keep the user and skip the node.
  Run("n\n\n\n\n");
  ASSERT_TRUE(result_) << result_.error().message();
  const config::Config after = Stored();
  EXPECT_NE(after.device_id, before.device_id);
  EXPECT_NE(after.access_token, before.access_token);
  EXPECT_NE(after.refresh_token, before.refresh_token);
  EXPECT_TRUE(api_->Device(after.device_id));
  // The old device stays on the service; re-registering adds a second one.
  EXPECT_EQ(api_->Devices().size(), 2u);
  // The user profile survives a device re-registration.
  EXPECT_EQ(after.user, before.user);
}

TEST(Choices, TierAndProviderType) {
  struct Case {
    std::string answer;
    std::string tier;
    std::string provider;
  };
  for (const Case& c : {Case{"", "BASIC", "STORAGE"}, Case{"1", "BASIC", "STORAGE"},
                        Case{"2", "PREMIUM", "COMPUTE"}, Case{"3", "ENTERPRISE", "HYBRID"},
                        Case{"4", "BASIC", "STORAGE"}, Case{"two", "BASIC", "STORAGE"},
                        Case{" 2", "BASIC", "STORAGE"}}) {
    EXPECT_EQ(TierForChoice(c.answer), c.tier) << c.answer;
    EXPECT_EQ(ProviderTypeForChoice(c.answer), c.provider) << c.answer;
  }
}

TEST_F(WizardTest, TheNodeMenusChooseTierAndProvider) {
  // Enter (name), Enter, Enter (user), y (node), 4 (tier), 3 (provider).
  const std::string out = Run("\n\n\ny\n4\n3\n");
  ASSERT_TRUE(result_) << result_.error().message();
  const config::Config stored = Stored();
  ASSERT_TRUE(stored.node);
  EXPECT_EQ(stored.node->tier, "BASIC");
  EXPECT_EQ(stored.node->provider_type, "HYBRID");
  // The stake stored for a Basic node.
  EXPECT_EQ(stored.node->stake_amount, "1000000000000000000");
  EXPECT_THAT(stored.node->node_id, StartsWith("node-"));
  EXPECT_THAT(stored.node->transaction_hash, StartsWith("0x"));
  // Answers are not echoed, so the choice prompt runs straight into the provider menu.
  EXPECT_THAT(out,
              HasSubstr("        • Suitable for: High-performance, mission-critical workloads\n"
                        "\n"
                        "   🔢 Enter choice (1-3):    Select provider type:\n"));
  EXPECT_THAT(out, HasSubstr("   Tier: BASIC\n   Provider Type: HYBRID\n"));
  EXPECT_THAT(out, HasSubstr("Node registration completed\n"));
  EXPECT_THAT(out, HasSubstr("Node: " + stored.node->node_id + " (BASIC)\n"));
}

class WizardWithoutChain : public WizardTest {
 protected:
  // A service without the on-chain endpoints, so the chain calls get the placeholder.
  void SetUp() override { StartService({.chain_endpoints = false}); }
};

// The placeholder is stored, but never shown as a successful registration: each step says in
// yellow that nothing was confirmed on chain.
TEST_F(WizardWithoutChain, TheOnChainPlaceholderIsKeptAndNotCalledASuccess) {
  std::ostringstream out, err;
  // Answers: name, user name, email, "y" for the node, then Enter at both menus.
  std::istringstream in("\n\n\ny\n\n\n");
  // Coloured output, so the yellow escape codes can be checked.
  console::Console coloured(out, err, in, true);
  ASSERT_TRUE(RegisterDevice({}, coloured, FakeHooks()));
  const config::Config stored = Stored();
  EXPECT_EQ(stored.user->transaction_hash, "dev-placeholder-tx-hash");
  EXPECT_EQ(stored.node->transaction_hash, "dev-placeholder-tx-hash");

  const std::string printed = out.str();
  // The placeholder is not a failure, so no local fallback id appears.
  EXPECT_THAT(printed, Not(HasSubstr("local-registration-")));
  EXPECT_THAT(printed, Not(HasSubstr("Blockchain registration successful")));
  const std::string not_confirmed =
      "\x1b[33m   ⚠️  Blockchain registration not confirmed (placeholder: "
      "dev-placeholder-tx-hash)\x1b[0m\n";
  // Splitting at step 3 checks the user step and the node step separately.
  const size_t node_step = printed.find("Step 3: Node Registration");
  ASSERT_NE(node_step, std::string::npos);
  const std::string user_part = printed.substr(0, node_step);
  const std::string node_part = printed.substr(node_step);
  for (const std::string* part : {&user_part, &node_part}) {
    EXPECT_THAT(*part, HasSubstr("Device API blockchain endpoint not available (status 404)"));
    EXPECT_THAT(*part, HasSubstr(not_confirmed));
  }
}

TEST_F(WizardTest, AReferralCodeIsAppliedToANewProfileOnly) {
  // Somebody else's code.
  auto referrer = deviceapi::DeviceApiClient(api_->url(), "", "").RegisterDevice({.name = "r"});
  ASSERT_TRUE(referrer);
  const deviceapi::DeviceApiClient client(api_->url(), referrer->tokens.access_token,
                                          referrer->device.device_id);
  // The wallet must be known to the service before a code can be generated for it.
  ASSERT_TRUE(client.RegisterWallet(kWallet));
  const std::string code = client.GenerateReferralCodeSilent({kWallet})->code;

  // The code is applied to the profile created in this first run.
  std::string out = Run("", {.referral_code = code});
  ASSERT_TRUE(result_) << result_.error().message();
  EXPECT_THAT(out, HasSubstr("User registration completed\n\n🔗 Applying referral code...\n"
                             "✅ Referral code applied successfully!\n"));

  // A kept profile: the code is not applied again.
  {
    std::lock_guard lock(mu_);
    requests_.clear();
  }
  // The first profile has an empty name, so no user question is asked and CreateUser is skipped;
  // the answers go to the device and node questions.
  out = Run("\n\n\n", {.referral_code = code});
  ASSERT_TRUE(result_) << result_.error().message();
  EXPECT_THAT(out, Not(HasSubstr("Applying referral code")));
  // No apply request reaches the service.
  for (const std::string& request : Requests()) EXPECT_NE(request, "POST /api/referral/apply-code");
}

TEST_F(WizardTest, AReferralCodeThatFailsIsAWarning) {
  // An unknown code must only warn and never fail the run.
  const std::string out = Run("", {.referral_code = "NOPE1234"});
  ASSERT_TRUE(result_) << result_.error().message();
  EXPECT_THAT(out, HasSubstr("⚠️  Failed to apply referral code: Referral code not found\n"
                             "   You can apply it later with: tarnix referral apply NOPE1234\n"));
}

TEST_F(WizardTest, ABusyPortStopsBeforeTheFirstQuestion) {
  port_error_ = Error("port 4222 is in use - please free it and try again");
  // The answers are never read, because the port check comes first.
  const std::string out = Run("\n\n\n");
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error().message(), "port 4222 is in use - please free it and try again");
  EXPECT_EQ(out,
            "Starting complete Tarnix registration...\n"
            "   This will register your device, user profile, and optionally your node\n"
            "\n");
  EXPECT_TRUE(Requests().empty());
  // Nothing was saved, so no record file exists.
  EXPECT_FALSE(std::filesystem::exists(home_.ConfigPath()));
}

TEST_F(WizardTest, AFailedDeviceRegistrationEndsTheWizardAndSavesNothing) {
  // The Device API points at a closed loopback port, so the registration request fails.
  home_.env().Set("DEVICE_API_URL", "http://127.0.0.1:9");
  const std::string out = Run("");
  ASSERT_FALSE(result_);
  EXPECT_THAT(result_.error().message(),
              StartsWith("device registration failed: failed to send registration request: "));
  EXPECT_THAT(out, Not(HasSubstr("Step 2")));
  // A failed step 1 leaves no record file.
  EXPECT_FALSE(std::filesystem::exists(home_.ConfigPath()));
}

TEST_F(WizardTest, ARefusedAutoStartIsAWarning) {
  Hooks hooks = FakeHooks();
  // The auto-start hook fails here.
  hooks.prompt_auto_start = [] { return Fail("failed to install auto-start service: denied"); };
  std::ostringstream out, err;
  // Empty input, so every question takes its default.
  std::istringstream in;
  console::Console console(out, err, in, false);
  // The run still succeeds.
  ASSERT_TRUE(RegisterDevice({}, console, hooks));
  EXPECT_THAT(out.str(), HasSubstr("Device registration completed\n"
                                   "⚠️  Failed to set up auto-start service: failed to install "
                                   "auto-start service: denied\n"));
}

}  // namespace
}  // namespace tarnix::wizard
