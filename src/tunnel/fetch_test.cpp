// The configuration fetch against the fake Device API: attempts, waits, renewals and what each
// prints; the credentials fetch's steps and its masking of the tunnel secret.
#include "tunnel/fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "tests/support/captured_streams.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/temp_home.h"

namespace tarnix::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeDeviceApi;
using testing::FakeResponse;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kConfigPath = "/api/tunnel/config";
constexpr const char* kLoginPath = "/api/auth/login";
constexpr const char* kToken = "access-token-0123456789abcdef";  // longer than 20 characters

using testing::CapturedStreams;

FakeResponse Data(const std::string& data) {
  return {.status = 200, .body = R"({"success":true,"data":)" + data + "}"};
}

FakeResponse Login(const std::string& access) {
  return {.status = 200,
          .body = R"({"tokens":{"accessToken":")" + access + R"(","refreshToken":"r"}})"};
}

// What the node lends the fetch: its reporter and its session.
struct NodeSide {
  NodeSide(std::shared_ptr<config::SharedConfig> config, console::Console& console, bool quiet)
      : report(console, quiet),
        session(std::move(config), console),
        context{.report = report, .session = session} {}
  console::Reporter report;
  deviceapi::Session session;
  TunnelContext context;
};

class FetchTest : public ::testing::Test {
 protected:
  std::unique_ptr<NodeSide> Service(bool quiet, const std::string& token = kToken,
                                    const std::string& api_url = "") {
    config::Config config;
    config.selected_network = "test";
    config.networks["test"] = {.name = "Test",
                               .device_api_url = api_url.empty() ? api_.url() : api_url};
    config.device_id = "dev-1";
    config.access_token = token;
    EXPECT_TRUE(config.Save());
    return std::make_unique<NodeSide>(std::make_shared<config::SharedConfig>(config), console_,
                                      quiet);
  }

  FetchTimings Timings() {
    FetchTimings timings;
    timings.retry_unit = 20ms;
    timings.attempt = 300ms;
    timings.attempt_phase = 300ms;
    timings.health = 300ms;
    timings.credentials = 300ms;
    return timings;
  }

  testing::TempHome home_;
  FakeDeviceApi api_;
  CapturedStreams* streams_ = new CapturedStreams;
  console::Console console_{std::unique_ptr<console::Streams>(streams_), false};
};

TEST(TokenPreviewTest, ShowsTwentyCharactersOrNothing) {
  EXPECT_EQ(TokenPreview("abcdefghijklmnopqrstuvwxyz"), "abcdefghijklmnopqrst");
  EXPECT_EQ(TokenPreview("abcdefghijklmnopqrst"), "***");
  EXPECT_EQ(TokenPreview(""), "***");
}

TEST(MaskTest, TheTunnelSecretIsMaskedWhereverItStands) {
  EXPECT_EQ(MaskTunnelSecret(R"({"data":{"tunnelSecret" : "abc\"def","x":1}})"),
            R"({"data":{"tunnelSecret" : "***","x":1}})");
  EXPECT_EQ(MaskTunnelSecret(R"({"tunnelSecret":"cut-off)"), R"({"tunnelSecret":"***)");
  EXPECT_EQ(MaskTunnelSecret("no secret"), "no secret");
}

TEST_F(FetchTest, ATimeOutThenSuccessWaitsOnceAndNamesAttemptTwo) {
  api_.RespondSequence("GET", kConfigPath,
                       {{.status = 200, .body = "{}", .delay = 1s}, Data(R"({"k":"v"})")});
  auto service = Service(false);
  auto data = FetchTunnelConfig(service->context, Timings(), {});
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ((*data)["k"], "v");
  const std::string text = streams_->Text();
  EXPECT_THAT(text,
              HasSubstr("Fetching tunnel config from: " + api_.url() + kConfigPath +
                        "\n"
                        "Using Device ID: dev-1\nUsing Access Token: access-token-0123456...\n"
                        "Sending HTTP request...\nHTTP request failed (attempt 1): "));
  EXPECT_THAT(text, HasSubstr("Retrying tunnel config fetch in 20ms... (attempt 2/3)\n"
                              "Sending HTTP request...\nReceived response with status: 200\n"
                              "Reading response body...\n"
                              "Successfully fetched tunnel config on attempt 2\n"));
  const auto requests = api_.Requests("GET", kConfigPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(requests[1].Header("X-Device-ID"), "dev-1");
  EXPECT_EQ(requests[1].Header("User-Agent"), "Tarnix-CLI/1.0");
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
}

TEST_F(FetchTest, ThreeFailuresEndWithTheCount) {
  api_.Respond("GET", kConfigPath, {.status = 500, .body = "oops"});
  auto service = Service(false);
  auto data = FetchTunnelConfig(service->context, Timings(), {});
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message(), "failed to fetch tunnel config after 3 attempts");
  const std::string text = streams_->Text();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_THAT(text, HasSubstr("API returned status 500 (attempt " + std::to_string(attempt) +
                                "): oops\n"));
  }
  EXPECT_THAT(text, HasSubstr("Retrying tunnel config fetch in 20ms... (attempt 2/3)\n"));
  EXPECT_THAT(text, HasSubstr("Retrying tunnel config fetch in 40ms... (attempt 3/3)\n"));
}

TEST_F(FetchTest, BadAnswersUseUpAnAttemptEach) {
  api_.RespondSequence("GET", kConfigPath,
                       {{.status = 200, .body = "not json"},
                        {.status = 200, .body = R"({"data":[1]})"},
                        Data(R"({"ok":true})")});
  auto service = Service(false);
  auto data = FetchTunnelConfig(service->context, Timings(), {});
  ASSERT_TRUE(data);
  const std::string text = streams_->Text();
  EXPECT_THAT(text, HasSubstr("Failed to decode response (attempt 1): "));
  EXPECT_THAT(text, HasSubstr("Invalid response format (attempt 2): missing data field\n"));
  EXPECT_THAT(text, HasSubstr("Successfully fetched tunnel config on attempt 3\n"));
}

TEST_F(FetchTest, ARenewalRepeatsTheSameAttemptWithoutAWait) {
  api_.RespondSequence("GET", kConfigPath, {{.status = 401, .body = "expired"}, Data("{}")});
  api_.Respond("POST", kLoginPath, Login("renewed-access-token-xyz"));
  auto service = Service(false);
  auto data = FetchTunnelConfig(service->context, Timings(), {});
  ASSERT_TRUE(data);
  const std::string text = streams_->Text();
  EXPECT_THAT(text, HasSubstr("Token expired during tunnel config fetch, refreshing...\n"));
  EXPECT_THAT(text, HasSubstr("Successfully fetched tunnel config on attempt 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("Retrying")));
  const auto requests = api_.Requests("GET", kConfigPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer renewed-access-token-xyz");
}

TEST_F(FetchTest, AFailedRenewalUsesUpTheAttemptAndKeepsTheOldToken) {
  api_.RespondSequence("GET", kConfigPath, {{.status = 401, .body = "expired"}, Data("{}")});
  api_.Respond("POST", kLoginPath, {.status = 500, .body = "down"});
  auto service = Service(false);
  auto data = FetchTunnelConfig(service->context, Timings(), {});
  ASSERT_TRUE(data);
  EXPECT_THAT(streams_->Text(),
              HasSubstr("Failed to refresh token: login failed with status 500: down\n"
                        "Retrying tunnel config fetch in 20ms... (attempt 2/3)\n"));
  EXPECT_EQ(api_.Requests("GET", kConfigPath)[1].Header("Authorization"),
            std::string("Bearer ") + kToken);
}

TEST_F(FetchTest, AServiceThatKeepsRejectingFreshTokensCannotHoldTheLoop) {
  api_.Respond("GET", kConfigPath, {.status = 401, .body = "expired"});
  api_.Respond("POST", kLoginPath, Login("renewed-access-token-xyz"));
  auto service = Service(true);
  auto data = FetchTunnelConfig(service->context, Timings(), {});
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message(), "failed to fetch tunnel config after 3 attempts");
  EXPECT_EQ(api_.Requests("POST", kLoginPath).size(), static_cast<size_t>(kMaxRenewalsPerFetch));
  EXPECT_EQ(api_.Requests("GET", kConfigPath).size(),
            static_cast<size_t>(kFetchAttempts + kMaxRenewalsPerFetch));
  // Quiet: nothing printed.
  EXPECT_EQ(streams_->Text(), "");
}

TEST_F(FetchTest, AShortTokenIsNeverShownWhole) {
  api_.Respond("GET", kConfigPath, Data("{}"));
  auto service = Service(false, "short-token");
  ASSERT_TRUE(FetchTunnelConfig(service->context, Timings(), {}));
  EXPECT_THAT(streams_->Text(), HasSubstr("Using Access Token: ***...\n"));
  EXPECT_THAT(streams_->Text(), Not(HasSubstr("short-token")));
}

TEST_F(FetchTest, AStopEndsTheFetchDuringItsWait) {
  api_.Respond("GET", kConfigPath, {.status = 500, .body = "x"});
  auto service = Service(true);
  FetchTimings timings = Timings();
  timings.retry_unit = 1h;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto data = FetchTunnelConfig(service->context, timings, stop.get_token());
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind(), ErrorKind::kCancelled);
}

TEST_F(FetchTest, TheCredentialsFetchProbesHealthAndMasksTheSecret) {
  api_.Respond("GET", "/health", {.status = 503, .body = "busy"});
  api_.Respond("GET", kConfigPath,
               {.status = 200,
                .body = R"({"data":{"AccountTag":"acct","tunnelSecret":"TOPSECRET"}})",
                .headers = {{"Content-Type", "application/json"}}});
  auto service = Service(true, kToken, "http://localhost:" + std::to_string(api_.port()));
  auto data = FetchTunnelCredentials(service->context, Timings(), {});
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ((*data)["AccountTag"], "acct");
  const std::string base = "http://127.0.0.1:" + std::to_string(api_.port());
  const std::string text = streams_->Text();
  EXPECT_THAT(text, HasSubstr("Testing API connectivity...\nHealth check URL: " + base +
                              "/health\nHealth check successful: 503\n"
                              "Fetching tunnel config from: " +
                              base + kConfigPath +
                              "\nDevice ID: dev-1\n"
                              "Access Token (first 20 chars): access-token-0123456...\n"
                              "Creating HTTP request...\nSetting headers...\n"
                              "Creating HTTP client...\nMaking HTTP request...\n"
                              "Got response status: 200\nResponse headers: map["));
  EXPECT_THAT(text, HasSubstr("Response body preview: "
                              R"({"data":{"AccountTag":"acct","tunnelSecret":"***"}})"));
  EXPECT_THAT(text, HasSubstr("API response keys: [data]\nData keys: [AccountTag tunnelSecret]\n"
                              "Successfully fetched tunnel config\n"));
  EXPECT_THAT(text, Not(HasSubstr("TOPSECRET")));
  const auto requests = api_.Requests("GET", kConfigPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].Header("User-Agent") == std::optional<std::string>("Tarnix-CLI/1.0"));
}

TEST_F(FetchTest, TheCredentialsFetchReportsEachFailure) {
  struct Case {
    const char* name;
    FakeResponse answer;
    const char* want_error;
    const char* want_line;
  };
  const std::vector<Case> cases = {
      {"status",
       {.status = 404, .body = "nope"},
       "API returned status 404: nope",
       "API returned status 404: nope\n"},
      {"not JSON",
       {.status = 200, .body = R"({"tunnelSecret":"TOPSECRET")"},
       nullptr,
       "Raw response: {\"tunnelSecret\":\"***\"\n"},
      {"no data",
       {.status = 200, .body = R"({"success":false,"tunnelSecret":"TOPSECRET","n":{"a":1}})"},
       "invalid response format: missing data field",
       "Invalid response format: missing data field\n"
       "Full response: map[n:map[a:1] success:false tunnelSecret:***]\n"},
  };
  api_.Respond("GET", "/health", {.status = 200});
  for (const Case& c : cases) {
    api_.Respond("GET", kConfigPath, c.answer);
    auto service = Service(true);
    auto data = FetchTunnelCredentials(service->context, Timings(), {});
    ASSERT_FALSE(data) << c.name;
    if (c.want_error) {
      EXPECT_EQ(data.error().message(), c.want_error) << c.name;
    }
    EXPECT_THAT(streams_->Text(), HasSubstr(c.want_line)) << c.name;
    EXPECT_THAT(streams_->Text(), Not(HasSubstr("TOPSECRET"))) << c.name;
  }
}

TEST_F(FetchTest, TheCredentialsFetchStartsOverAfterARenewal) {
  api_.Respond("GET", "/health", {.status = 200});
  api_.RespondSequence("GET", kConfigPath,
                       {{.status = 401, .body = "expired"}, Data(R"({"AccountTag":"a"})")});
  api_.Respond("POST", kLoginPath, Login("renewed-access-token-xyz"));
  auto service = Service(true);
  auto data = FetchTunnelCredentials(service->context, Timings(), {});
  ASSERT_TRUE(data);
  EXPECT_THAT(streams_->Text(),
              HasSubstr("Token expired during tunnel credentials fetch, refreshing...\n"
                        "Retrying tunnel credentials fetch with new token...\n"
                        "Testing API connectivity...\n"));
  EXPECT_EQ(api_.Requests("GET", "/health").size(), 2u);

  api_.Respond("POST", kLoginPath, {.status = 403, .body = "no"});
  api_.Respond("GET", kConfigPath, {.status = 401, .body = "expired"});
  auto failing = FetchTunnelCredentials(service->context, Timings(), {});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "token refresh failed: login failed with status 403: no");
}

}  // namespace
}  // namespace tarnix::tunnel
