// The node's tunnel: its cloudflared process set up from a fresh configuration, watched, checked
// from the node loop, restarted when it is gone, replaced when its ingress changed, and stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/child_process.h"
#include "tunnel/context.h"
#include "tunnel/fetch.h"

namespace tarnix::tunnel {

// How long a started tunnel must stay up before it counts as started.
inline constexpr std::chrono::milliseconds kStartupCheck = std::chrono::seconds(2);
// How long the tunnel gets to end after the terminate signal before it is killed.
inline constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(1);
// How often the end of a tunnel process this node did not start is looked for.
inline constexpr std::chrono::milliseconds kEndPollInterval{50};
// How often, at most, a tunnel that ended on its own asks the loop for an immediate check: a
// tunnel that keeps crashing is then retried at the regular period, not in a tight loop.
inline constexpr std::chrono::milliseconds kImmediateCheckSpacing = std::chrono::seconds(30);
// "tunnel.log" is renamed to "tunnel.log.1" when a line would take it past this size.
inline constexpr uint64_t kTunnelLogLimit = 10 * 1024 * 1024;

// The program's argument vector and environment for running a tunnel from a configuration file:
// "<program> tunnel --config <path> run" with the tunnel's environment entries.
platform::SpawnOptions CloudflaredCommand(const std::filesystem::path& program,
                                          const std::filesystem::path& config_path);

// "cloudflared not found in PATH.\nPlease install cloudflared:\n  Visit: <guide>".
std::string InstallHint();
// The installation guide's address.
std::string InstallGuideUrl();

// Ends a process this node holds: the real one terminates with the grace and then kills.
using TerminateFunction = std::function<Status(platform::ChildProcess&, std::chrono::milliseconds)>;

// The timings and places of a Tunnel; the defaults are the real ones, tests shrink them.
struct TunnelOptions {
  FetchTimings fetch;
  std::chrono::milliseconds startup_check = kStartupCheck;
  std::chrono::milliseconds stop_grace = kStopGrace;
  std::chrono::milliseconds immediate_check_spacing = kImmediateCheckSpacing;
  uint64_t log_limit = kTunnelLogLimit;
  // Where the process table is read (for a tunnel the node does not hold).
  std::filesystem::path proc_root = "/proc";
  // How a held process is ended; tests inject a failure. Empty: the real one.
  TerminateFunction terminate;
};

// The message the registration shows for a failed set-up, chosen by the error's kind:
// "unable to establish network connection - please check your internet and try again" when the
// configuration could not be fetched or written, "network tunnel setup failed - please try again
// later" when cloudflared did not start or stay up, otherwise "network setup failed - please try
// again".
std::string RegistrationSetupMessage(const Error& error);

// One node's tunnel. It holds at most one cloudflared process at a time, with two watcher threads
// per process: one waits for it (an end the node did not ask for is logged and, once the process
// had passed its start-up check, asks the loop for a check), one copies its output into
// "tunnel.log". SetUp, Check and SetupTunnel run on the node loop's thread (or, for the
// registration, its caller's), Reload on a server thread, Stop on the thread that ends the node;
// all may overlap. mutex_ guards the held process and the state below and is never held across a
// fetch, a wait or the end of a process. After Stop nothing starts a process any more. Destroying
// a Tunnel ends its processes and joins its watchers.
class Tunnel {
 public:
  explicit Tunnel(TunnelContext context, TunnelOptions options = {});
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // The loop's first step: SetupTunnel with its report lines; the loop goes on either way.
  void SetUp(std::stop_token stop);
  // The loop's check on every tick: sets the tunnel up again, with log lines, when it is not
  // running.
  void Check(std::stop_token stop);
  // Ends the held process, if any, prints "🌐 Tunnel stopped" unless quiet, and from now on
  // starts nothing. When the process could not be ended: "failed to stop tunnel: %v", and the
  // process stays held.
  Status Stop();

  // Fetch, write both files, start. Errors (of kind kTunnelConfig or kTunnelProcess, or kCancelled
  // on a stop): "failed to fetch tunnel config from API: %v", "failed to create tunnel config from
  // API response: %v", "failed to start cloudflared: %v".
  Status SetupTunnel(std::stop_token stop);
  // Starts cloudflared on the tunnel's configuration file, its output piped into "tunnel.log",
  // and confirms after the start-up check that it still runs. Errors: the install hint, "tunnel
  // config path not set", "tunnel config file does not exist: %s", "failed to create log
  // directory: %v", "failed to create log file: %v", "failed to start cloudflared: %v",
  // "cloudflared process exited immediately after startup", "the tunnel is stopped".
  Status StartCloudflared(std::stop_token stop);
  // The held process runs, or (none held) a tunnel of this user runs on the same configuration.
  bool IsTunnelRunning();

  // For the ingress API, after "config.yml" changed: makes a tunnel this node holds run on the
  // current files (no fetch) and returns its process ID. A held tunnel is ended and started again;
  // a tunnel of this user on the same configuration that the node does not hold (one the
  // reconfigure command left) is ended and replaced by one the node holds, since cloudflared
  // ends rather than reloads on the hang-up signal. Errors: "failed to find cloudflared process:
  // no cloudflared process found" when no tunnel runs, "the tunnel is stopped", and those of the
  // start. The restart is not announced on the console; a failed start is logged.
  Result<int> Reload();

  // The configuration file the tunnel runs from: the one the last set-up wrote, else the home's.
  std::filesystem::path ConfigPath();

 private:
  struct Watch;

  Status Launch(bool announce, std::shared_ptr<Watch>* started);  // under mutex_
  void WatchProcess(std::shared_ptr<Watch> watch);
  void JoinFinishedWatches(bool all);
  static void Join(Watch& watch);
  Status End(platform::ChildProcess& child);
  void MarkIntended(const platform::ChildProcess* child);  // under mutex_
  void Print(std::string_view text);

  const TunnelContext context_;
  const TunnelOptions options_;

  std::mutex mutex_;
  std::shared_ptr<platform::ChildProcess> child_;  // guarded by mutex_; the held process
  std::filesystem::path config_path_;              // guarded by mutex_; set by the set-up
  std::vector<std::shared_ptr<Watch>> watches_;    // guarded by mutex_
  bool stopped_ = false;                           // guarded by mutex_
  std::chrono::steady_clock::time_point last_immediate_check_{};  // guarded by mutex_
};

}  // namespace tarnix::tunnel
