// The referral commands and silent operations against the fake Device API: what is sent, what
// each answer prints, stores or returns, and the wallet recovery.
#include "referral/referral.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "config/settings.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/temp_home.h"

namespace tarnix::referral {
namespace {

using testing::FakeDeviceApi;
using testing::FakeResponse;
using ::testing::HasSubstr;

// Every fixture record holds this wallet. The expected request bodies and the statistics path are
// built from it.
constexpr const char* kWallet = "0x1234567890abcdef1234567890abcdef12345678";
// The commands print this rule above and below their framed blocks, so the expected outputs embed
// it twice per block.
const std::string kRule = "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━";  // 46
// A 403 answer saying the wallet is unknown. The commands react by registering the wallet; the
// silent operations return its message as their error.
const std::string kUnregisteredWalletBody =
    R"({"success":false,"error":"Forbidden","message":"Please register your wallet first"})";

// Each test gets a temporary home with its own environment, a fake Device API, and a console that
// writes to string streams without colour.
class ReferralTest : public ::testing::Test {
 protected:
  ReferralTest() {
    // These settings point the client at the fake. The apply test expects the "NODE_ENV=local"
    // environment line in its output.
    home_.env().Set("NODE_ENV", "local");
    home_.env().Set("DEVICE_API_URL", api_.url());
    home_.env().Set(std::string(config::OverrideVariable(config::Address::kLiskSepoliaExplorer)),
                    "https://explorer.test");
  }

  // Saves a fresh record of a registered user (with a wallet unless told otherwise) and returns
  // it.
  config::Config Registered(std::string wallet = kWallet) {
    // Removing the file makes LoadConfig start from a fresh record rather than one left by an
    // earlier case.
    std::filesystem::remove(home_.ConfigPath());
    // Loading goes through a console on a discarded stream, so nothing lands in out_ or err_.
    std::ostringstream ignored;
    console::Console quiet(ignored, ignored, in_, false);
    // The result is dereferenced directly, so the load must succeed here.
    config::Config config = *config::LoadConfig(quiet);
    config.device_id = "dev-1";
    config.access_token = "token-123456789";
    // Passing "" gives a profile whose wallet is empty, the second form of an unregistered user.
    config.user = config::UserProfile{.user_type = "PROVIDER", .wallet_address = wallet};
    // This uses EXPECT rather than ASSERT, because ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(config.Save());
    return config;
  }

  // Reads the saved file, so a test sees what reached disk rather than the in-memory copy.
  config::Config Stored() const {
    return *config::DecodeConfig(testing::ReadText(home_.ConfigPath()));
  }

  // Clears both captured streams, so each case compares only its own output.
  void ResetOutput() {
    out_.str("");
    err_.str("");
  }

  testing::TempHome home_;
  FakeDeviceApi api_;
  std::ostringstream out_, err_;
  std::istringstream in_;
  // Declared after the three streams it refers to, so they are constructed first.
  console::Console console_{out_, err_, in_, false};
};

// ---------------------------------------------------------------------------------------------
// Silent operations

TEST_F(ReferralTest, SilentGenerateStoresTheCodeOrReturnsTheServicesWords) {
  struct Case {
    std::string name;
    FakeResponse answer;
    // An empty value does not mean success here: success follows from the answer's status of 201.
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"201 with success", {.status = 201, .body = R"({"success":true,"code":"AB12CD34"})"}, ""},
      {"200 with success false",
       {.status = 200, .body = R"({"success":false,"code":"X"})"},
       "failed to generate code"},
      {"403 about the wallet is returned as it is",
       {.status = 403, .body = kUnregisteredWalletBody},
       "Please register your wallet first"},
      {"500 without JSON gives an empty message", {.status = 500, .body = "boom"}, ""},
  };
  // A new fake per case keeps earlier requests out of the count. The environment is pointed at it
  // before the record is built.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceApi api;
    home_.env().Set("DEVICE_API_URL", api.url());
    api.Respond("POST", "/api/referral/generate-code", c.answer);
    // Each case gets a fresh record, so the stored code starts empty and a failure must leave it
    // empty.
    config::Config config = Registered();
    ResetOutput();
    Status status = GenerateReferralCodeSilent(config, console_);
    // Silent means nothing is printed, on success or on failure.
    EXPECT_EQ(out_.str(), "");
    // Even the 403 about the wallet yields exactly one request.
    ASSERT_EQ(api.Requests().size(), 1u) << "one request, no wallet registration";
    EXPECT_EQ(api.Requests()[0].body, std::string(R"({"userAddress":")") + kWallet + "\"}");
    // Only the 201 case succeeds. The 500 case expects a failure whose message is empty, because
    // its body is not JSON.
    if (c.answer.status == 201) {
      ASSERT_TRUE(status.has_value()) << status.error().message();
      EXPECT_EQ(config.referral_code, "AB12CD34");
      // The code is both in the record that was passed in and in the saved file.
      EXPECT_EQ(Stored().referral_code, "AB12CD34");
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), c.want_error);
      EXPECT_EQ(Stored().referral_code, "");
    }
  }
}

TEST_F(ReferralTest, SilentOperationsWithoutAWalletSendNothing) {
  config::Config no_user = Registered();
  // Only the in-memory copy loses its profile; the silent operations read the record passed to
  // them.
  no_user.user.reset();
  config::Config empty_wallet = Registered("");
  for (config::Config* config : {&no_user, &empty_wallet}) {
    Status generated = GenerateReferralCodeSilent(*config, console_);
    ASSERT_FALSE(generated);
    EXPECT_EQ(generated.error().message(), "user not registered");
    // The wallet is checked before the code's length.
    Status applied = ApplyReferralCodeSilent("short", *config, console_);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), "user not registered");
  }
  // The fixture's fake saw no request at all.
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(ReferralTest, SilentApplyNormalisesTheCodeAndReturnsTheServicesWords) {
  struct Case {
    std::string code;
    // nullopt means the length test refuses the code, so no route is set and no request may
    // arrive.
    std::optional<FakeResponse> answer;  // nullopt: no request expected
    std::string want_sent_code;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"  ab12cd34 ", FakeResponse{.body = R"({"success":true})"}, "AB12CD34", ""},
      {"AB12CD34", FakeResponse{.status = 201, .body = R"({"success":true})"}, "AB12CD34", ""},
      // Pasted from a web page: no-break and ideographic spaces around the code.
      {"\u00a0ab12cd34\u3000\n", FakeResponse{.body = R"({"success":true})"}, "AB12CD34", ""},
      {"ab12cd3", std::nullopt, "", "invalid code format"},
      {"ab12cd345", std::nullopt, "", "invalid code format"},
      {"AB12CD34", FakeResponse{.body = R"({"success":false,"message":"already applied"})"},
       "AB12CD34", "already applied"},
      {"AB12CD34", FakeResponse{.status = 403, .body = kUnregisteredWalletBody}, "AB12CD34",
       "Please register your wallet first"},
      {"AB12CD34", FakeResponse{.status = 400, .body = R"({"message":"own code"})"}, "AB12CD34",
       "own code"},
  };
  // One record serves all cases, because applying a code never changes it.
  const config::Config config = Registered();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FakeDeviceApi api;
    home_.env().Set("DEVICE_API_URL", api.url());
    // A route is set only for codes that are expected to be sent.
    if (c.answer) api.Respond("POST", "/api/referral/apply-code", *c.answer);
    Status status = ApplyReferralCodeSilent(c.code, config, console_);
    if (c.want_error.empty()) {
      // The streamed message is built only when the expectation fails, so error() is never called
      // on a success.
      EXPECT_TRUE(status.has_value()) << status.error().message();
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), c.want_error);
    }
    // A refused length ends the case once it is checked that nothing was sent.
    if (!c.answer) {
      EXPECT_TRUE(api.Requests().empty());
      continue;
    }
    ASSERT_EQ(api.Requests().size(), 1u);
    EXPECT_EQ(api.Requests()[0].path, "/api/referral/apply-code");
    // The sent code is the normalised one, whatever white space or letter case it was typed with.
    EXPECT_EQ(api.Requests()[0].body,
              R"({"code":")" + c.want_sent_code + R"(","refereeAddress":")" + kWallet + "\"}");
  }
  // Across all cases, the silent operation printed nothing.
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ReferralTest, SummaryLinesAndTheirFailures) {
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string want_out;
    // An empty value means success.
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"with a code",
       {.body =
            R"({"success":true,"data":{"code":"AB12CD34","totalReferrals":5,)"
            R"("pendingReferrals":2,"verifiedReferrals":3,"totalRewards":"2500000000000000000"}})"},
       "   Code: AB12CD34\n"
       "   Total Referrals: 5 (3 verified, 2 pending)\n"
       "   Total Rewards: 2.50 ZELS\n",
       ""},
      {"without a code and with malformed rewards",
       {.body = R"({"success":true,"data":{"code":null,"totalRewards":"n/a"}})"},
       "   Total Referrals: 0 (0 verified, 0 pending)\n"
       "   Total Rewards: 0.00 ZELS\n",
       ""},
      {"an empty code is no code",
       {.body = R"({"success":true,"data":{"code":""}})"},
       "   Total Referrals: 0 (0 verified, 0 pending)\n"
       "   Total Rewards: 0.00 ZELS\n",
       ""},
      {"201 counts as a failure here",
       {.status = 201, .body = R"({"success":true})"},
       "",
       "API error"},
      {"403 about the wallet registers nothing",
       {.status = 403, .body = kUnregisteredWalletBody},
       "",
       "API error"},
      {"success false", {.body = R"({"success":false})"}, "", "failed to fetch stats"},
  };
  // The fetch reads the record passed to it, so one record serves all cases.
  const config::Config config = Registered();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceApi api;
    home_.env().Set("DEVICE_API_URL", api.url());
    // The statistics route includes the wallet address.
    api.Respond("GET", std::string("/api/referral/stats/") + kWallet, c.answer);
    ResetOutput();
    Status status = DisplayReferralStatsSummary(config, console_);
    // Output is compared on failure as well, since a failed fetch prints nothing.
    EXPECT_EQ(out_.str(), c.want_out);
    if (c.want_error.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().message();
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), c.want_error);
    }
    // A 403 about the wallet still gives exactly one request: the summary never registers the
    // wallet.
    ASSERT_EQ(api.Requests().size(), 1u) << "no wallet registration";
  }
}

TEST_F(ReferralTest, SummaryColoursOnlyTheValues) {
  std::ostringstream out;
  // Passing true turns colour on, so the values come wrapped in escape sequences.
  console::Console coloured(out, err_, in_, true);
  PrintReferralSummary({.code = "AB12CD34",
                        .total_referrals = 5,
                        .pending_referrals = 2,
                        .verified_referrals = 3,
                        .total_rewards = "10000000000000000"},
                       coloured);
  // Labels and punctuation stay plain. The code, the verified count and the reward are green, the
  // total is cyan and the pending count is yellow.
  EXPECT_EQ(out.str(),
            "   Code: \x1b[32mAB12CD34\x1b[0m\n"
            "   Total Referrals: \x1b[36m5\x1b[0m (\x1b[32m3\x1b[0m verified, \x1b[33m2\x1b[0m "
            "pending)\n"
            "   Total Rewards: \x1b[32m0.01\x1b[0m ZELS\n");
}

// The summary inside `device status --json` and the statistics of `referral status --json` give
// each fact under one name, with the exact amount beside the shown one.
TEST_F(ReferralTest, BothJsonFormsNameEachFactAlike) {
  struct Case {
    std::string name;
    deviceapi::ReferralStats stats;
    std::string want_summary;
  };
  // The first case's reward has more significant digits than a double holds, so only the string
  // forms keep it exactly.
  const Case cases[] = {
      {"a code and an amount beyond what a double holds",
       {.code = "AB12CD34",
        .total_referrals = 5,
        .pending_referrals = 2,
        .verified_referrals = 3,
        .rewarded_referrals = 1,
        .total_rewards = "9007199254740993000000000000000001"},
       R"({"referralCode":"AB12CD34","totalReferrals":5,"pendingReferrals":2,)"
       R"("verifiedReferrals":3,"totalRewards":"9007199254740993.00",)"
       R"("totalRewardsWei":"9007199254740993000000000000000001"})"},
      {"no code yet",
       {.code = std::nullopt, .total_rewards = "10000000000000000"},
       R"({"referralCode":null,"totalReferrals":0,"pendingReferrals":0,"verifiedReferrals":0,)"
       R"("totalRewards":"0.01","totalRewardsWei":"10000000000000000"})"},
      {"an empty code and an amount that is not a number",
       {.code = "", .total_rewards = "n/a"},
       R"({"referralCode":null,"totalReferrals":0,"pendingReferrals":0,"verifiedReferrals":0,)"
       R"("totalRewards":"0.00","totalRewardsWei":"0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::OrderedJson summary = ReferralSummaryJson(c.stats);
    // Encode gives the compact form, with members in the order they were inserted.
    EXPECT_EQ(json::Encode(summary), c.want_summary);
    const json::OrderedJson statistics = ReferralStatisticsJson(c.stats);
    // Each summary member must appear in the statistics with an equal value. An absent member
    // yields the default "missing", which matches none of the expected values.
    for (const auto& [key, value] : summary.items()) {
      EXPECT_EQ(statistics.value(key, json::OrderedJson("missing")), value) << key;
    }
    // rewardedReferrals exists only in the statistics, so it is checked on its own.
    EXPECT_EQ(statistics["rewardedReferrals"], c.stats.rewarded_referrals);
  }
}

// ---------------------------------------------------------------------------------------------
// The commands

TEST_F(ReferralTest, CommandsWithoutAWalletPrintTheNoticeAndSucceed) {
  // Each command prints this to standard output and then succeeds rather than returning an error.
  const std::string notice =
      "❌ User not registered\n"
      "   Please register your device first using 'tarnix device register'\n";
  // "none" is a marker: that record has its profile removed and saved. "" keeps a profile with an
  // empty wallet.
  for (std::string wallet : {"none", ""}) {
    SCOPED_TRACE(wallet);
    config::Config config = Registered(wallet);
    if (wallet == "none") {
      config.user.reset();
      ASSERT_TRUE(config.Save());
    }
    ResetOutput();
    EXPECT_TRUE(RunGenerate(console_));
    EXPECT_TRUE(RunStatus(console_, false));
    // "bad" is the wrong length, yet the notice comes first and the command still succeeds.
    EXPECT_TRUE(RunApply("bad", console_)) << "the notice comes before the code's length";
    // One notice from each of the three commands.
    EXPECT_EQ(out_.str(), notice + notice + notice);
    ResetOutput();
    EXPECT_TRUE(RunStatus(console_, true));
    // In JSON mode only this object is printed, indented by two spaces.
    EXPECT_EQ(out_.str(), "{\n  \"userRegistered\": false\n}\n");
  }
  // No command sent anything.
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(ReferralTest, GeneratePrintsTheCodeAndStoresIt) {
  Registered();
  api_.Respond("POST", "/api/referral/generate-code",
               FakeResponse{.status = 201, .body = R"({"success":true,"code":"AB12CD34"})"});
  ASSERT_TRUE(RunGenerate(console_));
  // The progress line, then the code framed between two rules, then how to share it, including the
  // register command with the code filled in.
  EXPECT_EQ(out_.str(),
            "🎁 Generating referral code...\n"
            "\n✅ Referral Code Generated Successfully!\n"
            "\n" +
                kRule +
                "\n"
                "   Your Referral Code: AB12CD34\n" +
                kRule +
                "\n"
                "\n"
                "📋 Share this code with friends to earn rewards!\n"
                "   Friends can apply it during registration with:\n"
                "   tarnix device register --referral-code AB12CD34\n"
                "\n"
                "💡 Commands:\n"
                "   • View stats:    tarnix referral status\n"
                "\n");
  // The code reached the saved file.
  EXPECT_EQ(Stored().referral_code, "AB12CD34");
  auto sent = api_.Requests("POST", "/api/referral/generate-code");
  ASSERT_EQ(sent.size(), 1u);
  // The request carries the record's access token as a bearer token.
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer token-123456789");
}

TEST_F(ReferralTest, GenerateWithSuccessFalseFails) {
  Registered();
  api_.Respond("POST", "/api/referral/generate-code", FakeResponse{.body = R"({"success":false})"});
  Status status = RunGenerate(console_);
  ASSERT_FALSE(status);
  // The command's message differs from the silent operation's "failed to generate code".
  EXPECT_EQ(status.error().message(), "failed to generate referral code");
}

// Each command, refused because the service does not know the wallet: the wallet is registered
// once, the refused request is not repeated, and the user is asked to run the command again.
TEST_F(ReferralTest, WalletRecoveryRegistersOnceAndAsksForARetry) {
  struct Case {
    std::string name;
    // Each command runs on the fixture's console, so its printed progress can be compared.
    std::function<Status(console::Console&)> run;
    std::string method, path;
    std::string progress;
  };
  const Case cases[] = {
      {"generate", [](console::Console& c) { return RunGenerate(c); }, "POST",
       "/api/referral/generate-code", "🎁 Generating referral code...\n"},
      {"status", [](console::Console& c) { return RunStatus(c, false); }, "GET",
       std::string("/api/referral/stats/") + kWallet, "📊 Fetching referral statistics...\n"},
      {"apply", [](console::Console& c) { return RunApply("ab12cd34", c); }, "POST",
       "/api/referral/apply-code", "🔗 Applying referral code...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outcomes of the wallet registration are tried for each command.
    for (bool registration_works : {true, false}) {
      SCOPED_TRACE(registration_works);
      FakeDeviceApi api;
      home_.env().Set("DEVICE_API_URL", api.url());
      // The command's own request is always refused with the unknown-wallet answer.
      api.Respond(c.method, c.path, FakeResponse{.status = 403, .body = kUnregisteredWalletBody});
      api.Respond("POST", "/api/auth/register-wallet",
                  registration_works
                      ? FakeResponse{.body = R"({"success":true,"accessToken":"wallet-token"})"}
                      : FakeResponse{.status = 400, .body = R"({"message":"bad wallet"})"});
      // The record is built after the environment points at this case's fake.
      Registered();
      ResetOutput();

      Status status = c.run(console_);

      ASSERT_FALSE(status);
      // The refused request is never repeated, even after a successful registration.
      EXPECT_EQ(api.Requests(c.method, c.path).size(), 1u) << "the refused request is not repeated";
      ASSERT_EQ(api.Requests("POST", "/api/auth/register-wallet").size(), 1u);
      // The registration sends the record's wallet as walletAddress.
      EXPECT_EQ(api.Requests("POST", "/api/auth/register-wallet")[0].body,
                std::string(R"({"walletAddress":")") + kWallet + "\"}");
      if (registration_works) {
        // Even when the registration succeeds, the command ends with an error that asks for a
        // retry.
        EXPECT_EQ(status.error().message(),
                  "wallet registered successfully - please retry your command");
        EXPECT_EQ(out_.str(), c.progress +
                                  "⚠️  Wallet not registered with API. Registering now...\n"
                                  "✅ Wallet registered! Please try the command again.\n");
        // The access token from the registration replaces the old one in the saved record.
        EXPECT_EQ(Stored().access_token, "wallet-token");
      } else {
        // The service's message is nested inside the registration's prefix and "API error: ".
        EXPECT_EQ(status.error().message(), "failed to register wallet: API error: bad wallet");
        EXPECT_EQ(out_.str(),
                  c.progress + "⚠️  Wallet not registered with API. Registering now...\n");
        // A failed registration leaves the saved token as it was.
        EXPECT_EQ(Stored().access_token, "token-123456789");
      }
    }
  }
}

TEST_F(ReferralTest, OtherRefusalsAreApiErrors) {
  struct Case {
    std::function<Status(console::Console&)> run;
    std::string method, path;
    std::string want;
  };
  // This 403 carries a message other than the unknown-wallet one, so no registration is tried.
  const FakeResponse refusal{.status = 403, .body = R"({"message":"not today"})"};
  // Generate and status put "API error: " before the message; apply puts "failed to apply referral
  // code: " before it.
  const Case cases[] = {
      {[](console::Console& c) { return RunGenerate(c); }, "POST", "/api/referral/generate-code",
       "API error: not today"},
      {[](console::Console& c) { return RunStatus(c, false); }, "GET",
       std::string("/api/referral/stats/") + kWallet, "API error: not today"},
      {[](console::Console& c) { return RunApply("AB12CD34", c); }, "POST",
       "/api/referral/apply-code", "failed to apply referral code: not today"},
  };
  Registered();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The routes differ per case, so the shared fake can hold all three answers at once.
    api_.Respond(c.method, c.path, refusal);
    Status status = c.run(console_);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.want);
  }
  // None of the refusals led to a wallet registration.
  EXPECT_TRUE(api_.Requests("POST", "/api/auth/register-wallet").empty());
}

// Four referrals cover the table's edge cases: a long address that gets shortened and one too
// short to shorten, null, "0" and empty rewards, a time that cannot be read, a time with a
// fraction and an offset, and a non-ASCII address and status.
const std::string kStatsBody =
    R"({"success":true,"data":{"code":"AB12CD34","totalReferrals":4,"pendingReferrals":1,)"
    R"("verifiedReferrals":1,"rewardedReferrals":1,"totalRewards":"1500000000000000000",)"
    R"("referrals":[)"
    R"({"refereeAddress":"0xaaaa567890abcdef1234567890abcdef1234bbbb","status":"REWARDED",)"
    R"("rewardAmount":"1500000000000000000","tier":1,"referredAt":"2025-03-07T10:00:00Z"},)"
    R"({"refereeAddress":"0xcccc","status":"PENDING","rewardAmount":null,"tier":null,)"
    R"("referredAt":"2025-03-08T23:30:00-05:00"},)"
    R"({"refereeAddress":"0xdddd567890abcdef","status":"VERIFIED","rewardAmount":"0",)"
    R"("referredAt":"soon"},)"
    R"({"refereeAddress":"0xéééé567890abcdef","status":"ÜBERPRÜFT","rewardAmount":"",)"
    R"("referredAt":"2025-03-09T08:00:00.5+01:00"}]}})";

TEST_F(ReferralTest, StatusPrintsTheSummaryAndTheTableAlignedByWidth) {
  Registered();
  api_.Respond("GET", std::string("/api/referral/stats/") + kWallet,
               FakeResponse{.body = kStatsBody});
  ASSERT_TRUE(RunStatus(console_, false));
  std::string table_rule;
  // The table's rule is 90 box-drawing characters, built here one character at a time.
  for (int i = 0; i < 90; ++i) table_rule += "─";
  // Columns are padded by character count, so "ÜBERPRÜFT" takes the same width as "REWARDED".
  // Null, "0" and "" rewards print "-", "soon" prints the zero date, and dates are taken as
  // written.
  EXPECT_EQ(out_.str(),
            "📊 Fetching referral statistics...\n"
            "\n✅ Referral Statistics\n\n" +
                kRule +
                "\n"
                "   Referral Code:      AB12CD34\n"
                "   Total Referrals:    4\n"
                "   └─ Pending:         1\n"
                "   └─ Verified:        1\n"
                "   └─ Rewarded:        1\n"
                "   Total Rewards:      1.50 ZELS\n" +
                kRule +
                "\n\n"
                "📋 Referral Details:\n\n"
                "Referee Address                            Status       Reward          Date\n" +
                table_rule +
                "\n"
                "0xaaaa...bbbb                              REWARDED     1.50 ZELS       "
                "2025-03-07\n"
                "0xcccc                                     PENDING      -               "
                "2025-03-08\n"
                "0xdddd...cdef                              VERIFIED     -               "
                "0001-01-01\n"
                "0xéééé...cdef                              ÜBERPRÜFT    -               "
                "2025-03-09\n"
                "\n"
                "💡 Commands:\n"
                "   • Generate new code:  tarnix referral generate\n"
                "   • Check device status: tarnix device status\n"
                "\n");
}

TEST_F(ReferralTest, StatusColoursEachStatusWithItsFillInsideTheColour) {
  Registered();
  api_.Respond("GET", std::string("/api/referral/stats/") + kWallet,
               FakeResponse{.body = R"({"success":true,"data":{"code":null,"referrals":[)"
                                    R"({"refereeAddress":"a","status":"EXPIRED"},)"
                                    R"({"refereeAddress":"b","status":"PENDING"},)"
                                    R"({"refereeAddress":"c","status":"REWARDED"},)"
                                    R"({"refereeAddress":"d","status":"VERIFIED"},)"
                                    R"({"refereeAddress":"e","status":"UNKNOWN"}]}})"});
  std::ostringstream out;
  console::Console coloured(out, err_, in_, true);
  ASSERT_TRUE(RunStatus(coloured, false));
  const std::string printed = out.str();
  // A missing code prints a yellow hint to run the generate command.
  EXPECT_THAT(printed, HasSubstr("   Referral Code:      \x1b[33mNot generated yet - run 'tarnix "
                                 "referral generate'\x1b[0m\n"));
  // Each status is padded inside its colour, so the reset follows the fill. EXPIRED is red,
  // PENDING yellow, REWARDED green and VERIFIED blue.
  EXPECT_THAT(printed, HasSubstr(" \x1b[31mEXPIRED     \x1b[0m -"));
  EXPECT_THAT(printed, HasSubstr(" \x1b[33mPENDING     \x1b[0m -"));
  EXPECT_THAT(printed, HasSubstr(" \x1b[32mREWARDED    \x1b[0m -"));
  EXPECT_THAT(printed, HasSubstr(" \x1b[34mVERIFIED    \x1b[0m -"));
  // An unknown status is printed without colour but padded the same way.
  EXPECT_THAT(printed, HasSubstr(" UNKNOWN      -"));
}

TEST_F(ReferralTest, StatusAsJsonCarriesTheSameFactsAndNothingElse) {
  Registered();
  api_.Respond("GET", std::string("/api/referral/stats/") + kWallet,
               FakeResponse{.body = kStatsBody});
  ASSERT_TRUE(RunStatus(console_, true));
  // Null, "0" and "" rewards all become null, and so do their exact amounts. An unreadable time
  // gives a null date rather than the zero date, and addresses stay unshortened.
  EXPECT_EQ(out_.str(), R"({
  "userRegistered": true,
  "referralCode": "AB12CD34",
  "totalReferrals": 4,
  "pendingReferrals": 1,
  "verifiedReferrals": 1,
  "rewardedReferrals": 1,
  "totalRewards": "1.50",
  "totalRewardsWei": "1500000000000000000",
  "referrals": [
    {
      "refereeAddress": "0xaaaa567890abcdef1234567890abcdef1234bbbb",
      "status": "REWARDED",
      "reward": "1.50",
      "rewardWei": "1500000000000000000",
      "date": "2025-03-07"
    },
    {
      "refereeAddress": "0xcccc",
      "status": "PENDING",
      "reward": null,
      "rewardWei": null,
      "date": "2025-03-08"
    },
    {
      "refereeAddress": "0xdddd567890abcdef",
      "status": "VERIFIED",
      "reward": null,
      "rewardWei": null,
      "date": null
    },
    {
      "refereeAddress": "0xéééé567890abcdef",
      "status": "ÜBERPRÜFT",
      "reward": null,
      "rewardWei": null,
      "date": "2025-03-09"
    }
  ]
}
)");
  // The progress line goes to standard error, so standard output holds only the JSON.
  EXPECT_EQ(err_.str(), "📊 Fetching referral statistics...\n");
}

TEST_F(ReferralTest, StatusWithSuccessFalseFails) {
  Registered();
  api_.Respond("GET", std::string("/api/referral/stats/") + kWallet,
               FakeResponse{.body = R"({"success":false})"});
  Status status = RunStatus(console_, false);
  ASSERT_FALSE(status);
  // This message differs from the summary's "failed to fetch stats".
  EXPECT_EQ(status.error().message(), "failed to fetch referral stats");
}

TEST_F(ReferralTest, ApplyRejectsAWrongLengthBeforeAnyRequest) {
  Registered();
  // The empty code is also the wrong length.
  for (std::string code : {"ab12cd3", "ab12cd345", ""}) {
    ResetOutput();
    Status status = RunApply(code, console_);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "invalid referral code format: must be 8 characters");
    // Not even the progress line is printed, because the length is tested before anything is
    // shown.
    EXPECT_EQ(out_.str(), "");
  }
  EXPECT_TRUE(api_.Requests().empty());
}

// A 66-character hash, long enough to be shortened in the framed block.
const std::string kHash = "0x" + std::string(64, 'f');  // 66 characters

TEST_F(ReferralTest, ApplyShowsAPaidRewardWithTheExplorerLink) {
  Registered();
  api_.Respond("POST", "/api/referral/apply-code",
               FakeResponse{.status = 201,
                            .body = R"({"success":true,"syncedToBlockchain":true,"verification":)"
                                    R"({"transactionHash":")" +
                                    kHash +
                                    R"(","blockNumber":7,"tier":2,)"
                                    R"("rewardAmount":"2500000000000000000"}})"});
  // The surrounding space and tab are trimmed and the letters put in upper case before sending.
  ASSERT_TRUE(RunApply(" ab12cd34\t", console_));
  EXPECT_EQ(api_.Requests()[0].body,
            std::string(R"({"code":"AB12CD34","refereeAddress":")") + kWallet + "\"}");
  // The framed block shows the hash cut short with "...", while the link after the environment
  // line carries it whole.
  EXPECT_EQ(out_.str(),
            "🔗 Applying referral code...\n"
            "\n✅ Referral Code Applied Successfully!\n\n" +
                kRule +
                "\n"
                "   Code:               AB12CD34\n"
                "   Status:             ✅ VERIFIED & REWARDED\n"
                "   Reward Tier:        Tier 2\n"
                "   Reward Distributed: 2.50 ZELS\n"
                "   Transaction:        0xffffffffffffffffff...\n" +
                kRule +
                "\n\n"
                "🎉 Reward distributed to your referrer instantly!\n"
                "Using Device API URL for local development (NODE_ENV=local)\n"
                "   View transaction: https://explorer.test/tx/" +
                kHash +
                "\n"
                "\n"
                "💡 Check your status anytime with: tarnix device status\n"
                "\n");
}

TEST_F(ReferralTest, ApplyWithoutVerificationIsPending) {
  struct Case {
    std::string name, body;
  };
  // Not synced, or synced without a verification object: both count as pending, and the tier in
  // the first case is not shown.
  const Case cases[] = {
      {"not synced", R"({"success":true,"syncedToBlockchain":false,"verification":{"tier":1}})"},
      {"synced without verification", R"({"success":true,"syncedToBlockchain":true})"},
  };
  Registered();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.Respond("POST", "/api/referral/apply-code", FakeResponse{.body = c.body});
    ResetOutput();
    ASSERT_TRUE(RunApply("AB12CD34", console_));
    // No tier, reward or transaction lines appear.
    EXPECT_EQ(out_.str(),
              "🔗 Applying referral code...\n"
              "\n✅ Referral Code Applied Successfully!\n\n" +
                  kRule +
                  "\n"
                  "   Code:               AB12CD34\n"
                  "   Status:             ⏳ PENDING VERIFICATION\n" +
                  kRule +
                  "\n\n"
                  "⚠️  Referral stored - verification pending\n"
                  "   Your referral will be verified and rewards distributed soon.\n"
                  "\n"
                  "💡 Check your status anytime with: tarnix device status\n"
                  "\n");
  }
}

TEST_F(ReferralTest, ApplyOnANetworkWithoutExplorerLeavesOutTheLink) {
  config::Config config = Registered();
  // This network has only a name and an API address, so no explorer address is known for it.
  config.networks["private"] = config::Network{.name = "Private", .device_api_url = "x"};
  config.selected_network = "private";
  ASSERT_TRUE(config.Save());
  api_.Respond(
      "POST", "/api/referral/apply-code",
      FakeResponse{.body = R"({"success":true,"syncedToBlockchain":true,"verification":)"
                           R"({"transactionHash":"0xshort","tier":1,"rewardAmount":"1"}})"});
  ASSERT_TRUE(RunApply("AB12CD34", console_));
  // "0xshort" is shown whole.
  EXPECT_THAT(out_.str(), HasSubstr("   Transaction:        0xshort\n"));
  // One unit rounds down to 0.00.
  EXPECT_THAT(out_.str(), HasSubstr("   Reward Distributed: 0.00 ZELS\n"));
  // Without an explorer address, no link line is printed.
  EXPECT_THAT(out_.str(), ::testing::Not(HasSubstr("View transaction")));
}

TEST_F(ReferralTest, ApplyWithSuccessFalseFailsWithTheMessage) {
  Registered();
  api_.Respond("POST", "/api/referral/apply-code",
               FakeResponse{.body = R"({"success":false,"message":"code expired"})"});
  Status status = RunApply("AB12CD34", console_);
  ASSERT_FALSE(status);
  // The service's message follows the command's prefix.
  EXPECT_EQ(status.error().message(), "failed to apply referral code: code expired");
}

}  // namespace
}  // namespace tarnix::referral
