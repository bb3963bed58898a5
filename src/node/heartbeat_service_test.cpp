// The heartbeat loop against the fake Device API: every outcome's console text, log lines and
// recorded state, the token renewal, the loop's start, stop, signals and ticks, and the log's
// rotation.
#include "node/heartbeat_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "common/json.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/host_name.h"
#include "platform/process_table.h"
#include "platform/signals.h"
#include "tests/support/captured_streams.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/temp_home.h"

namespace tarnix::node {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeDeviceApi;
using testing::FakeResponse;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRequest;
using ::testing::StartsWith;

// The record the fixture saves holds this device id and the old token pair; a login answer hands
// back the new pair, so the Authorization headers and the file afterwards show which pair each
// step used.
constexpr const char* kDeviceId = "dev-42";
constexpr const char* kOldAccess = "old-access-token-1234";
constexpr const char* kOldRefresh = "old-refresh-token-5678";
constexpr const char* kNewAccess = "new-access-token-abcd";
constexpr const char* kNewRefresh = "new-refresh-token-efgh";
// Requests are recorded per method and path, so the tests count heartbeats and logins apart by
// these two paths.
constexpr const char* kHeartbeatPath = "/api/heartbeat/submit";
constexpr const char* kLoginPath = "/api/auth/login";

using testing::CapturedStreams;

// Time stamps, clock times and response times as fixed marks, so texts compare exactly.
std::string Normalised(std::string text) {
  // Matches a bracketed date and time with its trailing space, e.g. "[dddd-dd-dd dd:dd:dd] ",
  // which becomes "[T] "; the other two patterns need " at " or "(response: " before the digits,
  // so the stamp's own time is not touched by them.
  static const std::regex stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
  static const std::regex clock(R"( at \d\d:\d\d:\d\d)");
  // Needs exactly one digit after the point: "(response: 12.3ms)" becomes "(response: Nms)", while
  // a time printed as "12ms" would stay and make the comparison fail.
  static const std::regex response(R"(\(response: \d+\.\dms\))");
  text = std::regex_replace(text, stamp, "[T] ");
  text = std::regex_replace(text, clock, " at HH:MM:SS");
  return std::regex_replace(text, response, "(response: Nms)");
}

// A 200 answer whose body nests both tokens under "tokens"; OrderedJson keeps the keys in the
// order written. Passing "" as the refresh token gives the case where the login returns an empty
// one.
FakeResponse LoginAnswer(const std::string& access, const std::string& refresh) {
  return {.status = 200,
          .body = json::Encode(
              json::OrderedJson{{"tokens", {{"accessToken", access}, {"refreshToken", refresh}}}})};
}

// A payload with two fields set, returned by Options()'s collect so no real sampling runs; being
// fixed, the first attempt and the retry send equal bodies apart from the response time.
HeartbeatData SomePayload() {
  HeartbeatData data;
  data.system_resources.cpu.model = "Test CPU";
  data.status.last_seen = "2025-01-01T00:00:00Z";
  return data;
}

using testing::Eventually;

// Tunnel steps that count their calls.
struct RecordingSteps {
  // Both lambdas hold a raw `this`, so this object must outlive every loop built from these steps;
  // tests that replace hooks_ do so before calling Options(), never while a loop still holds the
  // old steps.
  TunnelSteps Steps() {
    return {.set_up =
                [this](std::stop_token stop) {
                  ++set_ups;
                  // SleepFor takes the loop's stop token, so a stop ends this hour-long wait; the
                  // "setting the tunnel up" case relies on that.
                  if (hang_in_set_up) platform::SleepFor(1h, stop);
                },
            .check = [this](std::stop_token) { ++checks; }};
  }
  // Atomics because the loop's thread writes them and the test's thread reads them.
  std::atomic<bool> hang_in_set_up{false};
  std::atomic<int> set_ups{0};
  std::atomic<int> checks{0};
};

// A loop with the parts the node gives it: the session and the reporter that writes
// "heartbeat.log" with the session's tokens masked.
struct LoopUnderTest {
  // Members are built in declaration order, session, report, loop, so the reporter and the loop
  // are given a session that already exists; the mask lambda calls session.Mask at each entry,
  // which is how a token echoed by an answer reaches the console and log as "old-...1234".
  LoopUnderTest(std::shared_ptr<config::SharedConfig> config, console::Console& console,
                HeartbeatOptions options, bool quiet = false,
                uint64_t log_limit = kHeartbeatLogLimit, deviceapi::Timeouts timeouts = {})
      : session(std::move(config), console, timeouts),
        report(console, quiet, HeartbeatLogSink(log_limit),
               [this](std::string_view text) { return session.Mask(text); }),
        loop(session, report, std::move(options)) {}
  // Destroyed in reverse order: the loop goes first, its destructor stopping its thread while the
  // reporter and session it uses are still alive.
  deviceapi::Session session;
  console::Reporter report;
  HeartbeatService loop;
};

// Each test runs under a temporary home with its own FakeDeviceApi; the record saved in the
// constructor points the "test" network at that API.
class HeartbeatServiceTest : public ::testing::Test {
 protected:
  // home_ is the first member, so the temporary home exists before this body saves the record;
  // shared_ then holds the same record in memory.
  HeartbeatServiceTest() {
    config::Config config;
    config.selected_network = "test";
    config.networks["test"] = {.name = "Test", .device_api_url = api_.url()};
    config.device_id = kDeviceId;
    config.access_token = kOldAccess;
    config.refresh_token = kOldRefresh;
    config.wallet_address = "0xwallet";
    EXPECT_TRUE(config.Save());
    shared_ = std::make_shared<config::SharedConfig>(config);
  }

  // Options for a loop that does nothing on its own for an hour unless a test says otherwise.
  HeartbeatOptions Options() {
    // An hour for both periods means a started loop does only its opening steps (set_up, one
    // heartbeat) before the test stops it.
    HeartbeatOptions options;
    options.timings.interval = 1h;
    options.timings.tunnel_check = 1h;
    // Off so the test process keeps its usual signal handling; only the interrupt test turns it
    // on.
    options.handle_signals = false;
    options.collect = [](std::stop_token) -> Result<HeartbeatData> { return SomePayload(); };
    // Copies the steps of whatever hooks_ points at now, which is why tests renew hooks_ before
    // calling Options().
    options.tunnel = hooks_->Steps();
    return options;
  }

  std::string Printed() const { return streams_->Text(); }
  std::filesystem::path LogPath() const { return home_.home() / ".tarnix" / "heartbeat.log"; }
  // A missing log reads as "", so "nothing was logged" and "the log was never created" compare the
  // same.
  std::string Log() const {
    return platform::Exists(LogPath()) ? testing::ReadText(LogPath()) : "";
  }
  // Loads through a console writing to local string streams, so anything the load prints stays out
  // of streams_, which the tests compare; a failed load fails the test and returns an empty
  // record.
  config::Config FileConfig() {
    std::ostringstream out, err;
    std::istringstream in;
    console::Console quiet(out, err, in, false);
    auto loaded = config::LoadConfig(quiet);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? *loaded : config::Config{};
  }

  testing::TempHome home_;
  FakeDeviceApi api_;
  std::shared_ptr<config::SharedConfig> shared_;
  // Replaced between loops by tests that build several; Options() reads whichever object it holds
  // at the time.
  std::shared_ptr<RecordingSteps> hooks_ = std::make_shared<RecordingSteps>();
  // Set by the "collecting" case's collect so the test knows the loop is inside that step.
  std::atomic<bool> collecting_{false};
  // Owned by console_ once the next member takes it into a unique_ptr; the raw pointer stays valid
  // for reading the captured text while console_ lives.
  CapturedStreams* streams_ = new CapturedStreams;
  console::Console console_{std::unique_ptr<console::Streams>(streams_), false};
};

// ---------------------------------------------------------------------------------------------
// One heartbeat, every outcome

TEST_F(HeartbeatServiceTest, EveryOutcomePrintsAndLogsItsOwnLines) {
  // Shared by several cases; the log copy of each line gets a "[T] " stamp, while on the console
  // only some lines carry one.
  const std::string token_expired = "⚠️  Token expired, refreshing and retrying heartbeat...\n";
  const std::string offline = "❌ Node is OFFLINE - not participating in network\n";
  struct Case {
    std::string name;
    std::vector<FakeResponse> heartbeats;  // answered in turn
    std::optional<FakeResponse> login;     // nullopt: nothing answers the login
    bool quiet = false;
    bool home_unavailable = false;
    std::string want_console;
    std::string want_log;
    size_t want_logins = 0;
    // The tokens in the file afterwards; nullopt: unchanged.
    std::optional<std::pair<std::string, std::string>> want_tokens;
    // Whether the loop's state records the heartbeat as accepted.
    bool want_accepted = false;
  };
  // Each case fixes the answers, the quiet mode and whether the home can be written, then the
  // exact console text, log, login count, file tokens and recorded state one SendHeartbeat must
  // leave.
  const Case cases[] = {
      {.name = "accepted",
       .heartbeats = {{200, "ignored"}},
       .want_console = "✅ Heartbeat sent successfully at HH:MM:SS (response: Nms)\n",
       .want_log = "[T] ✅ Heartbeat sent successfully at HH:MM:SS (response: Nms)\n",
       .want_accepted = true},
      {.name = "renewed and retried",
       .heartbeats = {{401, "expired"}, {200, "ok"}},
       .login = LoginAnswer(kNewAccess, kNewRefresh),
       .want_console = token_expired + "Access token refreshed successfully\n" +
                       "✅ Heartbeat retry successful at HH:MM:SS\n",
       .want_log = "[T] " + token_expired + "[T] ✅ Heartbeat retry successful at HH:MM:SS\n",
       .want_logins = 1,
       .want_tokens = std::pair{kNewAccess, kNewRefresh},
       .want_accepted = true},
      {.name = "retry rejected too",
       .heartbeats = {{401, "expired"}, {401, "still expired"}},
       .login = LoginAnswer(kNewAccess, kNewRefresh),
       .want_console = token_expired + "Access token refreshed successfully\n" +
                       "[T] ❌ Heartbeat retry failed with status 401: still expired\n" +
                       "[T] ❌ CRITICAL: Heartbeat failed after token refresh\n[T] " + offline +
                       "[T] 💡 Check network connectivity and device registration\n",
       .want_log = "[T] " + token_expired +
                   "[T] ❌ Heartbeat retry failed with status 401: still expired\n" +
                   "[T] ❌ CRITICAL: Heartbeat failed after token refresh\n[T] " + offline +
                   "[T] 💡 Check network connectivity and device registration\n",
       .want_logins = 1,
       .want_tokens = std::pair{kNewAccess, kNewRefresh}},
      {.name = "renewal refused",
       .heartbeats = {{401, "expired"}},
       .login = FakeResponse{500, "boom"},
       .want_console =
           token_expired +
           "[T] ❌ CRITICAL: Failed to refresh token: login failed with status 500: boom\n[T] " +
           offline + "[T] 💡 Please run 'tarnix device register' to re-register your device\n",
       .want_log =
           "[T] " + token_expired +
           "[T] ❌ CRITICAL: Failed to refresh token: login failed with status 500: boom\n[T] " +
           offline + "[T] 💡 Please run 'tarnix device register' to re-register your device\n",
       .want_logins = 1},
      {.name = "renewal with an empty refresh token",
       .heartbeats = {{401, "expired"}, {200, "ok"}},
       .login = LoginAnswer(kNewAccess, ""),
       .want_console = token_expired + "Access token refreshed successfully\n" +
                       "✅ Heartbeat retry successful at HH:MM:SS\n",
       .want_log = "[T] " + token_expired + "[T] ✅ Heartbeat retry successful at HH:MM:SS\n",
       .want_logins = 1,
       .want_tokens = std::pair{kNewAccess, ""},
       .want_accepted = true},
      {.name = "not registered",
       .heartbeats = {{404, "not found"}},
       .want_console = "[T] ❌ CRITICAL: Heartbeat failed with status 404: not found\n[T] " +
                       offline +
                       "[T] 💡 Device not registered. Run 'tarnix device register' to fix this\n",
       .want_log = "[T] ❌ CRITICAL: Heartbeat failed with status 404: not found\n[T] " + offline +
                   "[T] 💡 Device not registered. Run 'tarnix device register' to fix this\n"},
      {.name = "server error",
       .heartbeats = {{500, "internal"}},
       .want_console = "[T] ❌ CRITICAL: Heartbeat failed with status 500: internal\n[T] " + offline,
       .want_log = "[T] ❌ CRITICAL: Heartbeat failed with status 500: internal\n[T] " + offline},
      {.name = "an answer that echoes the token",
       .heartbeats = {{500, std::string("bad token ") + kOldAccess}},
       .want_console = "[T] ❌ CRITICAL: Heartbeat failed with status 500: bad token old-...1234\n"
                       "[T] " +
                       offline,
       .want_log = "[T] ❌ CRITICAL: Heartbeat failed with status 500: bad token old-...1234\n"
                   "[T] " +
                   offline},
      {.name = "home directory unavailable",
       .heartbeats = {{404, "not found"}},
       .home_unavailable = true,
       .want_console = "[T] ❌ CRITICAL: Heartbeat failed with status 404: not found\n[T] " +
                       offline +
                       "[T] 💡 Device not registered. Run 'tarnix device register' to fix this\n",
       .want_log = ""},
      {.name = "quiet, accepted",
       .heartbeats = {{200, "ok"}},
       .quiet = true,
       .want_console = "",
       .want_log = "[T] ✅ Heartbeat sent successfully at HH:MM:SS (response: Nms)\n",
       .want_accepted = true},
      {.name = "quiet, retry rejected",
       .heartbeats = {{401, "expired"}, {401, "still expired"}},
       .login = LoginAnswer(kNewAccess, kNewRefresh),
       .quiet = true,
       .want_console = "[T] ❌ Heartbeat retry failed with status 401: still expired\n"
                       "[T] ❌ CRITICAL: Heartbeat failed after token refresh\n[T] " +
                       offline + "[T] 💡 Check network connectivity and device registration\n",
       .want_log = "[T] " + token_expired +
                   "[T] ❌ Heartbeat retry failed with status 401: still expired\n" +
                   "[T] ❌ CRITICAL: Heartbeat failed after token refresh\n[T] " + offline +
                   "[T] 💡 Check network connectivity and device registration\n",
       .want_logins = 1,
       .want_tokens = std::pair{kNewAccess, kNewRefresh}},
  };
  // Each case gets its own home, API and console, so no file, request or printed line carries over
  // to the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    FakeDeviceApi api;
    // A login answer is registered only where the case has one; cases without a 401 never ask for
    // a login.
    api.RespondSequence("POST", kHeartbeatPath, c.heartbeats);
    if (c.login) api.Respond("POST", kLoginPath, *c.login);
    // Starts from the fixture's record and saves it, with this case's API address, under the
    // case's own home.
    config::Config config = shared_->Get();
    config.networks["test"].device_api_url = api.url();
    ASSERT_TRUE(config.Save());
    // Pointed away after the save: the log cannot be created, yet the console shows every line,
    // since a failed log write changes nothing else.
    if (c.home_unavailable) home.PointHomeAt("/dev/null");
    CapturedStreams* streams = new CapturedStreams;
    console::Console console(std::unique_ptr<console::Streams>(streams), false);
    int pushed = 0;
    HeartbeatOptions options = Options();
    // Counted per case; every case here gets some answer, so each expects exactly one push.
    options.on_heartbeat = [&pushed] { ++pushed; };
    LoopUnderTest parts(std::make_shared<config::SharedConfig>(config), console, options, c.quiet);

    // Called on the test's thread for a loop that is never started.
    parts.loop.SendHeartbeat();

    EXPECT_EQ(Normalised(streams->Text()), c.want_console);
    const auto log = home.home() / ".tarnix" / "heartbeat.log";
    EXPECT_EQ(Normalised(platform::Exists(log) ? testing::ReadText(log) : ""), c.want_log);
    // One heartbeat plus one more per login, capped by the answers given: "renewal refused" gives
    // min(1, 2) = 1, since no retry follows a failed renewal; "renewed and retried" gives min(2,
    // 2) = 2; "accepted" gives min(1, 1) = 1.
    const size_t want_heartbeats = std::min(c.heartbeats.size(), c.want_logins + 1);
    EXPECT_EQ(api.Requests("POST", kHeartbeatPath).size(), want_heartbeats);
    EXPECT_EQ(api.Requests("POST", kLoginPath).size(), c.want_logins);
    // Skipped when the home is unavailable, since the file could not be read back from there.
    if (!c.home_unavailable) {
      const config::Config file = FileConfig();
      // Cases that leave the tokens unchanged expect the old pair still in the file.
      const auto want = c.want_tokens.value_or(std::pair{kOldAccess, kOldRefresh});
      EXPECT_EQ(file.access_token, want.first);
      EXPECT_EQ(file.refresh_token, want.second);
      EXPECT_EQ(file.wallet_address, "0xwallet");  // the rest of the record is kept
    }
    // What the welcome page shows follows: one push per heartbeat, and the last success.
    const HeartbeatState state = parts.loop.State();
    // running stays false because this loop was never started; only the outcome fields change.
    EXPECT_EQ(pushed, 1);
    EXPECT_EQ(state.last_accepted, c.want_accepted);
    EXPECT_EQ(state.last_success.has_value(), c.want_accepted);
    EXPECT_FALSE(state.running);
  }
}

// The first 401 is delayed 30 ms, so the first attempt's measured response time is at least that
// long.
TEST_F(HeartbeatServiceTest, TheRetryCarriesTheNewTokenAndTheFirstResponseTime) {
  // The rejection takes a while, so the first attempt's response time is at least that long.
  api_.RespondSequence("POST", kHeartbeatPath,
                       {{.status = 401, .body = "expired", .delay = 30ms}, {200, "ok"}});
  // One login answer serves the single renewal this heartbeat makes.
  api_.Respond("POST", kLoginPath, LoginAnswer(kNewAccess, kNewRefresh));
  LoopUnderTest parts(shared_, console_, Options());

  parts.loop.SendHeartbeat();

  const auto heartbeats = api_.Requests("POST", kHeartbeatPath);
  ASSERT_EQ(heartbeats.size(), 2u);
  // The first attempt uses the saved token; the retry uses the one the login returned.
  EXPECT_EQ(heartbeats[0].Header("Authorization"), std::string("Bearer ") + kOldAccess);
  EXPECT_EQ(heartbeats[1].Header("Authorization"), std::string("Bearer ") + kNewAccess);
  for (const auto& request : heartbeats) {
    EXPECT_EQ(request.Header("X-Device-ID"), kDeviceId);
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
  }
  auto first = json::Parse(heartbeats[0].body);
  auto retry = json::Parse(heartbeats[1].body);
  ASSERT_TRUE(first && retry);
  // The first attempt sends 0.0 as it has no measured time yet; the retry carries the time
  // measured for the first attempt, at least the 30 ms delay.
  EXPECT_EQ((*first)["performance"]["responseTime"], 0.0);
  EXPECT_GE((*retry)["performance"]["responseTime"].get<double>(), 30.0);
  // Apart from the response time, the retry sends the very same payload.
  (*retry)["performance"]["responseTime"] = 0.0;
  EXPECT_EQ(*retry, *first);

  const auto logins = api_.Requests("POST", kLoginPath);
  ASSERT_EQ(logins.size(), 1u);
  // The login carries no bearer token; the device is named by the X-Device-ID header and by
  // deviceId and name in the body, the name being the host name or "Tarnix-Node" when none is
  // found.
  EXPECT_EQ(logins[0].Header("Authorization"), std::nullopt);
  EXPECT_EQ(logins[0].Header("X-Device-ID"), kDeviceId);
  const std::string name = platform::HostName().value_or("Tarnix-Node");
  EXPECT_EQ(logins[0].body,
            json::Encode(json::OrderedJson{{"deviceId", kDeviceId}, {"name", name}}));
  // Both the session and the shared record hold the new token after the renewal.
  EXPECT_EQ(parts.session.access_token(), kNewAccess);
  EXPECT_EQ(shared_->Get().access_token, kNewAccess);
}

// Another command (`device refresh`) renewed the tokens in the file: the running loop's next
// heartbeat carries them, without a rejection and a login of its own first.
TEST_F(HeartbeatServiceTest, ATokenStoredByAnotherCommandIsUsedAtTheNextHeartbeat) {
  // Every heartbeat is accepted, so any login would come from something other than a rejection.
  api_.Respond("POST", kHeartbeatPath, {200, "ok"});
  int follows = 0;
  HeartbeatOptions options = Options();
  // follow_config runs before each heartbeat; on its second call it changes the shared record, so
  // the first heartbeat carries the old token and the second the new one, showing the record is
  // read after follow_config and before the submit.
  options.follow_config = [&] {
    if (++follows == 2)
      shared_->Update([](config::Config& record) { record.access_token = kNewAccess; });
  };
  LoopUnderTest parts(shared_, console_, std::move(options));

  parts.loop.SendHeartbeat();
  parts.loop.SendHeartbeat();

  const auto heartbeats = api_.Requests("POST", kHeartbeatPath);
  ASSERT_EQ(heartbeats.size(), 2u);
  EXPECT_EQ(heartbeats[0].Header("Authorization"), std::string("Bearer ") + kOldAccess);
  EXPECT_EQ(heartbeats[1].Header("Authorization"), std::string("Bearer ") + kNewAccess);
  // The new token reached the loop without any login of its own.
  EXPECT_TRUE(api_.Requests("POST", kLoginPath).empty());
  EXPECT_EQ(parts.session.access_token(), kNewAccess);
}

// Failures with no answer from the Device API: collection failing or the server unreachable. They
// go to the console unless quiet, and never to the log.
TEST_F(HeartbeatServiceTest, FailuresBeforeAnAnswerArePrintedOnlyAndNotLogged) {
  struct Case {
    std::string name;
    bool quiet;
    std::function<Result<HeartbeatData>(std::stop_token)> collect;
    std::string want_prefix;  // "" for nothing printed
  };
  const Case cases[] = {
      {"collection fails", false,
       [](std::stop_token) -> Result<HeartbeatData> { return Fail("no memory stats"); },
       "Failed to collect metrics: no memory stats\n"},
      {"collection fails, quiet", true,
       [](std::stop_token) -> Result<HeartbeatData> { return Fail("no memory stats"); }, ""},
      {"nobody answers", false,
       [](std::stop_token) -> Result<HeartbeatData> { return SomePayload(); },
       "Failed to send heartbeat: Post \""},
      {"nobody answers, quiet", true,
       [](std::stop_token) -> Result<HeartbeatData> { return SomePayload(); }, ""},
  };
  // The API in this block is destroyed at its closing brace, so closed_url names an address
  // nothing answers on any more.
  std::string closed_url;
  {
    FakeDeviceApi gone;
    closed_url = gone.url();
  }
  config::Config config = shared_->Get();
  config.networks["test"].device_api_url = closed_url;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedStreams* streams = new CapturedStreams;
    console::Console console(std::unique_ptr<console::Streams>(streams), false);
    HeartbeatOptions options = Options();
    // Each case replaces the fixed payload with its own collect.
    options.collect = c.collect;
    LoopUnderTest parts(std::make_shared<config::SharedConfig>(config), console, options, c.quiet);
    parts.loop.SendHeartbeat();
    // Quiet cases print nothing; the others print a line beginning with the expected prefix.
    if (c.want_prefix.empty()) {
      EXPECT_EQ(streams->Text(), "");
    } else {
      EXPECT_THAT(streams->Text(), StartsWith(c.want_prefix));
    }
    // These loops run under the fixture's home, and nothing is written to its log either way.
    EXPECT_EQ(Log(), "");
  }
}

// The log holds 190 bytes and the limit is 200; any entry takes it past 200, so the old text moves
// whole to "heartbeat.log.1" and the new file holds only the new entry.
TEST_F(HeartbeatServiceTest, TheLogIsRotatedToOneOlderCopy) {
  api_.Respond("POST", kHeartbeatPath, {200, "ok"});
  const std::string older(190, 'o');
  testing::WriteText(LogPath(), older);
  LoopUnderTest parts(shared_, console_, Options(), /*quiet=*/false, /*log_limit=*/200);

  parts.loop.SendHeartbeat();

  EXPECT_EQ(testing::ReadText(LogPath().string() + ".1"), older);
  EXPECT_EQ(Normalised(Log()), "[T] ✅ Heartbeat sent successfully at HH:MM:SS (response: Nms)\n");
}

// The log and its directory are the owner's alone, whether new or left open by an older version.
TEST_F(HeartbeatServiceTest, TheLogDirectoryAndFileAreTheOwnersAlone) {
  // One pass with no files, one with files left open to others; the directory is removed first so
  // each pass starts from nothing.
  for (bool older_version : {false, true}) {
    SCOPED_TRACE(older_version ? "an older version's files" : "new files");
    std::filesystem::remove_all(home_.home() / ".tarnix");
    // GTEST_SKIP ends the whole test, but the pass with new files has already run by then.
    if (older_version && !testing::NarrowingShows(home_.home())) {
      GTEST_SKIP() << "taking others' access away does not show here (Debian's Wine makes a "
                      "file's access list up from its Unix mode bits)";
    }
    if (older_version) {
      testing::WriteText(LogPath(), "[T] old\n");
      // 0644 and 0755 leave read access to others, which the sink must take away.
      std::filesystem::permissions(LogPath(), std::filesystem::perms(0644));
      std::filesystem::permissions(home_.home() / ".tarnix", std::filesystem::perms(0755));
    }
    // A mask that leaves others' access in place, so what is private was made so on purpose.
    const auto previous_mask = platform::SetCreationMask(std::filesystem::perms(022));
    LoopUnderTest parts(shared_, console_, Options());
    // One entry is enough to make the sink create or narrow the directory and the file.
    parts.report.LogCritical("❌ something");
    platform::SetCreationMask(previous_mask);
    EXPECT_EQ(testing::OthersAccess(LogPath()), std::filesystem::perms::none);
    EXPECT_EQ(testing::OthersAccess(home_.home() / ".tarnix"), std::filesystem::perms::none);
    // An older log is appended to, not replaced.
    EXPECT_EQ(Normalised(Log()),
              older_version ? "[T] old\n[T] ❌ something\n" : "[T] ❌ something\n");
  }
}

// ---------------------------------------------------------------------------------------------
// The token renewal on its own

TEST_F(HeartbeatServiceTest, TheSessionRenewsTheTokensWithoutALoop) {
  // The renewal is driven straight through the session; the loop is built but never started or
  // sent a heartbeat.
  api_.Respond("POST", kLoginPath, LoginAnswer(kNewAccess, kNewRefresh));
  LoopUnderTest parts(shared_, console_, Options());

  auto refreshed = parts.session.RefreshAccessToken();

  ASSERT_TRUE(refreshed) << refreshed.error().message();
  // The renewal itself says nothing: whoever asked for it announces it as its quiet mode says.
  EXPECT_EQ(Printed(), "");
  EXPECT_FALSE(parts.loop.Running());
  EXPECT_EQ(parts.session.access_token(), kNewAccess);
  const config::Config file = FileConfig();
  EXPECT_EQ(file.access_token, kNewAccess);
  EXPECT_EQ(file.refresh_token, kNewRefresh);
  // The renewal rewrites only the tokens; the device id in the file stays.
  EXPECT_EQ(file.device_id, kDeviceId);
  EXPECT_EQ(Log(), "");
  EXPECT_TRUE(api_.Requests("POST", kHeartbeatPath).empty());
}

// Each case breaks one stage of the renewal (the answer, its body, the file holding the record)
// and checks that the error message names that stage.
TEST_F(HeartbeatServiceTest, RenewalFailuresSayWhatFailed) {
  struct Case {
    std::string name;
    std::function<void(FakeDeviceApi&, testing::TempHome&)> arrange;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"refused",
       [](auto& api, auto&) {
         api.Respond("POST", kLoginPath, {401, "who?"});
       },
       "login failed with status 401: who?"},
      {"not JSON",
       [](auto& api, auto&) {
         api.Respond("POST", kLoginPath, {200, "<html>"});
       },
       "failed to parse login response: "},
      {"configuration unreadable",
       [](auto& api, auto& home) {
         api.Respond("POST", kLoginPath, LoginAnswer(kNewAccess, kNewRefresh));
         // The file is broken after the save: the login succeeds, but storing the tokens fails
         // when it loads the file.
         testing::WriteText(home.ConfigPath(), "{ not json");
       },
       "failed to load config for token update: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    FakeDeviceApi api;
    config::Config config = shared_->Get();
    config.networks["test"].device_api_url = api.url();
    ASSERT_TRUE(config.Save());
    c.arrange(api, home);
    // The shared record comes from memory, so the session still has a good record even when the
    // file is broken.
    LoopUnderTest parts(std::make_shared<config::SharedConfig>(config), console_, Options());
    auto refreshed = parts.session.RefreshAccessToken();
    ASSERT_FALSE(refreshed);
    EXPECT_THAT(refreshed.error().message(), StartsWith(c.want_prefix));
    // The guard is released on every way out: the next renewal runs.
    auto again = parts.session.RefreshAccessToken();
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().message(), StartsWith(c.want_prefix));
  }
  // An address nothing answers: the renewal fails before any answer, and its message names the
  // request's URL.
  std::string closed_url;
  {
    FakeDeviceApi gone;
    closed_url = gone.url();
  }
  config::Config config = shared_->Get();
  config.networks["test"].device_api_url = closed_url;
  LoopUnderTest parts(std::make_shared<config::SharedConfig>(config), console_, Options());
  auto refreshed = parts.session.RefreshAccessToken();
  ASSERT_FALSE(refreshed);
  EXPECT_THAT(refreshed.error().message(),
              StartsWith("failed to send login request: Post \"" + closed_url + kLoginPath));
}

// A second renewal while one is under way fails at once instead of sending a second login.
TEST_F(HeartbeatServiceTest, OnlyOneRenewalRunsAtATime) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The answer waits on the shared future, holding the first renewal open until release is set.
  api_.Handle("POST", kLoginPath, [released](const RecordedRequest&) {
    released.wait();
    return LoginAnswer(kNewAccess, kNewRefresh);
  });
  LoopUnderTest parts(shared_, console_, Options());
  std::future<Status> first =
      std::async(std::launch::async, [&] { return parts.session.RefreshAccessToken(); });
  // Waits until the first login has reached the API, so the first renewal is surely still under
  // way when the second is asked for.
  ASSERT_TRUE(Eventually([&] { return !api_.Requests("POST", kLoginPath).empty(); }));

  auto second = parts.session.RefreshAccessToken();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "token refresh already in progress");
  // Once released, the first renewal succeeds and a later one runs, so two logins reached the API
  // in all; the refused one sent none.
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(parts.session.RefreshAccessToken());
  EXPECT_EQ(api_.Requests("POST", kLoginPath).size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// The loop

TEST_F(HeartbeatServiceTest, ASecondStartStartsNoSecondLoop) {
  api_.Respond("POST", kHeartbeatPath, {200, "ok"});
  LoopUnderTest parts(shared_, console_, Options());
  HeartbeatService& service = parts.loop;
  EXPECT_FALSE(service.Running());

  // Log non-empty means the first heartbeat's entry is written, so the loop is surely running when
  // the second Start is tried.
  EXPECT_TRUE(service.Start());
  EXPECT_TRUE(service.Running());
  ASSERT_TRUE(Eventually([&] { return !Log().empty(); }));
  EXPECT_FALSE(service.Start());
  service.RequestStop();
  service.Join();
  EXPECT_FALSE(service.Running());
  // A stopped service is not started again.
  EXPECT_FALSE(service.Start());
  EXPECT_FALSE(service.Running());

  // An interval of 1h is printed as "1h0m0s"; the three lines show one start, one heartbeat and
  // one stop.
  EXPECT_EQ(Normalised(Printed()),
            "Heartbeat service started (interval: 1h0m0s)\n"
            "✅ Heartbeat sent successfully at HH:MM:SS (response: Nms)\n"
            "Heartbeat service stopped\n");
  EXPECT_EQ(api_.Requests("POST", kHeartbeatPath).size(), 1u);
  // The tunnel was set up once, by the loop's only run.
  EXPECT_EQ(hooks_->set_ups, 1);
}

TEST_F(HeartbeatServiceTest, AnInterruptWhileIdleEndsTheLoop) {
  api_.Respond("POST", kHeartbeatPath, {200, "ok"});
  HeartbeatOptions options = Options();
  // Only this test turns signal handling on, so the interrupt below ends the loop rather than the
  // test process.
  options.handle_signals = true;
  LoopUnderTest parts(shared_, console_, options);
  HeartbeatService& service = parts.loop;
  ASSERT_TRUE(service.Start());
  // The subscription is taken before the first heartbeat: once it is logged, the loop waits.
  ASSERT_TRUE(Eventually([&] { return !Log().empty(); }));

  // The process signals itself; the loop has subscribed, so the loop ends and the process carries
  // on.
  ASSERT_TRUE(platform::SignalProcess(platform::CurrentProcessId(),
                                      platform::ProcessSignal::kInterrupt));

  // Five seconds leaves room for a slow machine; an hour-long interval means only the signal can
  // end the wait.
  EXPECT_TRUE(Eventually([&] { return !service.Running(); }, 5s));
  service.Join();
  EXPECT_THAT(Printed(), ::testing::EndsWith("Heartbeat service interrupted\n"));
}

TEST_F(HeartbeatServiceTest, AStopEndsTheLoopWhateverStepItIsIn) {
  // Each case holds the loop in one step for an hour unless the stop reaches it; `entered` says
  // when the loop is inside that step.
  struct Case {
    std::string name;
    std::function<void(FakeDeviceApi&, HeartbeatOptions&)> arrange;
    std::function<bool(FakeDeviceApi&)> entered;
  };
  // An answer held back an hour, far beyond both the time-outs below and the five-second bound.
  const FakeResponse hanging{.status = 200, .body = "ok", .delay = 1h};
  // True once at least n requests reached the path, i.e. the loop is inside the step that sends
  // them.
  auto count = [](FakeDeviceApi& api, const char* path, size_t n) {
    return api.Requests("POST", path).size() >= n;
  };
  const Case cases[] = {
      {"collecting",
       [this](FakeDeviceApi&, HeartbeatOptions& options) {
         // Sleeps on the loop's stop token and returns kCancelled, so the stop ends this step
         // without it being reported as a failed collection.
         options.collect = [this](std::stop_token stop) -> Result<HeartbeatData> {
           collecting_ = true;
           platform::SleepFor(1h, stop);
           return Fail(ErrorKind::kCancelled, "metrics collection stopped");
         };
       },
       [this](FakeDeviceApi&) { return collecting_.load(); }},
      {"submitting",
       [&](FakeDeviceApi& api, HeartbeatOptions&) { api.Respond("POST", kHeartbeatPath, hanging); },
       [&](FakeDeviceApi& api) { return count(api, kHeartbeatPath, 1); }},
      {"renewing",
       [&](FakeDeviceApi& api, HeartbeatOptions&) {
         api.Respond("POST", kHeartbeatPath, {401, "expired"});
         api.Respond("POST", kLoginPath, hanging);
       },
       [&](FakeDeviceApi& api) { return count(api, kLoginPath, 1); }},
      {"retrying",
       [&](FakeDeviceApi& api, HeartbeatOptions&) {
         api.RespondSequence("POST", kHeartbeatPath, {{401, "expired"}, hanging});
         api.Respond("POST", kLoginPath, LoginAnswer(kNewAccess, kNewRefresh));
       },
       [&](FakeDeviceApi& api) { return count(api, kHeartbeatPath, 2); }},
      {"setting the tunnel up",
       [this](FakeDeviceApi&, HeartbeatOptions&) { hooks_->hang_in_set_up = true; },
       [this](FakeDeviceApi&) { return hooks_->set_ups > 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh hooks_ before Options(), so the hang flag of the set-up case does not reach other
    // cases, and no loop still holds the previous object.
    hooks_ = std::make_shared<RecordingSteps>();
    FakeDeviceApi api;
    config::Config config = shared_->Get();
    config.networks["test"].device_api_url = api.url();
    ASSERT_TRUE(config.Save());
    HeartbeatOptions options = Options();
    // Time-outs far beyond the bound below: only the stop can end the step in time.
    deviceapi::Timeouts timeouts;
    // Thirty seconds is beyond the five-second bound, so only the stop can end the request in
    // time.
    timeouts.heartbeat = timeouts.login = 30s;
    c.arrange(api, options);
    CapturedStreams* streams = new CapturedStreams;
    console::Console console(std::unique_ptr<console::Streams>(streams), false);
    LoopUnderTest parts(std::make_shared<config::SharedConfig>(config), console, options,
                        /*quiet=*/false, kHeartbeatLogLimit, timeouts);
    HeartbeatService& service = parts.loop;
    ASSERT_TRUE(service.Start());
    // Waits until the loop is inside the step this case holds it in, so the stop lands there.
    ASSERT_TRUE(Eventually([&] { return c.entered(api); }));

    service.RequestStop();

    // Ending within five seconds shows the stop reached the step rather than its time-out or the
    // hour-long wait.
    EXPECT_TRUE(Eventually([&] { return !service.Running(); }, 5s));
    service.Join();
    const std::string printed = streams->Text();
    EXPECT_THAT(printed, ::testing::EndsWith("Heartbeat service stopped\n"));
    // A stop is not a failure: nothing reports one.
    EXPECT_THAT(printed, Not(HasSubstr("Failed")));
    EXPECT_THAT(printed, Not(HasSubstr("CRITICAL")));
  }
}

// The first collect runs ten intervals long; the heartbeat ticks missed meanwhile must not be made
// up in a burst afterwards.
TEST_F(HeartbeatServiceTest, TicksDoNotBurstAfterALongStep) {
  api_.Respond("POST", kHeartbeatPath, {200, "ok"});
  constexpr auto kInterval = 100ms;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> starts;  // guarded by mutex
  std::chrono::steady_clock::time_point long_step_end;        // guarded by mutex
  HeartbeatOptions options = Options();
  options.timings.interval = kInterval;
  // Records when each collect starts; the first one also records when its long wait ended.
  options.collect = [&](std::stop_token stop) -> Result<HeartbeatData> {
    const auto now = std::chrono::steady_clock::now();
    bool first = false;
    {
      std::lock_guard lock(mutex);
      starts.push_back(now);
      first = starts.size() == 1;
    }
    // The first step runs over ten intervals.
    if (first) {
      // Ten intervals, one second, during which about ten ticks would have come due.
      platform::SleepFor(10 * kInterval, stop);
      std::lock_guard lock(mutex);
      long_step_end = std::chrono::steady_clock::now();
    }
    return SomePayload();
  };
  LoopUnderTest parts(shared_, console_, options);
  HeartbeatService& service = parts.loop;
  ASSERT_TRUE(service.Start());
  // Six starts give several steps after the long one to look at.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return starts.size() >= 6;
  }));
  service.RequestStop();
  service.Join();

  std::lock_guard lock(mutex);
  // The ticks missed during the long step leave one due tick behind, handled at once; the next
  // comes at the ticker's next regular point. A slow machine can only see fewer.
  const auto within_an_interval = std::ranges::count_if(starts, [&](auto start) {
    return start >= long_step_end && start < long_step_end + kInterval;
  });
  EXPECT_LE(within_an_interval, 2);
  EXPECT_GE(starts.size(), 6u);
}

TEST_F(HeartbeatServiceTest, TheTunnelIsSetUpAndCheckedOnItsTicks) {
  api_.Respond("POST", kHeartbeatPath, {200, "ok"});
  HeartbeatOptions options = Options();
  // Checks every 10 ms while the heartbeat interval stays an hour.
  options.timings.tunnel_check = 10ms;
  LoopUnderTest parts(shared_, console_, options);
  ASSERT_TRUE(parts.loop.Start());
  // Three checks show the tunnel ticker repeats on its own.
  ASSERT_TRUE(Eventually([&] { return hooks_->checks >= 3; }));
  parts.loop.RequestStop();
  parts.loop.Join();
  // The tunnel is set up once per loop, however many checks follow.
  EXPECT_EQ(hooks_->set_ups, 1);
  // The heartbeat ticker is untouched by the tunnel's ticks.
  EXPECT_EQ(api_.Requests("POST", kHeartbeatPath).size(), 1u);

  // Fresh counters before Options(), so the second loop's steps are counted apart from the
  // first's.
  hooks_ = std::make_shared<RecordingSteps>();
  HeartbeatOptions skipping = Options();
  // With skip_initial_tunnel set, set_up is left out of the loop's start.
  skipping.skip_initial_tunnel = true;
  LoopUnderTest quiet_one(shared_, console_, skipping);
  ASSERT_TRUE(quiet_one.loop.Start());
  quiet_one.loop.RequestStop();
  quiet_one.loop.Join();
  EXPECT_EQ(hooks_->set_ups, 0);
}

// A requested check runs without waiting the hour-long period, and the period and the heartbeat
// stay as they were.
TEST_F(HeartbeatServiceTest, ARequestedTunnelCheckRunsAtOnceAndLeavesThePeriodAlone) {
  api_.Respond("POST", kHeartbeatPath, {200, "ok"});
  LoopUnderTest parts(shared_, console_, Options());  // checks every hour
  HeartbeatService& service = parts.loop;
  ASSERT_TRUE(service.Start());
  // After the first heartbeat the loop sleeps until its hourly ticks, so any check seen next comes
  // from the request.
  ASSERT_TRUE(Eventually([&] { return api_.Requests("POST", kHeartbeatPath).size() == 1; }));
  service.RequestTunnelCheck();
  // One request gives exactly one check.
  ASSERT_TRUE(Eventually([&] { return hooks_->checks == 1; }));
  // Several requests before the loop wakes ask for one check, not one each.
  service.RequestTunnelCheck();
  // check_requested_ is a single flag, so requests before the loop takes it collapse into one
  // check; at most 1 + 2 = 3 checks happen, the upper count reached only if the loop takes the
  // flag between the two requests.
  service.RequestTunnelCheck();
  ASSERT_TRUE(Eventually([&] { return hooks_->checks >= 2; }));
  service.RequestStop();
  service.Join();
  EXPECT_LE(hooks_->checks, 3);
  // No heartbeat came early because of the checks.
  EXPECT_EQ(api_.Requests("POST", kHeartbeatPath).size(), 1u);
}

TEST_F(HeartbeatServiceTest, AStartedLoopIsAwaitedAndAStopWithinItsDeadline) {
  api_.Respond("POST", kHeartbeatPath, {200, "ok"});
  LoopUnderTest parts(shared_, console_, Options());
  // Not started: nothing to wait for either way.
  EXPECT_FALSE(parts.loop.AwaitStarted(10ms));
  EXPECT_TRUE(parts.loop.JoinUntil(std::chrono::steady_clock::now()));

  ASSERT_TRUE(parts.loop.Start());
  EXPECT_TRUE(parts.loop.AwaitStarted(10s));
  EXPECT_THAT(Printed(), StartsWith("Heartbeat service started (interval: 1h0m0s)\n"));
  // last_accepted gets a value after the first heartbeat; until then the loop has only announced
  // its start.
  ASSERT_TRUE(Eventually([&] { return parts.loop.State().last_accepted.has_value(); }));
  // running is true from Start until the loop ends.
  EXPECT_TRUE(parts.loop.State().running);

  parts.loop.RequestStop();
  // The loop only sleeps here, so the stop ends it well within the ten-second deadline.
  EXPECT_TRUE(parts.loop.JoinUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_FALSE(parts.loop.Running());
  // Once the loop has ended, State reports it as no longer running.
  EXPECT_FALSE(parts.loop.State().running);
}

}  // namespace
}  // namespace tarnix::node
