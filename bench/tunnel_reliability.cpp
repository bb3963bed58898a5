// Reliability run of the supervised tunnel: the node loop with its tunnel, the fake Device API and
// the fake cloudflared; the tunnel process is killed many times at random moments, and each time
// the run measures how long until a new one runs, then counts zombies and resident memory.
//
//   tarnix_tunnel_reliability [kills=100] [spacing_ms=3000]
//
// `spacing_ms` stands for the 30-second tunnel check: the loop asks for an immediate check at
// most once per spacing, so kills come at random moments between one and two spacings apart (and
// never within a new process's startup check).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/shared_config.h"
#include "console/console.h"
#include "node/node.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/process_table.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fakes.h"
#include "tunnel/processes.h"

namespace {

using namespace std::chrono_literals;
using namespace tarnix;
using Clock = std::chrono::steady_clock;

constexpr const char* kData =
    R"({"success":true,"data":{"tunnelSecret":"c2VjcmV0","accountTag":"acct",)"
    R"("cloudflaredConfig":{"tunnel":"tid"}}})";

// Kibibytes of resident memory of this process.
long ResidentKiB() {
  auto status = platform::ReadFile("/proc/self/status");
  if (!status) return -1;
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Children of this process that ended and were never reaped.
int Zombies() {
  auto entries = platform::ListDirectory("/proc");
  if (!entries) return -1;
  const int self = platform::CurrentProcessId();
  int zombies = 0;
  for (const auto& entry : *entries) {
    if (entry.name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = platform::ReadFile("/proc/" + entry.name + "/stat");
    if (!stat) continue;
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    std::istringstream rest(stat->substr(close + 2));
    rest >> state >> parent;
    if (state == 'Z' && parent == self) ++zombies;
  }
  return zombies;
}

// The tunnel process running on the node's configuration; 0 when none runs.
int HeldPid(node::Node& node) {
  auto found = tunnel::FindTunnelProcesses(node.tunnel().ConfigPath());
  return found && !found->empty() ? found->back() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int kills = argc > 1 ? std::atoi(argv[1]) : 100;
  const auto spacing = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 3000);

  testing::TempHome home;
  testing::ToolFakes fakes;
  fakes.Daemon("cloudflared");
  home.env().Set("FAKE_TOOLS_DIR", fakes.dir().string());
  home.env().Set("PATH", fakes.bin().string() + ":/usr/bin:/bin");
  testing::FakeDeviceApi api;
  api.Respond("GET", "/api/tunnel/config", {.status = 200, .body = kData});
  api.Respond("POST", "/api/heartbeat/submit", {.status = 200, .body = "ok"});

  config::Config config;
  config.selected_network = "bench";
  config.networks["bench"] = {.name = "Bench", .device_api_url = api.url()};
  config.device_id = "dev-bench";
  config.access_token = "access-token-for-the-bench";
  if (!config.Save()) return 1;

  std::ostringstream out, err;
  std::istringstream in;
  console::Console console(out, err, in, false);
  node::NodeOptions options;
  options.tunnel.immediate_check_spacing = spacing;
  options.routes = false;
  options.handle_signals = false;
  options.collect = [](std::stop_token) -> Result<node::HeartbeatData> {
    return node::HeartbeatData{};
  };
  node::Node node(std::make_shared<config::SharedConfig>(config), console, options);
  node.SetLoopQuiet(true);
  if (!node.StartLoop(/*with_tunnel=*/true)) return 1;

  auto wait_for_new = [&](int old_pid, std::chrono::milliseconds limit) -> int {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const int pid = HeldPid(node);
      if (pid != 0 && pid != old_pid && platform::ProcessRunning(pid)) return pid;
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  };

  int pid = wait_for_new(0, 30s);
  if (pid == 0) {
    fmt::print(stderr, "the tunnel never started\n");
    return 1;
  }
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> extra(0, static_cast<int>(spacing.count()));
  std::vector<double> latencies;
  int late = 0;
  long rss_after_warm_up = 0;
  for (int kill = 0; kill < kills; ++kill) {
    // A process killed within its startup check counts as a failed start, which only the
    // regular check retries; kills come after it, at a random moment.
    std::this_thread::sleep_for(
        std::max<std::chrono::milliseconds>(spacing, tunnel::kStartupCheck + 500ms) +
        std::chrono::milliseconds(extra(random)));
    (void)platform::SignalProcess(pid, platform::ProcessSignal::kKill);
    const auto killed = Clock::now();
    const int next = wait_for_new(pid, 10s);
    const double seconds = std::chrono::duration<double>(Clock::now() - killed).count();
    if (next == 0 || seconds > 5.0) ++late;
    if (next == 0) {
      fmt::print(stderr, "kill {}: no new tunnel within 10 s\n", kill + 1);
      pid = wait_for_new(pid, 60s);
      continue;
    }
    latencies.push_back(seconds);
    pid = next;
    if (kill == 9) rss_after_warm_up = ResidentKiB();
  }
  node.Shutdown();
  const int zombies = Zombies();
  const long rss_end = ResidentKiB();

  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(q * (latencies.size() - 1))];
  };
  fmt::print("kills: {}  restarted: {}  later than 5 s or never: {}\n", kills, latencies.size(),
             late);
  fmt::print("restart time: median {:.2f} s, 90th {:.2f} s, max {:.2f} s\n", at(0.5), at(0.9),
             at(1.0));
  fmt::print("zombies left: {}\n", zombies);
  fmt::print("resident memory: {} KiB after 10 kills, {} KiB at the end\n", rss_after_warm_up,
             rss_end);
  fmt::print("configuration fetches: {}\n", api.Requests("GET", "/api/tunnel/config").size());
  return late == 0 && zombies == 0 ? 0 : 1;
}
