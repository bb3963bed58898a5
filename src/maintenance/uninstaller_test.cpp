// The uninstall flow in a sandbox: a temporary home, fake docker and systemctl, the fake Device
// API, and a scripted process table (real processes are the end-to-end test's).
#include "maintenance/uninstaller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "maintenance/cleanup.h"
#include "maintenance/set_aside.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fakes.h"

namespace tarnix::maintenance {
namespace {

using tarnix::testing::FakeDeviceApi;
using tarnix::testing::ReadText;
using tarnix::testing::TempHome;
using tarnix::testing::ToolFakes;
using tarnix::testing::WriteText;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Calls = std::vector<std::vector<std::string>>;

// The uninstaller's own pid: the fixture lists it as alive, and the full run expects only pid 5000
// to be signalled, so the flow must skip the self_pid it is given.
constexpr int kSelf = 4242;

// Builds the separator exactly as the report prints it, so the expected texts below can splice it
// in between sections.
std::string Rule() { return console::Rule(console::kReportRuleWidth); }

// A process table the test scripts: processes end when interrupted unless marked stubborn.
struct FakeProcesses {
  // The table List returns and IsRunning scans; End erases from it, so after a run its size shows
  // what was stopped (ExpectUntouched wants both fixture entries, size 2).
  std::vector<ProcessInfo> alive;
  // Pids whose every End attempt fails with "operation not permitted" and that stay in alive; the
  // verification test uses 6000 to leave one running.
  std::set<int> stubborn;
  // One "how pid" entry per attempt, in order, failed attempts included, e.g. "interrupt 5000"
  // when the heartbeat ends at the first try.
  std::vector<std::string> calls;
  // Makes List fail with the /proc message, which the plan, the stop stage and the verification
  // each report in their own words.
  bool fail_listing = false;
};

// Holds only a reference to the shared FakeProcesses, so each control the factory hands out sees
// and changes the same table across plan, stages and verification.
class FakeControl : public ProcessControl {
 public:
  explicit FakeControl(FakeProcesses& state) : state_(state) {}
  // Returns a copy of the current table, so entries erased later do not change a list the flow
  // already holds.
  Result<std::vector<ProcessInfo>> List() override {
    if (state_.fail_listing) return Fail("failed to read /proc");
    return state_.alive;
  }
  // All three ways of ending go through End, so a stubborn pid resists each of them alike and only
  // the recorded word tells them apart.
  Status Interrupt(int pid) override { return End(pid, "interrupt"); }
  Status Terminate(int pid) override { return End(pid, "terminate"); }
  Status KillWithSystemCommand(int pid) override { return End(pid, "kill"); }
  // A pid is running exactly while some entry in alive carries it; End's erase is what makes this
  // turn false.
  bool IsRunning(int pid) override {
    for (const auto& p : state_.alive) {
      if (p.pid == pid) return true;
    }
    return false;
  }

 private:
  // Records the attempt before checking stubborn, so failed attempts show in calls too; on success
  // every entry with that pid is removed.
  Status End(int pid, const std::string& how) {
    state_.calls.push_back(how + " " + std::to_string(pid));
    if (state_.stubborn.contains(pid)) return Fail("operation not permitted");
    std::erase_if(state_.alive, [pid](const ProcessInfo& p) { return p.pid == pid; });
    return Ok();
  }
  FakeProcesses& state_;
};

// A sandboxed install: a temporary home holding configuration, tunnel files, an installed program
// and a systemd unit, with fake tools on PATH and a fake Device API.
class UninstallerTest : public ::testing::Test {
 protected:
  UninstallerTest() {
    // PATH holds only the fakes' directory, so docker and systemctl resolve to the scripts below
    // and any tool not scripted is simply absent.
    home_.env().Set("PATH", tools_.bin().string());
    // Lets the fake scripts find marker files in the fakes' directory, as the Windows test's
    // task-exists does.
    home_.env().Set("FAKE_TOOLS_DIR", tools_.dir().string());
    home_.env().Set("NODE_ENV", "local");
    // The flow's Device API requests go to the fake; AFailingStageLetsTheLaterOnesRun overrides
    // this to port 9 to get connection refused.
    home_.env().Set("DEVICE_API_URL", api_.url());
    home_.env().Set("TARNIX_DOCS_URL", "https://docs.example");
    // Two live entries: the uninstaller itself and a heartbeat, so the plan lists two PIDs while
    // the stop stage interrupts only 5000.
    processes_.alive = {
        {.pid = kSelf, .name = "tarnix", .command = "tarnix uninstall"},
        {.pid = 5000, .name = "tarnix", .command = "tarnix device heartbeat start"}};
    // The installed program: answers `device heartbeat stop` and notes whether the
    // configuration was still there when it was asked.
    WriteText(Installed(),
              "#!/bin/sh\n[ -d '" + ConfigDir().string() +
                  "' ] && state=present || state=gone\necho \"$* config=$state\" >> '" +
                  (home_.home() / "stop.log").string() + "'\necho stopped\n");
    // The installed program must be executable, since the flow runs it for `device heartbeat stop`
    // and the test reads its log afterwards.
    fs::permissions(Installed(), fs::perms(0755));
    // Supplies the device id, access token and tunnel fields the two network stages read and
    // print; WithoutATokenNoRequestGoesOut rewrites it without accessToken.
    WriteText(
        ConfigDir() / "config.json",
        R"({"selectedNetwork":"local","deviceId":"dev-1","accessToken":"token-1",)"
        R"("tunnelId":"tun-1","tunnelSubdomain":"node1","tunnelPublicUrl":"https://node1.example",)"
        R"("environment":"local"})");
    // Gives the plan a second file to list under the configuration, after config.json.
    WriteText(ConfigDir() / "heartbeat.log", "[2025-01-01 00:00:00] ok\n");
    // A subdirectory with nothing in it; PlanText lists only the two files, so the plan's
    // configuration contents leave it out.
    fs::create_directories(ConfigDir() / "deployments" / "d1");
    // A tunnel configuration naming its credentials file; the plan lists tun-1.json before
    // config.yml, and both go with the tunnel directory.
    WriteText(TunnelDir() / "config.yml",
              "tunnel: tun-1\ncredentials-file: " + (TunnelDir() / "tun-1.json").string() +
                  "\n\ningress:\n  - service: http_status:404\n");
    WriteText(TunnelDir() / "tun-1.json", R"({"TunnelSecret":"s"})");
    // ps prints two names with an empty line between them; the plan counts two containers, so
    // empty lines are dropped. image ls yields one image, and every call exits 0.
    tools_.Script("docker",
                  "case \"$1\" in\n"
                  "  ps) printf 'tarnix-deploy-a\\n\\ntarnix-deploy-b\\n';;\n"
                  "  image) [ \"$2\" = ls ] && echo 'tarnix-deployment-a:latest';;\n"
                  "esac\nexit 0\n");
    // systemd knows the unit while its file is there.
    tools_.Script("systemctl", "[ \"$2\" = is-enabled ] && { [ -f '" + Unit().string() +
                                   "' ] && { echo enabled; exit 0; } || exit 1; }\nexit 0\n");
    // While this file exists the systemctl fake answers is-enabled with "enabled"; once the
    // service stage deletes it, verification finds the unit gone.
    WriteText(Unit(), "[Unit]\n");
    // A 200 answer whose body the deregistration stage echoes after "Response:".
    api_.Respond("DELETE", "/api/v1/devices/dev-1/deregister",
                 {.status = 200, .body = "{\"success\":true}"});
    // A successful tunnel deletion; DeviceApiAnswersAreReported replaces it with a 404 to reach
    // the already-deleted message.
    api_.Respond("DELETE", "/api/tunnel/tun-1", {.status = 200, .body = "{}"});
  }

  fs::path ConfigDir() const { return home_.home() / ".tarnix"; }
  fs::path TunnelDir() const { return home_.home() / ".cloudflared"; }
  fs::path Installed() const { return home_.home() / ".local" / "bin" / "tarnix"; }
  // The unit lives in the systemd user unit directory derived from the temporary home, under the
  // name the plan reports.
  fs::path Unit() const { return autostart::UnitDirectory(home_.home()) / "tarnix-node.service"; }

  // Built anew for each Uninstaller: a Linux system whose running executable is the installed
  // copy, with a search path holding just its directory so the PATH lookup finds it.
  UninstallSystem System() {
    UninstallSystem system;
    system.os = platform::OsFamily::kLinux;
    system.self_pid = kSelf;
    system.executable = Installed();
    system.search_path = Installed().parent_path().string();
    // Reads the process environment, which the fixture filled through TempHome's env(), so the
    // flow sees the fake URLs and PATH.
    system.get_env = [](const std::string& name) { return platform::GetEnv(name); };
    // The service manager works on the temporary home, so the unit it checks and removes is the
    // fixture's file.
    system.service_manager = [home = home_.home()] {
      return autostart::ServiceManager::Create(platform::OsFamily::kLinux, home);
    };
    // A fresh FakeControl per call, each over the one processes_ table, so changes persist from
    // one stage to the next.
    system.process_control = [this]() -> std::unique_ptr<ProcessControl> {
      return std::make_unique<FakeControl>(processes_);
    };
    // Every wait in the stop stage is zero, so the tests do not sleep between signals.
    system.stop_timings = {.after_heartbeat_stop = 0ms,
                           .after_kill_all = 0ms,
                           .after_graceful = 0ms,
                           .after_force = 0ms,
                           .between_system_kills = 0ms};
    // Verification neither waits to settle nor pauses between retries.
    system.verify_settle = 0ms;
    system.verify_retry = 0ms;
    return system;
  }

  // Scripts the answer, clears earlier output and runs a fresh Uninstaller; Run must succeed even
  // when stages fail or verification finds leftovers. Returns only this run's output.
  std::string Run(UninstallOptions options, const std::string& answer = "") {
    in_.str(answer);
    out_.str("");
    Uninstaller uninstaller(console_, options, System());
    EXPECT_TRUE(uninstaller.Run().has_value());
    return out_.str();
  }

  // Everything the flow may change is as the fixture made it.
  void ExpectUntouched() {
    // Each check pairs with something a stage would remove: configuration, binary, unit, tunnel
    // secret, the two processes and any API request.
    EXPECT_TRUE(fs::exists(ConfigDir() / "config.json"));
    EXPECT_TRUE(fs::exists(Installed()));
    EXPECT_TRUE(fs::exists(Unit()));
    EXPECT_TRUE(fs::exists(TunnelDir() / "tun-1.json"));
    EXPECT_EQ(processes_.alive.size(), 2u);
    EXPECT_TRUE(api_.Requests().empty());
    // Calls() with no name puts the tool first, so indexes 1 and 2 are its first two arguments;
    // only docker version, docker ps and systemctl ... is-enabled, all queries, may appear.
    for (const auto& call : tools_.Calls()) {
      // Missing arguments count as empty, so short calls such as docker version compare without
      // reading past the end.
      const std::string& first = call.size() > 1 ? call[1] : "";
      const std::string& second = call.size() > 2 ? call[2] : "";
      EXPECT_TRUE(first == "version" || first == "ps" || second == "is-enabled")
          << "changing call: " << call[0] << " " << first << " " << second;
    }
  }

  TempHome home_;
  ToolFakes tools_;
  FakeDeviceApi api_;
  FakeProcesses processes_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::istringstream in_;
  // Declared after the three streams, so they exist before the console binds to them; it writes to
  // out_ and err_ and reads answers from in_.
  console::Console console_{out_, err_, in_, false};
};

// The plan for the fixture as printed; config_state is "will be removed" by default and "will be
// preserved" with keep_config.
std::string PlanText(const std::string& config_dir, const std::string& tunnel_dir,
                     const std::string& config_state = "will be removed") {
  return "\nThe following will be removed:\n📈 Running Processes:\n   • PID 4242: tarnix\n"
         "   • PID 5000: tarnix\n🐳 Docker Containers: 2 container(s) found (will be removed)\n"
         "   • tarnix-deploy-a\n   • tarnix-deploy-b\n📋 Auto-start Service: Installed (will be "
         "removed)\n📁 Configuration: Found at " +
         config_dir + " (" + config_state +
         ")\n     - config.json (registration data)\n     - heartbeat.log\n"
         "☁️  Tunnel files: Found at " +
         tunnel_dir +
         " (will be removed)\n     - tun-1.json\n     - config.yml\n\n💻 Platform-specific items "
         "(linux):\n   • systemd user unit: tarnix-node.service\n";
}

// With force and dry_run, the output is the header, a rule, the plan and the closing line, with no
// question, and every file, process and request stays.
TEST_F(UninstallerTest, DryRunShowsThePlanAndChangesNothing) {
  // force is set as well, to show that dry_run alone decides that nothing runs after the plan.
  const std::string out = Run({.force = true, .dry_run = true});
  EXPECT_EQ(out, "🔍 DRY RUN - Showing what would be removed:\n" + Rule() + "\n" +
                     PlanText(ConfigDir().string(), TunnelDir().string()) +
                     "✅ Dry run completed - no changes made\n");
  ExpectUntouched();
}

// Every answer but the word yes cancels: n, y, Y, an empty line, end of input and yess.
// Cancellation is printed right after the prompt, on the same line.
TEST_F(UninstallerTest, OnlyTheWordYesConfirms) {
  for (const std::string answer : {"n\n", "y\n", "Y\n", "\n", "", "yess\n"}) {
    SCOPED_TRACE(answer);
    // Default options, so the plan is followed by the loss warning and the question; the answer is
    // fed to the console's input.
    const std::string out = Run({}, answer);
    EXPECT_EQ(out, "⚠️  Tarnix Uninstall\n" + Rule() + "\n" +
                       PlanText(ConfigDir().string(), TunnelDir().string()) + "\n" + Rule() +
                       "\n⚠️  This will permanently remove Tarnix from your system!\n"
                       "   Your registration data will be lost!\n"
                       "   Use --keep-config to preserve registration data\n\nAre you sure you "
                       "want to continue? (type 'yes' to confirm): Uninstall cancelled\n");
    // Checked inside the loop, so an answer that slipped through would already have changed the
    // sandbox before the next one is tried.
    ExpectUntouched();
  }
}

// "  YES \n" confirms, so the answer is compared without surrounding blanks and without regard to
// case.
TEST_F(UninstallerTest, TheFullRunRemovesEverythingInOrder) {
  const std::string out = Run({}, "  YES \n");
  // Cuts off the plan and the question, so the expectation below covers the stages, verification
  // and closing message only.
  const std::string stages = out.substr(out.find("\n🚀 Starting Tarnix uninstall...\n"));
  EXPECT_EQ(stages,
            "\n🚀 Starting Tarnix uninstall...\n"
            "📱 Deregistering device from Tarnix network...\n   Device ID: dev-1\n"
            "   ✅ Device deregistered: dev-1\n   ✅ All device data cleaned up from database\n"
            "   Response: {\"success\":true}\n"
            "☁️  Cleaning up Cloudflare tunnel and DNS records...\n   Tunnel ID: tun-1\n"
            "   Subdomain: node1\n   Public URL: https://node1.example\n"
            "   ✅ Cloudflare tunnel deleted: tun-1\n   ✅ Associated DNS records cleaned up\n"
            "🐳 Cleaning up Docker containers...\n   ✅ Stopped and removed 2 container(s)\n"
            "   Cleaning up unused deployment images...\n   ✅ Unused deployment images removed\n"
            "🛑 Stopping Tarnix processes...\n   ✅ Heartbeat service stopped gracefully\n"
            "   ✅ All processes stopped\n"
            "🗑️  Removing auto-start service...\n   ✅ Auto-start service removed\n"
            "🧹 Cleaning up file system...\n   ✅ Tunnel files removed: " +
                TunnelDir().string() +
                "\n   ✅ Configuration directory removed: " + ConfigDir().string() +
                "\n   ✅ Tarnix binary removed\n   ✅ Platform-specific cleanup completed\n"
                "\n🔍 Verifying uninstall...\n   ✅ No active processes running\n"
                "   ✅ Auto-start service removed\n   ✅ Configuration directory removed\n"
                "   ✅ Binary removed from PATH\n   🎯 Uninstall verification passed\n"
                "\n🎉 Tarnix has been successfully uninstalled!\n\nThank you for using Tarnix. "
                "You can reinstall anytime from:\n"
                "   https://docs.example/docs/getting-started/cli-installation\n");

  // Both Device API requests, with the access token.
  auto requests = api_.Requests();
  // Deregistration comes first, then the tunnel, both sent with the access token from config.json
  // as a bearer header.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].path, "/api/v1/devices/dev-1/deregister");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer token-1");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  // The deregister request carries no body even though its Content-Type is JSON.
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].path, "/api/tunnel/tun-1");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer token-1");

  // The plan's docker version and ps come first, then the stage's own; each container is stopped
  // and removed in turn, then the network, the listed image and the labelled prune.
  EXPECT_EQ(tools_.Calls("docker"),
            (Calls{{"version"},
                   {"ps", "-a", "--filter", "name=^tarnix-deploy-", "--format", "{{.Names}}"},
                   {"version"},
                   {"ps", "-a", "--filter", "name=^tarnix-deploy-", "--format", "{{.Names}}"},
                   {"stop", "tarnix-deploy-a"},
                   {"rm", "tarnix-deploy-a"},
                   {"stop", "tarnix-deploy-b"},
                   {"rm", "tarnix-deploy-b"},
                   {"network", "rm", "tarnix-deployments"},
                   {"image", "ls", "--filter", "reference=tarnix-deployment-*", "--format",
                    "{{.Repository}}:{{.Tag}}"},
                   {"image", "rm", "tarnix-deployment-a:latest"},
                   {"image", "prune", "-f", "--filter", "label=tarnix.deployment=true"}}));
  // The node was asked to stop while its files were still there, and systemd first.
  EXPECT_EQ(ReadText(home_.home() / "stop.log"), "device heartbeat stop config=present\n");
  // The systemd stop of the unit is among the systemctl calls, so the service is asked to stop as
  // well as the heartbeat command.
  EXPECT_THAT(tools_.Calls("systemctl"), ::testing::Contains(std::vector<std::string>{
                                             "--user", "stop", "tarnix-node.service"}));
  // One interrupt ends the heartbeat in the fake, so no terminate or kill follows, and the
  // uninstaller's own pid is never signalled.
  EXPECT_EQ(processes_.calls, std::vector<std::string>{"interrupt 5000"});
  // With default options all four locations are gone after the run.
  EXPECT_FALSE(fs::exists(ConfigDir()));
  EXPECT_FALSE(fs::exists(TunnelDir()));
  EXPECT_FALSE(fs::exists(Installed()));
  EXPECT_FALSE(fs::exists(Unit()));
}

// force skips the question, and keep_config changes the plan's wording, the file system stage and
// the verification line.
TEST_F(UninstallerTest, KeepConfigKeepsTheDirectory) {
  const std::string out = Run({.force = true, .keep_config = true});
  EXPECT_THAT(out,
              HasSubstr(PlanText(ConfigDir().string(), TunnelDir().string(), "will be preserved")));
  // The loss warning is shown only when the configuration would be removed.
  EXPECT_THAT(out, Not(HasSubstr("registration data will be lost")));
  // force means no question at all, not even the prompt text.
  EXPECT_THAT(out, Not(HasSubstr("Are you sure")));
  // The file system stage announces the preserved directory and goes straight on to the binary.
  EXPECT_THAT(out, HasSubstr("   Preserving configuration directory: " + ConfigDir().string() +
                             "\n   ✅ Tarnix binary removed\n"));
  // Verification reports the configuration as preserved in place of removed and still passes.
  EXPECT_THAT(out, HasSubstr("   ✅ Auto-start service removed\n   📁 Configuration directory "
                             "preserved\n   ✅ Binary removed from PATH\n   🎯 Uninstall "
                             "verification passed\n"));
  // The registration data survives a run with keep_config.
  EXPECT_TRUE(fs::exists(ConfigDir() / "config.json"));
  // The tunnel itself was deleted at the Device API, so its secret goes in any case.
  EXPECT_FALSE(fs::exists(TunnelDir()));
}

// Port 9 refuses connections, so both network stages fail; their failures become warnings and the
// file system stage still removes everything.
TEST_F(UninstallerTest, AFailingStageLetsTheLaterOnesRun) {
  home_.env().Set("DEVICE_API_URL", "http://127.0.0.1:9");
  const std::string out = Run({.force = true});
  EXPECT_THAT(out,
              HasSubstr("⚠️  Warning: Failed to deregister device: failed to deregister "
                        "device: Delete \"http://127.0.0.1:9/api/v1/devices/dev-1/deregister\": "
                        "connection refused\n"));
  // The tunnel warning is followed at once by the Docker stage header, showing that the failure
  // ends only that stage.
  EXPECT_THAT(out, HasSubstr("⚠️  Warning: Failed to clean up Cloudflare resources: failed to "
                             "delete tunnel: Delete \"http://127.0.0.1:9/api/tunnel/tun-1\": "
                             "connection refused\n🐳 Cleaning up Docker containers...\n"));
  EXPECT_THAT(out, HasSubstr("   ✅ Configuration directory removed: "));
  // The binary goes too, proving the last stage ran after both failures.
  EXPECT_FALSE(fs::exists(Installed()));
}

// A 500 becomes a warning carrying the status and body; a 404 on the tunnel is reported as already
// deleted, not as a failure.
TEST_F(UninstallerTest, DeviceApiAnswersAreReported) {
  api_.Respond("DELETE", "/api/v1/devices/dev-1/deregister", {.status = 500, .body = "boom"});
  api_.Respond("DELETE", "/api/tunnel/tun-1", {.status = 404, .body = "{}"});
  const std::string out = Run({.force = true});
  EXPECT_THAT(out,
              HasSubstr("   Device ID: dev-1\n⚠️  Warning: Failed to deregister device: failed "
                        "to deregister device (status 500): boom\n"));
  EXPECT_THAT(out, HasSubstr("   Public URL: https://node1.example\n   Tunnel not found in "
                             "Cloudflare (may have been already deleted)\n"));
}

// Without an access token both network stages print why they skip and what may remain, and no
// request is sent.
TEST_F(UninstallerTest, WithoutATokenNoRequestGoesOut) {
  WriteText(
      ConfigDir() / "config.json",
      R"({"selectedNetwork":"local","deviceId":"dev-1","tunnelId":"tun-1","environment":"local"})");
  const std::string out = Run({.force = true});
  EXPECT_THAT(out, HasSubstr("📱 Deregistering device from Tarnix network...\n"
                             "   No access token found - cannot deregister device\n"
                             "   Device dev-1 records may remain in database\n"
                             "☁️  Cleaning up Cloudflare tunnel and DNS records...\n"
                             "   No access token found - cannot clean up Cloudflare resources\n"
                             "   Tunnel tun-1 and DNS records may remain in Cloudflare\n"));
  // Not even the deregistration is attempted, since it would need the token.
  EXPECT_TRUE(api_.Requests().empty());
}

// Removes the configuration first; with keep_config as well, the flow must still not create the
// directory while it reports each stage's absence.
TEST_F(UninstallerTest, WithoutAConfigurationNothingIsCreated) {
  fs::remove_all(ConfigDir());
  const std::string out = Run({.force = true, .keep_config = true});
  EXPECT_THAT(out, HasSubstr("📁 Configuration: Not found\n"));
  EXPECT_THAT(out, HasSubstr("   No device ID found - skipping deregistration\n"));
  EXPECT_THAT(out, HasSubstr("   No tunnel found - skipping Cloudflare cleanup\n"));
  EXPECT_THAT(out, HasSubstr("   No configuration directory found\n"));
  // Neither the plan, the stages nor the verification created the directory.
  EXPECT_FALSE(fs::exists(ConfigDir()));
}

// With docker gone from PATH the plan says not available and the stage skips with a note, the stop
// stage following directly, with no warning.
TEST_F(UninstallerTest, DockerMissingIsNoWarning) {
  tools_.Remove("docker");
  const std::string out = Run({.force = true});
  EXPECT_THAT(out, HasSubstr("🐳 Docker Containers: Docker not available\n"));
  EXPECT_THAT(out, HasSubstr("🐳 Cleaning up Docker containers...\n   Docker not available or not "
                             "running - skipping container cleanup\n🛑 Stopping"));
}

// Stopping b fails and prune fails: a is still removed and counted, b is listed as left, and the
// prune warning names only the exit status, not the script's stderr.
TEST_F(UninstallerTest, ContainersThatResistAreListed) {
  tools_.Script("docker",
                "case \"$1\" in\n"
                "  ps) printf 'tarnix-deploy-a\\ntarnix-deploy-b\\n';;\n"
                "  stop) [ \"$2\" = tarnix-deploy-b ] && { echo 'Error: permission denied' >&2; "
                "exit 1; };;\n"
                "  image) [ \"$2\" = prune ] && { echo 'daemon gone' >&2; exit 1; };;\n"
                "esac\nexit 0\n");
  const std::string out = Run({.force = true});
  EXPECT_THAT(out, HasSubstr("🐳 Cleaning up Docker containers...\n   ✅ Stopped and removed 1 "
                             "container(s)\n   ⚠️  Failed to clean up 1 container(s):\n"
                             "      • tarnix-deploy-b\n   Cleaning up unused deployment images...\n"
                             "   Warning: Failed to prune images: exit status 1\n🛑"));
}

// Only names that begin with the prefix are the program's: an engine that ignored the anchor, or
// matched the filter elsewhere in a name, must not get anyone else's container removed.
TEST_F(UninstallerTest, ContainersWhoseNameOnlyContainsThePrefixStay) {
  // Four names: only tarnix-deploy-a begins with the prefix; one has it inside, one behind a slash
  // and one behind a letter.
  tools_.Script("docker",
                "case \"$1\" in\n"
                "  ps) printf 'my-tarnix-deploy-db\\ntarnix-deploy-a\\n/tarnix-deploy-x\\n"
                "xtarnix-deploy-\\n';;\n"
                "esac\nexit 0\n");
  const std::string out = Run({.force = true});
  // The plan already applies the rule, counting one container.
  EXPECT_THAT(out, HasSubstr("🐳 Docker Containers: 1 container(s) found (will be removed)\n"
                             "   • tarnix-deploy-a\n"));
  EXPECT_THAT(out, HasSubstr("   ✅ Stopped and removed 1 container(s)\n"));
  // Two-argument stop and rm calls carry the container name as their second element.
  std::vector<std::string> touched;
  for (const auto& call : tools_.Calls("docker")) {
    if (call.size() == 2 && (call[0] == "stop" || call[0] == "rm")) touched.push_back(call[1]);
  }
  // tarnix-deploy-a was stopped and then removed, and no other name was touched.
  EXPECT_EQ(touched, (std::vector<std::string>{"tarnix-deploy-a", "tarnix-deploy-a"}));
}

// A docker that prints nothing: no containers means no image prune, though the deployments'
// network is still removed.
TEST_F(UninstallerTest, NoContainersMeansNoPrune) {
  tools_.Script("docker", "exit 0\n");
  const std::string out = Run({.force = true});
  EXPECT_THAT(out, HasSubstr("🐳 Docker Containers: None found\n"));
  EXPECT_THAT(
      out, HasSubstr("🐳 Cleaning up Docker containers...\n   No Tarnix containers found\n🛑"));
  for (const auto& call : tools_.Calls("docker")) {
    EXPECT_FALSE(call.size() > 1 && call[0] == "image" && call[1] == "prune");
  }
  // The deployments' network goes with them.
  EXPECT_THAT(tools_.Calls("docker"),
              ::testing::Contains(std::vector<std::string>{"network", "rm", "tarnix-deployments"}));
}

TEST_F(UninstallerTest, VerificationNamesWhatIsLeft) {
  // A stubborn pid that resists every way of ending, so it is still alive at verification.
  processes_.alive.push_back({.pid = 6000, .name = "tarnix"});
  processes_.stubborn.insert(6000);
  // The program is also installed where the uninstaller does not look.
  const fs::path elsewhere = home_.home() / "opt" / "tarnix";
  // A second executable copy in a directory appended to the search path below.
  WriteText(elsewhere, "binary");
  fs::permissions(elsewhere, fs::perms(0755));
  // Built by hand since the search path changes; force means no answer is read, so the input is
  // just emptied.
  UninstallSystem system = System();
  in_.str("");
  system.search_path += ":" + elsewhere.parent_path().string();
  Uninstaller with_path(console_, {.force = true}, system);
  ASSERT_TRUE(with_path.Run().has_value());
  const std::string out = out_.str();
  // The stop stage names the survivor after all attempts, and the service stage follows.
  EXPECT_THAT(out, HasSubstr("\n⚠️  Warning: failed to stop processes: process 6000 is still "
                             "running after all kill attempts\n🗑️"));
  // Verification lists the pid still running, while the service and configuration checks still
  // pass.
  EXPECT_THAT(out, HasSubstr("\n🔍 Verifying uninstall...\n   ❌ Still running: 1 active "
                             "processes\n     • PID 6000: tarnix\n   ✅ Auto-start service "
                             "removed\n   ✅ Configuration directory removed\n"));
  // Only the first copy the search path finds is a candidate; the second one is still found.
  EXPECT_THAT(out, HasSubstr("   ✅ Tarnix binary removed\n"));
  // The copy outside the removal's candidates is found by the search path and named.
  EXPECT_THAT(out, HasSubstr("   ❌ Binary still accessible: " + elsewhere.string() + "\n"));
  // Leftovers end verification with a manual-removal note, yet the closing message is still
  // printed.
  EXPECT_THAT(out, HasSubstr("   ⚠️  Some items may require manual removal\n\n🎉"));
  EXPECT_THAT(out, Not(HasSubstr("🎯")));
}

// The Windows form of the flow against a fake schtasks: the plan's platform line, the task
// removed in stage 5 and deleted once more at the end of stage 6, its result ignored.
TEST_F(UninstallerTest, WindowsRemovesTheScheduledTaskTwice) {
  // Named through FAKE_TOOLS_DIR, which the fake gives its script as the shell sees it (on
  // Windows, Wine's Unix side).
  const fs::path task = tools_.dir() / "task-exists";
  // The marker stands for the task: query succeeds while it exists, and delete fails once it is
  // gone.
  WriteText(task, "");
  tools_.Script(
      "schtasks",
      "case \"$1\" in\n"
      "  /query) [ -f \"$FAKE_TOOLS_DIR/task-exists\" ];;\n"
      "  /delete) [ -f \"$FAKE_TOOLS_DIR/task-exists\" ] || { echo 'ERROR: The "
      "system cannot find the file specified.'; exit 1; }; rm \"$FAKE_TOOLS_DIR/task-exists\";;\n"
      "esac\n");
  // The Windows flow on this host: Windows OS and a Windows service manager, which takes no home.
  UninstallSystem system = System();
  system.os = platform::OsFamily::kWindows;
  system.service_manager = [] {
    return autostart::ServiceManager::Create(platform::OsFamily::kWindows);
  };
  // No force, so the question is asked and this answer confirms it.
  in_.str("yes\n");
  Uninstaller uninstaller(console_, {}, system);
  ASSERT_TRUE(uninstaller.Run().has_value());
  const std::string out = out_.str();
  EXPECT_THAT(out, HasSubstr("📋 Auto-start Service: Installed (will be removed)\n"));
  EXPECT_THAT(out, HasSubstr("\n💻 Platform-specific items (windows):\n"
                             "   • Task Scheduler: tarnix-node task\n"));
  EXPECT_THAT(out, HasSubstr("🗑️  Removing auto-start service...\n   ✅ Auto-start service "
                             "removed\n🧹 Cleaning up file system...\n"));
  EXPECT_THAT(out, HasSubstr("   ✅ Tarnix binary removed\n   ✅ Platform-specific cleanup "
                             "completed\n\n🔍 Verifying uninstall...\n"));
  // The two call shapes the flow sends to schtasks, both naming the tarnix-node task.
  const std::vector<std::string> query = {"/query", "/tn", "tarnix-node"};
  const std::vector<std::string> remove = {"/delete", "/tn", "tarnix-node", "/f"};
  // Plan, stage 5 (query, delete), stage 6 (delete), verification.
  EXPECT_EQ(tools_.Calls("schtasks"), (Calls{query, query, remove, remove, query}));
  // The stage 5 delete removed the marker, which is why the later delete fails and its failure is
  // ignored.
  EXPECT_FALSE(fs::exists(task));
  // On the Windows form systemd is never consulted.
  EXPECT_TRUE(tools_.Calls("systemctl").empty());
}

// A failing listing is reported in the plan, as a stop stage warning and in the verification, and
// Run still succeeds.
TEST_F(UninstallerTest, UnreadableProcessTableIsReported) {
  processes_.fail_listing = true;
  const std::string out = Run({.force = true});
  EXPECT_THAT(out, HasSubstr("📈 Running Processes: Error checking (failed to read /proc)\n"));
  EXPECT_THAT(
      out, HasSubstr("⚠️  Warning: failed to get running processes: failed to read /proc\n"));
  EXPECT_THAT(out, HasSubstr("   ⚠️  Could not verify processes: failed to read /proc\n"));
}

// The executable's candidates, in the order they are tried.
class BinaryCandidatesTest : public ::testing::Test {
 protected:
  // A system whose only settings are the OS and the variables in env, so every candidate comes
  // from those alone.
  UninstallSystem System(platform::OsFamily os, std::map<std::string, std::string> env) {
    UninstallSystem system;
    system.os = os;
    system.get_env = [env](const std::string& name) -> std::optional<std::string> {
      auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    return system;
  }
  // Each candidate as "user " or "system " plus its path, so kind and order are checked together.
  std::vector<std::string> Paths(const UninstallSystem& system) {
    std::vector<std::string> paths;
    for (const auto& candidate : BinaryCandidates(system)) {
      paths.push_back((candidate.system ? "system " : "user ") + candidate.path.string());
    }
    return paths;
  }
  TempHome home_;
};

// LOCALAPPDATA unset yields a relative first entry; USERPROFILE\bin follows, then both program
// files places and the two fixed Windows directories.
TEST_F(BinaryCandidatesTest, WindowsLists) {
  auto system =
      System(platform::OsFamily::kWindows, {{"USERPROFILE", "C:\\Users\\a"},
                                            {"ProgramFiles", "C:\\Program Files"},
                                            {"ProgramFiles(x86)", "C:\\Program Files (x86)"}});
  EXPECT_EQ(
      Paths(system),
      (std::vector<std::string>{
          "user Tarnix\\tarnix.exe",  // LOCALAPPDATA unset: relative
          "user C:\\Users\\a\\bin\\tarnix.exe", "system C:\\Program Files\\Tarnix\\tarnix.exe",
          "system C:\\Program Files (x86)\\Tarnix\\tarnix.exe",
          "system C:\\Windows\\System32\\tarnix.exe", "system C:\\Windows\\tarnix.exe"}));
}

// The search path's hit comes first; the running executable's link and target both lie under the
// temporary home and so are dropped; ~/.local/bin/tarnix is listed though absent.
TEST_F(BinaryCandidatesTest, SearchHitsAndTheRunningExecutableLead) {
  const fs::path bin = home_.home() / "bin";
  WriteText(bin / "tarnix", "");
  fs::permissions(bin / "tarnix", fs::perms(0755));
  const fs::path installed = home_.home() / "apps" / "tarnix";
  WriteText(installed, "");
  // The executable is reached through this link, so the candidate list has to deal with both the
  // link and its target.
  fs::create_symlink(installed, home_.home() / "link-to-tarnix");
  auto system = System(platform::OsFamily::kLinux, {});
  system.search_path = bin.string();
  system.executable = home_.home() / "link-to-tarnix";
  // Under /tmp: a temporary build, never a candidate; the home here is under /tmp too.
  EXPECT_EQ(Paths(system), (std::vector<std::string>{
                               "user " + (bin / "tarnix").string(),
                               "user " + (home_.home() / ".local" / "bin" / "tarnix").string()}));
}

// An executable inside a listed development tree is no candidate; one outside it follows the home
// candidate as a system place.
TEST_F(BinaryCandidatesTest, DevelopmentBuildsAreNoCandidates) {
  auto system = System(platform::OsFamily::kLinux, {});
  system.executable = "/srv/checkout/build/tarnix";
  system.development_trees = {"/srv/checkout", "/srv/checkout/build"};
  EXPECT_EQ(
      Paths(system),
      (std::vector<std::string>{"user " + (home_.home() / ".local" / "bin" / "tarnix").string()}));
  system.executable = "/usr/local/bin/tarnix";
  EXPECT_EQ(Paths(system), (std::vector<std::string>{
                               "user " + (home_.home() / ".local" / "bin" / "tarnix").string(),
                               "system /usr/local/bin/tarnix"}));
}

// No candidate on disk gives the not-found error; a directory where the file would be is refused
// and left in place.
TEST_F(BinaryCandidatesTest, RemovalRefusesWhatIsNotTheProgram) {
  auto system = System(platform::OsFamily::kLinux, {});
  Status none = RemoveBinary(system);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no Tarnix binary found in common locations");

  fs::create_directories(home_.home() / ".local" / "bin" / "tarnix");
  Status refused = RemoveBinary(system);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "refusing to remove " +
                                           (home_.home() / ".local" / "bin" / "tarnix").string() +
                                           ": not a regular file named tarnix");
  EXPECT_TRUE(fs::is_directory(home_.home() / ".local" / "bin" / "tarnix"));
}

// The path holds cmd-special characters; cmd is a recording fake, and the test checks that it was
// never called while the failure is reported.
TEST_F(BinaryCandidatesTest, AWindowsSystemPlaceThatCannotBeRemovedIsReportedWithoutTheInterpreter) {
  ToolFakes tools;
  home_.env().Set("PATH", tools.bin().string());
  home_.env().Set("FAKE_TOOLS_DIR", tools.dir().string());
  tools.Script("cmd", "exit 0\n");
  // A place that cannot be deleted like a file: a directory with something in it. Its name holds
  // what a command interpreter would expand or match.
  const fs::path program_files = home_.home() / "Program Files %PATH% & more";
  auto system = System(platform::OsFamily::kWindows, {{"ProgramFiles", program_files.string()}});
  // Joined with the Windows separator: a path on Windows, elsewhere one file name.
  const std::string candidate = program_files.string() + "\\Tarnix\\tarnix.exe";
  fs::create_directories(candidate);
  // A file inside makes the directory undeletable like a file, forcing the failure path.
  WriteText(fs::path(candidate) / "inside", "");

  Status failed = RemoveBinary(system);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(),
              ::testing::StartsWith("failed to remove " + candidate + ": remove "));
  EXPECT_THAT(failed.error().message(),
              ::testing::EndsWith("(may need manual removal with admin privileges)"));
  // Removal was tried directly, never through a shell command line that would expand %PATH% or
  // split at &.
  EXPECT_TRUE(tools.Calls("cmd").empty()) << "no path is handed to a command interpreter";
  EXPECT_TRUE(fs::exists(fs::path(candidate) / "inside"));
}

// Windows removes no running program's file, but renames it: uninstall moves the running
// executable aside, which frees its name, and has the restart remove it, or leaves it to the user
// when the system refuses that. Linux removes it at once, the Windows form's move included.
TEST_F(BinaryCandidatesTest, TheRunningProgramIsMovedAsideAndRemovedAtTheRestart) {
  // On Windows the running file is set aside; elsewhere it is removed outright, so expectations
  // split on the host.
  const bool host_windows = platform::HostOsFamily() == platform::OsFamily::kWindows;
  const fs::path local = home_.home() / "local";
  // LOCALAPPDATA makes the installed place the first Windows candidate, local\Tarnix\tarnix.exe.
  auto system = System(platform::OsFamily::kWindows, {{"LOCALAPPDATA", local.string()}});
  // Joined with the Windows separator: a path on Windows, elsewhere one file name.
  const fs::path installed = local.string() + "\\Tarnix\\tarnix.exe";
  // Where the set-aside copy of the installed program would go; both branches check it.
  const fs::path aside = SetAsidePath(installed);
  std::vector<fs::path> scheduled;
  bool restart_takes_it = true;
  // Records each path scheduled for removal at restart and fails when restart_takes_it is false,
  // giving the refused case.
  system.remove_at_restart = [&](const fs::path& path) -> Status {
    scheduled.push_back(path);
    if (!restart_takes_it) return Fail("remove at restart: access is denied");
    return Ok();
  };
  // A program that runs until it is stopped, started from the installed place: the platform
  // tests' helper beside this test program on Windows, sleep elsewhere.
  fs::path program = "/bin/sleep";
  std::vector<std::string> arguments = {"600"};
  if (host_windows) {
    auto self = platform::ExecutablePath();
    ASSERT_TRUE(self.has_value());
    program = self->parent_path() / "tarnix_child_helper.exe";
    arguments = {"sleep", "600000"};
  }
  // Runs once with the restart accepting the scheduled removal and once with it refused.
  for (bool takes_it : {true, false}) {
    SCOPED_TRACE(takes_it ? "the restart removes it" : "left to the user");
    restart_takes_it = takes_it;
    scheduled.clear();
    // Reinstalls the program each round, since the previous round removed it.
    fs::create_directories(installed.parent_path());
    ASSERT_TRUE(platform::CopyFile(program, installed).has_value());
    ASSERT_TRUE(platform::SetPermissions(installed, fs::perms(0755)).has_value());
    std::vector<std::string> argv = {installed.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Starts the installed copy so its file is in use while removal runs.
    auto running = platform::ChildProcess::Spawn({.argv = argv});
    ASSERT_TRUE(running.has_value()) << running.error().message();
    system.executable = installed;

    std::optional<SetAsideExecutable> set_aside;
    // The out parameter reports the set-aside file; it stays empty when the file was removed
    // directly.
    Status removed = RemoveBinary(system, &set_aside);
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    // The installed name is free while the program it held keeps running.
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_TRUE(running->Running());
    if (host_windows) {
      ASSERT_TRUE(set_aside.has_value());
      EXPECT_EQ(set_aside->path, aside);
      // removed_at_restart mirrors whether the hook accepted, and the hook was asked for the aside
      // path only.
      EXPECT_EQ(set_aside->removed_at_restart, takes_it);
      EXPECT_EQ(scheduled, std::vector<fs::path>{aside});
      EXPECT_TRUE(fs::exists(aside));
    } else {
      // Outside Windows nothing is set aside or scheduled, and no aside file exists.
      EXPECT_FALSE(set_aside.has_value());
      EXPECT_TRUE(scheduled.empty());
      EXPECT_FALSE(fs::exists(aside));
    }
    (void)running->Kill();
    // What is aside goes once the program has ended, as the next update's start would do.
    RemoveSetAside(installed);
    // After the program ends, RemoveSetAside clears the aside copy in both rounds.
    EXPECT_FALSE(fs::exists(aside));
  }
}

}  // namespace
}  // namespace tarnix::maintenance
