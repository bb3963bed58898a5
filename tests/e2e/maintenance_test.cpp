// Update and uninstall as a user runs them: a sandbox copy of the program (never the build
// output), a fake release server and Device API, fake docker and systemctl, and real processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/child_process.h"
#include "platform/detached_process.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "tests/e2e/harness.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/fake_release.h"
#include "tests/support/tool_fakes.h"

namespace tarnix::e2e {
namespace {

using tarnix::testing::Eventually;
using tarnix::testing::FakeDeviceApi;
using tarnix::testing::MakeZip;
using tarnix::testing::ReadText;
using tarnix::testing::ToolFakes;
using tarnix::testing::WriteText;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// The user the uninstall runs as when the tests run as root: processes of that user alone are
// its to stop, so the other copies of the program on this machine (other tests, root's own
// "tarnix") are out of its reach, which the test checks as well. A user ID of this test process
// alone, known to no account: with a shared one ("nobody") the same test run at once from
// another tree would end this one's copies, and this one the other's.
const int kSandboxUser = 200'000'000 + platform::CurrentProcessId();

// Puts a copy of the built program where a user would have installed it.
fs::path InstallCopy(const Machine& machine) {
  const fs::path installed = machine.home() / ".local" / "bin" / "tarnix";
  fs::create_directories(installed.parent_path());
  fs::copy_file(TarnixBinary(), installed, fs::copy_options::overwrite_existing);
  fs::permissions(installed, fs::perms(0755));
  return installed;
}

TEST(Update, InstallsTheReleaseOverASandboxCopy) {
  Machine machine;
  const fs::path installed = InstallCopy(machine);
  const auto build_output_size = fs::file_size(TarnixBinary());
  FakeDeviceApi releases;
  releases.Respond(
      "GET", "/downloads/version.json",
      {.status = 200,
       .body = R"({"version":"9.9.9","releaseDate":"2026-01-01","changelog":"All new"})"});
  releases.Respond("GET", "/downloads/tarnix-linux-amd64.zip",
                   {.status = 200,
                    .body = MakeZip({{"tarnix-9.9.9/tarnix", "#!/bin/sh\necho release 9.9.9\n"}})});
  machine.Set("TARNIX_RELEASES_URL", releases.url());

  Outcome check = machine.RunCommand({installed.string(), "update", "--check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.out, HasSubstr("🆕 New version available!\n"));
  EXPECT_THAT(check.out, HasSubstr("   Latest:  9.9.9\n"));

  Outcome cancelled = machine.RunCommand({installed.string(), "update"}, "n\n");
  EXPECT_EQ(cancelled.status, 0) << cancelled.err;
  EXPECT_THAT(cancelled.out, HasSubstr("Continue with update? (Y/n): Update cancelled\n"));

  Outcome updated = machine.RunCommand({installed.string(), "update"}, "\n");
  EXPECT_EQ(updated.status, 0) << updated.err;
  EXPECT_THAT(updated.out, HasSubstr("🎉 Successfully updated to version 9.9.9!\n"));
  EXPECT_EQ(machine.RunCommand({installed.string()}).out, "release 9.9.9\n");
  EXPECT_FALSE(fs::exists(installed.string() + ".backup"));
  EXPECT_EQ(fs::file_size(TarnixBinary()), build_output_size);
}

TEST(Update, FailuresReachTheUserWrapped) {
  Machine machine;
  const fs::path installed = InstallCopy(machine);
  FakeDeviceApi releases;
  releases.Respond("GET", "/downloads/version.json", {.status = 200, .body = R"({"version":"2"})"});
  releases.Respond("GET", "/downloads/tarnix-linux-amd64.zip",
                   {.status = 200, .body = MakeZip({{"README", "no program here"}})});
  machine.Set("TARNIX_RELEASES_URL", releases.url());
  Outcome outcome = machine.RunCommand({installed.string(), "update", "--force"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.err, HasSubstr("Error: update failed: failed to extract update: binary not "
                                     "found in archive\n"));
  EXPECT_EQ(fs::file_size(installed), fs::file_size(TarnixBinary()));
}

// Going back to an older release is the user's explicit choice, never the server's.
TEST(Update, AnOlderReleaseIsInstalledOnlyWithAllowDowngrade) {
  Machine machine;
  const fs::path installed = InstallCopy(machine);
  FakeDeviceApi releases;
  releases.Respond("GET", "/downloads/version.json",
                   {.status = 200, .body = R"({"version":"1.0.0","releaseDate":"2024-01-01"})"});
  releases.Respond("GET", "/downloads/tarnix-linux-amd64.zip",
                   {.status = 200,
                    .body = MakeZip({{"tarnix-1.0.0/tarnix", "#!/bin/sh\necho release 1.0.0\n"}})});
  machine.Set("TARNIX_RELEASES_URL", releases.url());

  Outcome check = machine.RunCommand({installed.string(), "update", "--check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.out, HasSubstr("   Latest:  1.0.0\n"));

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"update"}, std::vector<std::string>{"update", "--force"}}) {
    std::vector<std::string> argv = {installed.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome refused = machine.RunCommand(argv, "y\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("Error: version 1.0.0 is older than the running version "));
    EXPECT_THAT(refused.err, HasSubstr(" (use --allow-downgrade to install it)\n"));
    EXPECT_EQ(fs::file_size(installed), fs::file_size(TarnixBinary()));
  }
  EXPECT_TRUE(releases.Requests("GET", "/downloads/tarnix-linux-amd64.zip").empty());

  Outcome allowed = machine.RunCommand({installed.string(), "update", "--allow-downgrade"}, "y\n");
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_THAT(allowed.out, HasSubstr("🎉 Successfully updated to version 1.0.0!\n"));
  EXPECT_EQ(machine.RunCommand({installed.string()}).out, "release 1.0.0\n");
}

TEST(Uninstall, DryRunChangesNothing) {
  Machine machine;
  ToolFakes tools;
  tools.Script("systemctl", "exit 1\n");
  const fs::path installed = InstallCopy(machine);
  machine.Set("PATH", tools.bin().string() + ":" + installed.parent_path().string());
  machine.Set("FAKE_TOOLS_DIR", tools.dir().string());
  WriteText(machine.ConfigPath(), R"({"deviceId":"dev-1"})");
  Outcome outcome = machine.RunCommand({installed.string(), "uninstall", "--dry-run", "--force"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("🔍 DRY RUN - Showing what would be removed:\n"));
  EXPECT_THAT(outcome.out,
              HasSubstr("🐳 Docker Containers: Docker not available\n"
                        "📋 Auto-start Service: Not installed\n📁 Configuration: Found "
                        "at " +
                        (machine.home() / ".tarnix").string() +
                        " (will be removed)\n     - config.json (registration data)\n"));
  EXPECT_THAT(outcome.out, HasSubstr("✅ Dry run completed - no changes made\n"));
  EXPECT_TRUE(fs::exists(machine.ConfigPath()));
  EXPECT_TRUE(fs::exists(installed));
  for (const auto& call : tools.Calls("systemctl")) EXPECT_EQ(call[1], "is-enabled");
}

// Runs as the sandbox user.
std::vector<std::string> AsSandboxUser(std::vector<std::string> argv) {
  auto setpriv = platform::FindExecutable("setpriv", "/usr/bin:/bin:/usr/sbin:/sbin");
  argv.insert(argv.begin(),
              {setpriv ? setpriv->string() : "setpriv", "--reuid=" + std::to_string(kSandboxUser),
               "--regid=" + std::to_string(kSandboxUser), "--clear-groups", "--"});
  return argv;
}

void GiveToSandboxUser(const fs::path& tree) {
  ASSERT_EQ(::chown(tree.c_str(), kSandboxUser, kSandboxUser), 0);
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kSandboxUser, kSandboxUser), 0) << entry.path();
  }
}

TEST(Uninstall, RemovesEveryTraceAndStopsOnlyThisUsersCopies) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the uninstall as a user of its own";
  if (!platform::FindExecutable("setpriv", "/usr/bin:/bin:/usr/sbin:/sbin")) {
    GTEST_SKIP() << "setpriv (util-linux) is not installed";
  }
  Machine machine;
  ToolFakes tools;
  FakeDeviceApi api;
  api.Respond("DELETE", "/api/v1/devices/dev-1/deregister", {.status = 200, .body = "{}"});
  api.Respond("DELETE", "/api/tunnel/tun-1", {.status = 200, .body = "{}"});
  const fs::path home = machine.home();
  const fs::path installed = InstallCopy(machine);
  machine.Set("PATH", tools.bin().string() + ":" + installed.parent_path().string());
  machine.Set("FAKE_TOOLS_DIR", tools.dir().string());
  machine.Set("NODE_ENV", "local");
  machine.Set("DEVICE_API_URL", api.url());
  WriteText(machine.ConfigPath(),
            R"({"selectedNetwork":"local","deviceId":"dev-1","accessToken":"t","tunnelId":"tun-1",)"
            R"("environment":"local"})");
  WriteText(home / ".tarnix" / "heartbeat.log", "log\n");
  WriteText(home / ".cloudflared" / "config.yml", "tunnel: tun-1\n\ningress:\n");
  WriteText(home / ".cloudflared" / "tun-1.json", "{}");
  const fs::path unit = home / ".config" / "systemd" / "user" / "tarnix-node.service";
  WriteText(unit, "[Unit]\n");
  tools.Script("systemctl", "[ \"$2\" = is-enabled ] && [ -f '" + unit.string() +
                                "' ] && exit 0\n[ \"$2\" = is-enabled ] && exit 1\nexit 0\n");
  tools.Script("docker", "[ \"$1\" = ps ] && echo tarnix-deploy-d1\nexit 0\n");

  // A copy of the program that keeps running: an uninstall of its own, waiting at its question
  // (its input a pipe that nothing writes to).
  const std::string waiting_copy = "/bin/sleep 300 | exec '" + installed.string() + "' uninstall";
  // A script of the user's that is merely named like the program.
  WriteText(home / "scripts" / "tarnix",
            "#!/bin/sh\n: > \"$HOME/script-ready\"\nwhile :; do /bin/sleep 1 & wait $!; done\n");
  fs::permissions(home / "scripts" / "tarnix", fs::perms(0755));
  // A program whose name only contains the program's name.
  fs::create_directories(home / "decoy");
  fs::copy_file("/bin/sleep", home / "decoy" / "tarnix-helper");
  // Root's own copy: another user's process by the very same name.
  WriteText(home / "root" / "tarnix", "#!/bin/sh\nwhile :; do /bin/sleep 1; done\n");
  fs::permissions(home / "root" / "tarnix", fs::perms(0755));
  GiveToSandboxUser(home);
  GiveToSandboxUser(tools.dir());

  std::vector<std::string> environment = machine.Environment();
  auto spawn = [&](std::vector<std::string> argv) {
    auto child =
        platform::ChildProcess::Spawn({.argv = std::move(argv), .environment = environment});
    if (!child) throw std::runtime_error(child.error().message());
    return std::move(*child);
  };
  auto copy = spawn(AsSandboxUser({"/bin/sh", "-c", waiting_copy}));
  auto script = spawn(AsSandboxUser({(home / "scripts" / "tarnix").string()}));
  auto decoy = spawn(AsSandboxUser({(home / "decoy" / "tarnix-helper").string(), "120"}));
  auto others = spawn({(home / "root" / "tarnix").string()});
  // The copy waits at its question, the script runs, and the decoy runs under its own name.
  int copy_pid = 0;
  ASSERT_TRUE(Eventually([&] {
    auto table = platform::ListProcesses();
    if (!table || !fs::exists(home / "script-ready")) return false;
    bool decoy_named = false;
    for (const platform::ProcessEntry& entry : *table) {
      if (entry.uid == kSandboxUser && entry.executable == installed) copy_pid = entry.pid;
      decoy_named = decoy_named || (entry.pid == decoy.pid() && entry.name == "tarnix-helper");
    }
    return copy_pid != 0 && decoy_named;
  }));
  const std::optional<uint64_t> copy_started = platform::ProcessStartTime(copy_pid);

  Outcome outcome = machine.RunCommand(AsSandboxUser({installed.string(), "uninstall", "--force"}));
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("📈 Running Processes:\n"));
  EXPECT_THAT(outcome.out, HasSubstr(": tarnix\n"));
  EXPECT_THAT(outcome.out, Not(HasSubstr("tarnix-helper")));
  EXPECT_THAT(outcome.out, HasSubstr("   ✅ Stopped and removed 1 container(s)\n"));
  EXPECT_THAT(outcome.out, HasSubstr("   ✅ All processes stopped\n"));
  EXPECT_THAT(outcome.out, HasSubstr("   ✅ Auto-start service removed\n"));
  EXPECT_THAT(outcome.out, HasSubstr("   ✅ Tarnix binary removed\n"));
  EXPECT_THAT(outcome.out, HasSubstr("   ✅ No active processes running\n"));
  EXPECT_THAT(outcome.out, HasSubstr("   🎯 Uninstall verification passed\n"));
  EXPECT_THAT(outcome.out, HasSubstr("\n🎉 Tarnix has been successfully uninstalled!\n"));

  // The running copy was ended; nothing else of the machine's was, not even programs named like
  // the program.
  EXPECT_TRUE(!copy_started || platform::ProcessStartTime(copy_pid) != copy_started);
  EXPECT_TRUE(script.Running());
  EXPECT_TRUE(decoy.Running());
  EXPECT_TRUE(others.Running());
  EXPECT_EQ(api.Requests().size(), 2u);
  EXPECT_THAT(tools.Calls("docker"),
              ::testing::Contains(std::vector<std::string>{"rm", "tarnix-deploy-d1"}));
  EXPECT_FALSE(fs::exists(home / ".tarnix"));
  EXPECT_FALSE(fs::exists(home / ".cloudflared"));
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_TRUE(fs::exists(TarnixBinary()));
}

}  // namespace
}  // namespace tarnix::e2e
