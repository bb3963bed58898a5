// The first run as a user goes through it: `device register` with piped answers against the
// local Device API, the `service` commands against a fake systemctl, and the tarnix-devapi
// program itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/json.h"
#include "devapi/devapi.h"
#include "http/server.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "tests/e2e/harness.h"
#include "tests/support/patterns.h"
#include "tests/support/tool_fakes.h"

namespace tarnix::e2e {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The wallet that tarnix-devapi is asked to issue a link token for; its second output line must
// name this same string.
constexpr const char* kWallet = "0x00000000000000000000000000000000000000a1";

// Whether this machine lets an unprivileged user give a process a host name of its own (a user
// and UTS namespace), which the tests that depend on the host name need.
bool CanSetHostName() {
  // The static lambda runs the probe once per test binary, and every later call returns the cached
  // answer. `unshare -u -r` asks for a new UTS namespace inside a new user namespace, where the
  // caller is mapped to root and may rename the host.
  static const bool can = [] {
    auto run = platform::RunProcess({.argv = {"unshare", "-u", "-r", "hostname", "probe"},
                                     .timeout = std::chrono::seconds(10)});
    // A probe that could not be started and a probe that exited with a failure both count as
    // "cannot", so the host-name tests skip instead of failing.
    return run && !platform::ExitFailure(*run);
  }();
  return can;
}

// A machine whose Device API is the local one, with a fake systemctl.
class FirstRun : public ::testing::Test {
 protected:
  // The default options start the local Device API with its chain endpoints. FirstRunWithoutChain
  // overrides SetUp to pass other options.
  void SetUp() override { StartService({}); }

  void StartService(devapi::Options options) {
    // Port 0 lets the service take any free port, so it never competes with the node's fixed 4222.
    // The chosen address comes back through api_->url().
    options.port = 0;
    options.log = [this](std::string_view line) {
      // The log may be written by the service while the test thread reads requests_, hence the
      // lock. Only the text before the second space is kept: "POST /api/auth/register 200" gives
      // find(' ') = 4, then a search from 5 finds 23, so "POST /api/auth/register" is kept. A line
      // with no space gives npos + 1 = 0, and a second npos keeps the whole line.
      std::lock_guard lock(mu_);
      // "METHOD /path".
      requests_.emplace_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
    };
    // A failed ASSERT leaves only this helper, but gtest then skips the test body because SetUp
    // recorded a fatal failure.
    auto created = devapi::DevApi::Create(std::move(options));
    ASSERT_TRUE(created) << created.error().message();
    api_ = std::move(*created);
    ASSERT_TRUE(api_->Start());
    // These variables reach every later run of tarnix, and the tests expect its Device API
    // requests to land in this in-process service.
    machine_.Set("NODE_ENV", "local");
    machine_.Set("DEVICE_API_URL", api_->url());
    // The geolocation, IP and latency lookups go to port 9, a closed local port, so they are
    // refused locally instead of reaching the internet.
    for (const char* name : {"TARNIX_GEOLOCATION_PRIMARY_URL", "TARNIX_GEOLOCATION_SECONDARY_URL",
                             "TARNIX_IP_ECHO_URL", "TARNIX_LATENCY_PROBE_URL"}) {
      machine_.Set(name, "http://127.0.0.1:9");
    }
    // The fakes' bin directory comes first, so their systemctl is found before any real one in
    // /usr/bin. The script below fails only `is-enabled` (exit 1) and succeeds at every other
    // sub-command.
    machine_.Set("PATH", tools_.bin().string() + ":/usr/bin:/bin");
    machine_.Set("FAKE_TOOLS_DIR", tools_.dir().string());
    // A user manager without the unit: the auto-start question is asked.
    tools_.Script("systemctl", "[ \"$2\" = is-enabled ] && exit 1\nexit 0\n");
  }

  // `tarnix device register <flags>` on a computer named `host_name`.
  Outcome Register(const std::string& host_name, const std::string& input,
                   const std::vector<std::string>& flags = {}) {
    // sh gets host_name as $0 and the tarnix command line as $@. It renames the host inside the
    // new namespace, then execs tarnix, so tarnix reads host_name as the computer's name while the
    // real host is untouched.
    std::vector<std::string> argv = {"unshare", "-u",
                                     "-r",      "sh",
                                     "-c",      "hostname \"$0\" && exec \"$@\"",
                                     host_name, TarnixBinary().string(),
                                     "device",  "register"};
    // Extra flags such as --referral-code go after "device register".
    argv.insert(argv.end(), flags.begin(), flags.end());
    // RunCommand, not Run, because the command line starts with unshare rather than the tarnix
    // binary.
    return machine_.RunCommand(argv, input);
  }

  // Gives an empty json::Json when the config file is missing or does not parse.
  json::Json Stored() const {
    return json::Parse(testing::ReadText(machine_.ConfigPath())).value_or(json::Json());
  }

  // Returns a copy taken under the lock, so callers can go through it while the service keeps
  // appending.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Called between two registrations so that later counts cover the second run only.
  void ForgetRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }
  // Counts exact matches against the "METHOD /path" strings cut by the log callback.
  size_t CountRequests(const std::string& request) {
    const auto all = Requests();
    return std::count(all.begin(), all.end(), request);
  }

  Machine machine_;
  testing::ToolFakes tools_;
  // The in-process Device API; tests look at its stored devices directly through Device and
  // Devices.
  std::unique_ptr<devapi::DevApi> api_;
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
};

// Used as the first statement of a test: GTEST_SKIP returns from the test body before Register
// calls unshare.
#define REQUIRE_HOST_NAMES() \
  if (!CanSetHostName()) GTEST_SKIP() << "no user namespaces to give tarnix a host name"

// With no input at all, every prompt reads the end of input and takes its default.
TEST_F(FirstRun, AFreshMachinePressingEnterAtEveryPrompt) {
  REQUIRE_HOST_NAMES();
  const Outcome outcome = Register("studybox", "");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const json::Json stored = Stored();
  const std::string device_id = stored.value("deviceId", "");
  // rfind(prefix, 0) == 0 is a starts-with check: the id is built from the host name "studybox".
  EXPECT_EQ(device_id.rfind("device-studybox-", 0), 0u) << device_id;
  ASSERT_TRUE(api_->Device(device_id));
  EXPECT_EQ(api_->Device(device_id)->name, "studybox");
  EXPECT_EQ(stored["user"]["name"], "");
  EXPECT_EQ(stored["user"]["email"], "");
  EXPECT_EQ(stored["user"]["userType"], "PROVIDER");
  // No "node" key: the node question defaults to no, as the "(y/N)" in the output shows.
  EXPECT_FALSE(stored.contains("node"));
  EXPECT_EQ(api_->Device(device_id)->wallet_address, stored["user"]["walletAddress"]);
  EXPECT_THAT(outcome.out,
              AllOf(HasSubstr("   Default Device Name: studybox\n"),
                    HasSubstr("\nInstall auto-start service? (Y/n): Installing auto-start "
                              "service...\n✅ Auto-start service installed successfully\n"),
                    HasSubstr("   Do you want to register this device as a node provider? (y/N): "
                              "Skipped node registration\n"),
                    HasSubstr("Device ID: " + device_id + "\nUser:  (PROVIDER)\n"),
                    HasSubstr("✅ Your Referral Code: " + stored.value("referralCode", "?")),
                    HasSubstr("🎉 Registration Complete!\n")));
  // The token is shown masked only.
  EXPECT_THAT(outcome.out, Not(HasSubstr(stored.value("accessToken", "?"))));
  // Only the "dev-" prefix and four hex digits of the token may appear.
  EXPECT_THAT(outcome.out, testing::ContainsPattern("Debug: Access Token: dev-\\.\\.\\.[0-9a-f]{4}\n"));
  // The enter at the auto-start question installed the unit.
  EXPECT_TRUE(
      std::filesystem::exists(machine_.home() / ".config/systemd/user/tarnix-node.service"));
}

// A host name with a maker's word gets a warning and a suggested name. Pressing Enter accepts the
// suggestion.
TEST_F(FirstRun, AHostNameWithAMakersWordOffersASuggestion) {
  REQUIRE_HOST_NAMES();
  const Outcome outcome = Register("Dell-Laptop", "");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::string marker = "   Suggested Device Name: ";
  const size_t at = outcome.out.find(marker);
  ASSERT_NE(at, std::string::npos) << outcome.out;
  // The suggestion runs from the end of the marker to the line's newline. Its length is newline
  // position - at - marker length; with the marker at 100, its 26 characters and a newline at 140,
  // that gives 14.
  const std::string suggestion =
      outcome.out.substr(at + marker.size(), outcome.out.find('\n', at) - at - marker.size());
  EXPECT_THAT(outcome.out,
              HasSubstr("   ⚠️  Default hostname contains brand names\n" + marker));
  // Enter took the suggestion, so the registered name equals the printed one.
  EXPECT_EQ(api_->Device(Stored().value("deviceId", ""))->name, suggestion);
  EXPECT_THAT(suggestion, Not(HasSubstr("Dell")));
}

TEST_F(FirstRun, AnInvalidTypedNameIsExplainedAndAskedAgain) {
  REQUIRE_HOST_NAMES();
  // The first typed name is rejected, with one to three suggestions, and the name prompt repeats.
  // The second typed name, "Attic", is taken.
  const Outcome outcome = Register("studybox", "Intel NUC Box\nAttic\n");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, testing::ContainsPattern("   ❌ Invalid device name: [^\n]+\n"
                                         "   💡 Suggestions:\n"
                                         "(      - [^\n]+\n){1,3}"
                                         "   Default Device Name: studybox\n"));
  EXPECT_EQ(api_->Device(Stored().value("deviceId", ""))->name, "Attic");
}

TEST_F(FirstRun, EverythingRegisteredIsKeptAndShown) {
  REQUIRE_HOST_NAMES();
  // Name, auto-start, full name, e-mail, node yes, tier, provider.
  ASSERT_EQ(Register("studybox", "\n\nAda\nada@example.test\ny\n1\n2\n").status, 0);
  // A snapshot of the first registration, to compare with the config after the second run.
  const json::Json before = Stored();
  ForgetRequests();

  // The second run answers with Enters and one "y". The checks show it reused everything: no
  // register calls, still one device, and the same user and node.
  const Outcome outcome = Register("studybox", "\n\ny\n\n");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(CountRequests("POST /api/auth/register"), 0u);
  EXPECT_EQ(CountRequests("POST /api/auth/register-wallet"), 0u);
  EXPECT_EQ(api_->Devices().size(), 1u);
  // The id from the first run, which the second run must print unchanged.
  const std::string device_id = before["deviceId"];
  EXPECT_THAT(
      outcome.out,
      HasSubstr("Device ID: " + device_id + "\n" + "User: Ada (PROVIDER)\n" +
                "Wallet: " + before["user"]["walletAddress"].get<std::string>() + "\n" +
                "Node: " + before["node"]["nodeId"].get<std::string>() + " (BASIC)\n" +
                "Node Address: " + before["node"]["nodeAddress"].get<std::string>() + "\n"));
  // Stored() is read again after the second run; the user and node objects must be exactly those
  // of the first.
  EXPECT_EQ(Stored()["user"], before["user"]);
  EXPECT_EQ(Stored()["node"], before["node"]);
}

TEST_F(FirstRun, AnotherAnswerToTheDeviceQuestionRegistersAgain) {
  REQUIRE_HOST_NAMES();
  ASSERT_EQ(Register("studybox", "").status, 0);
  const json::Json before = Stored();
  // "n" to the device question, then Enter at the name, the auto-start question and the rest.
  const Outcome outcome = Register("studybox", "n\n\n\n\n\n");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const json::Json after = Stored();
  // A new registration means a new device id and new access and refresh tokens.
  EXPECT_NE(after["deviceId"], before["deviceId"]);
  EXPECT_NE(after["accessToken"], before["accessToken"]);
  EXPECT_NE(after["refreshToken"], before["refreshToken"]);
  EXPECT_TRUE(api_->Device(after.value("deviceId", "")));
}

TEST_F(FirstRun, TheTierAndProviderAnswers) {
  REQUIRE_HOST_NAMES();
  // The stored tier is BASIC after the tier answer "two", and the provider answer 3 is stored as
  // HYBRID.
  const Outcome outcome = Register("studybox", "\n\n\n\ny\ntwo\n3\n");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(Stored()["node"]["tier"], "BASIC");
  EXPECT_EQ(Stored()["node"]["providerType"], "HYBRID");
  EXPECT_EQ(Stored()["node"]["stakeAmount"], "1000000000000000000");
}

// The same fixture with the Device API started without its chain endpoints, so registration cannot
// be confirmed on chain.
class FirstRunWithoutChain : public FirstRun {
 protected:
  void SetUp() override { StartService({.chain_endpoints = false}); }
};

TEST_F(FirstRunWithoutChain, TheOnChainPlaceholderIsStored) {
  REQUIRE_HOST_NAMES();
  const Outcome outcome = Register("studybox", "\n\n\n\ny\n\n\n");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(Stored()["user"]["transactionHash"], "dev-placeholder-tx-hash");
  EXPECT_EQ(Stored()["node"]["transactionHash"], "dev-placeholder-tx-hash");
  EXPECT_THAT(outcome.out, Not(HasSubstr("local-registration-")));
  EXPECT_THAT(outcome.out, Not(HasSubstr("Blockchain registration successful")));
  // Both the user step and the node step must report the placeholder, in that order.
  EXPECT_THAT(outcome.out,
              testing::ContainsPattern("Registering user on blockchain(.|\n)*"
                            "   ⚠️  Blockchain registration not confirmed \\(placeholder: "
                            "dev-placeholder-tx-hash\\)\n(.|\n)*"
                            "Registering node on blockchain(.|\n)*"
                            "   ⚠️  Blockchain registration not confirmed \\(placeholder: "
                            "dev-placeholder-tx-hash\\)\n"));
}

// A profile kept from the first run is not changed by --referral-code: no apply-code request is
// sent and nothing about applying is printed.
TEST_F(FirstRun, AReferralCodeIsNotAppliedToAKeptProfile) {
  REQUIRE_HOST_NAMES();
  ASSERT_EQ(Register("studybox", "").status, 0);
  ForgetRequests();
  const Outcome outcome = Register("studybox", "\n\n\n", {"--referral-code", "ABCD1234"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, Not(HasSubstr("Applying referral code")));
  EXPECT_EQ(CountRequests("POST /api/referral/apply-code"), 0u);
}

// Binds the node's fixed port: CTest runs it under the "port4222" resource lock, and by hand it
// runs under the machine-wide lock (flock /tmp/tarnix-port-4222.lock ...), so no other test's
// node takes or frees the port meanwhile.
TEST_F(FirstRun, ABusyPort4222StopsTheWizardBeforeTheFirstQuestion) {
  http::Router router;
  router.Handle("GET", "/", [](const http::ServerRequest&) { return http::NotFound(); });
  http::Server holder(std::move(router), {.address = "127.0.0.1", .port = 4222});
  ASSERT_TRUE(holder.Start()) << "port 4222 is held by a program outside the tests";

  // The wizard gives up before asking anything, so the piped Enters are never read.
  const Outcome outcome = machine_.Run({"device", "register"}, "\n\n\n\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "Starting complete Tarnix registration...\n"
            "   This will register your device, user profile, and optionally your node\n"
            "\n"
            "⚠️  Port 4222 is already in use\n"
            "   Tarnix needs port 4222 to run the welcome interface.\n"
            "   Please free up this port and try again.\n"
            "\n"
            "To find what's using port 4222:\n"
            "   Run: netstat -ano | findstr :4222\n"
            "   Then: taskkill /PID <PID> /F\n");
  EXPECT_THAT(outcome.err,
              HasSubstr("Error: port 4222 is in use - please free it and try again\n"));
  // It stopped before any Device API request or config write.
  EXPECT_TRUE(Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(machine_.ConfigPath()));
}

// ---------------------------------------------------------------------------------------------
// The service commands, against a fake systemctl that keeps the unit's state in a file.

class ServiceCommands : public FirstRun {
 protected:
  // FirstRun::SetUp starts the service first, then this stateful script replaces its systemctl.
  // `enable` creates the state file, `disable` removes it, and `is-enabled` succeeds only while
  // the file exists.
  void SetUp() override {
    FirstRun::SetUp();
    tools_.Script("systemctl", R"(state="$FAKE_TOOLS_DIR/enabled"
case "$2" in
  is-enabled) [ -f "$state" ] || exit 1 ;;
  enable) : >"$state" ;;
  disable) rm -f "$state" ;;
esac
)");
  }
  // The systemctl sub-commands in call order, leaving out the `is-enabled` checks. call[1] is the
  // word the script reads as $2.
  std::vector<std::string> Commands() {
    std::vector<std::string> commands;
    for (const auto& call : tools_.Calls("systemctl")) {
      if (call.size() > 1 && call[1] != "is-enabled") commands.push_back(call[1]);
    }
    return commands;
  }
};

TEST_F(ServiceCommands, InstallAndUninstallOnlyWhenNeeded) {
  struct Step {
    std::string command;
    std::string want_out;
  };
  // The order matters: an uninstall before any install reports "not installed", and a second
  // install reports "already installed".
  const Step steps[] = {
      {"uninstall", "⚠️  Auto-start service is not installed\n"},
      {"install",
       "Installing auto-start service...\n"
       "✅ Auto-start service installed successfully\n"
       "The Tarnix node will now start automatically when you log in\n"},
      {"install", "⚠️  Auto-start service is already installed\n"},
      {"uninstall",
       "Uninstalling auto-start service...\n"
       "✅ Auto-start service uninstalled successfully\n"},
  };
  for (const Step& step : steps) {
    const Outcome outcome = machine_.Run({"service", step.command});
    EXPECT_EQ(outcome.status, 0) << step.command << outcome.err;
    EXPECT_EQ(outcome.out, step.want_out) << step.command;
  }
  // One write of the unit and one removal: the repeated commands ran nothing.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"show-environment", "daemon-reload", "enable",
                                                  "disable", "daemon-reload"}));
  // The final uninstall removed the unit file as well as disabling it.
  EXPECT_FALSE(
      std::filesystem::exists(machine_.home() / ".config/systemd/user/tarnix-node.service"));
}

// With --json, the status command prints the human-readable block first, then a JSON document
// starting at the first "{\n".
TEST_F(ServiceCommands, StatusWithJsonPrintsTheHumanBlockFirst) {
  const Outcome outcome = machine_.Run({"service", "status", "--json"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::string block =
      "Auto-Start Service Status\n"
      "========================\n"
      "Status: ❌ Disabled\n"
      "Platform: linux\n"
      "Service Name: tarnix-node\n"
      "Executable: ";
  ASSERT_THAT(outcome.out, StartsWith(block));
  const size_t json_at = outcome.out.find("{\n");
  ASSERT_NE(json_at, std::string::npos);
  EXPECT_THAT(outcome.out.substr(0, json_at), HasSubstr("\nTask Name: tarnix-node\n"));
  auto document = json::Parse(outcome.out.substr(json_at));
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["enabled"], false);
  EXPECT_EQ((*document)["platform"], "linux");
  EXPECT_EQ((*document)["taskName"], "tarnix-node");
}

// A systemctl that cannot reach a user bus: install fails with exit 1 and passes systemctl's own
// message on.
TEST_F(ServiceCommands, WithoutAUserServiceManagerInstallSaysWhy) {
  tools_.Script("systemctl", "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n");
  const Outcome outcome = machine_.Run({"service", "install"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.err,
              HasSubstr("Error: failed to install auto-start service: no user service manager is "
                        "running (systemctl --user: Failed to connect to bus: No medium found)\n"));
}

// ---------------------------------------------------------------------------------------------
// The tarnix-devapi program.

std::filesystem::path DevApiBinary() { return TARNIX_DEVAPI_BINARY; }

// Starts the real tarnix-devapi program on a free port with a state file and one link token for
// kWallet. Its first output line gives the address and its second gives the token.
TEST(DevApiProgram, ServesKeepsItsStateAndPrintsLinkTokens) {
  Machine machine;
  const auto state = machine.home() / "state.json";
  auto child =
      platform::ChildProcess::Spawn({.argv = {DevApiBinary().string(), "--port", "0", "--state",
                                              state.string(), "--link-token", kWallet},
                                     .environment = machine.Environment(),
                                     .output = platform::OutputTarget::Pipe()});
  ASSERT_TRUE(child) << child.error().message();
  auto lines = child->TakeOutputLines();
  // A program that never prints its address must not hang the test.
  std::stop_source give_up;
  // The predicate is never true, so the wait ends either after 20 seconds or when the jthread is
  // stopped as it is destroyed. Either way give_up is then stopped, which ends any ReadLine still
  // waiting.
  std::jthread timer([&give_up](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    if (!never.wait_for(lock, done, std::chrono::seconds(20), [] { return false; })) {
      give_up.request_stop();
    }
  });
  auto first = lines->ReadLine(give_up.get_token());
  ASSERT_TRUE(first && first->starts_with("listening on http://127.0.0.1:")) << first.value_or("");
  // The service's address is what follows "listening on " on the first line.
  const std::string url = first->substr(std::string("listening on ").size());
  auto second = lines->ReadLine(give_up.get_token());
  ASSERT_TRUE(second);
  EXPECT_THAT(*second,
              testing::ContainsPattern(std::string("^link token for ") + kWallet + ": link-[0-9a-f]+$"));

  // Later tarnix runs talk to this separate program, not to a FirstRun fixture service.
  machine.Set("NODE_ENV", "local");
  machine.Set("DEVICE_API_URL", url);
  machine.Set("TARNIX_GEOLOCATION_PRIMARY_URL", "http://127.0.0.1:9");
  machine.Set("TARNIX_GEOLOCATION_SECONDARY_URL", "http://127.0.0.1:9");
  testing::WriteText(machine.ConfigPath(),
                     R"({"selectedNetwork":"testnet","deviceId":"device-x","accessToken":"nope",)"
                     R"("environment":"local"})");
  // A token the service never issued.
  const Outcome refused = machine.Run({"device", "link", "--token", "link-0"});
  // "link-0" was never issued, so the link command fails with exit 1.
  EXPECT_EQ(refused.status, 1);
  // Terminating lets the program exit 0 with its state written. The file then holds one link
  // token: the one issued at start-up, not the refused one.
  EXPECT_EQ(child->Terminate(std::chrono::seconds(5)).exit_code, 0);
  EXPECT_TRUE(std::filesystem::exists(state));
  auto document = json::Parse(testing::ReadText(state));
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["linkTokens"].size(), 1u);
}

// --help succeeds and lists its options. A --port value that is not a number gives exit status 2
// and a message quoting the value.
TEST(DevApiProgram, HelpAndBadArguments) {
  Machine machine;
  const Outcome help = machine.RunCommand({DevApiBinary().string(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--token-lifetime secs"));
  const Outcome bad = machine.RunCommand({DevApiBinary().string(), "--port", "x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, StartsWith("Error: invalid value for --port: \"x\""));
}

}  // namespace
}  // namespace tarnix::e2e
