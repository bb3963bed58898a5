// The node's main loop: a heartbeat at once and then one every interval, a new login when the
// Device API rejects the access token, the tunnel's checks, and "heartbeat.log".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "config/shared_config.h"
#include "console/console.h"
#include "deviceapi/client.h"
#include "node/heartbeat_data.h"
#include "node/metrics_collector.h"
#include "platform/child_process.h"

namespace tarnix::node {

// Time between heartbeats, and between two checks of the tunnel.
inline constexpr std::chrono::milliseconds kHeartbeatInterval = std::chrono::minutes(2);
inline constexpr std::chrono::milliseconds kTunnelCheckInterval = std::chrono::seconds(30);
// How long StartHeartbeatServiceWithOptions lets a new loop run before it records the start.
inline constexpr std::chrono::milliseconds kStartWait{100};
// "heartbeat.log" is renamed to "heartbeat.log.1" when an entry would take it past this size.
inline constexpr uint64_t kHeartbeatLogLimit = 10 * 1024 * 1024;
// The name a login sends when the host name cannot be read.
inline constexpr std::string_view kFallbackLoginName = "Tarnix-Node";

// The service's waits; the defaults are the real ones, tests shrink them.
struct HeartbeatTimings {
  std::chrono::milliseconds interval = kHeartbeatInterval;
  std::chrono::milliseconds tunnel_check = kTunnelCheckInterval;
  std::chrono::milliseconds start_wait = kStartWait;
  // Each heartbeat submission and each login, overall.
  std::chrono::milliseconds heartbeat_timeout = deviceapi::kHeartbeatTimeout;
  std::chrono::milliseconds login_timeout = deviceapi::kLoginTimeout;
  MetricsTimings metrics;
};

class HeartbeatService;

// The three points where the loop drives the tunnel. Every call runs on the loop's thread, one
// step at a time and never beside a heartbeat, so an implementation needs no lock of its own for
// what only the loop touches. The defaults do nothing: a node without a tunnel.
class TunnelHooks {
 public:
  virtual ~TunnelHooks() = default;
  // When the loop starts, before its first heartbeat, unless the service skips the initial
  // tunnel: set the tunnel up. A failure is the hook's to report; the loop goes on either way.
  virtual void SetUp(HeartbeatService& service, std::stop_token stop);
  // On every tick of the tunnel check: restart the tunnel when it is gone.
  virtual void Check(HeartbeatService& service, std::stop_token stop);
  // On the way out (a signal or a stop), after Running turned false: end the tunnel process.
  // The stop has been requested by then, so this hook gets no token; it must not take long.
  virtual void Stop(HeartbeatService& service);
};

struct HeartbeatOptions {
  // Only the critical lines reach the console; the log gets every entry either way.
  bool quiet = false;
  bool skip_initial_tunnel = false;
  HeartbeatTimings timings;
  // Null: TunnelHooks' do-nothing defaults.
  std::shared_ptr<TunnelHooks> tunnel;
  // Collects one payload. Null: a MetricsCollector over DefaultMetricsSources and
  // timings.metrics. Called on the loop's thread; a stop must end it at once.
  std::function<Result<HeartbeatData>(std::stop_token)> collect;
  // Whether the loop takes the interrupt and terminate signals while it runs, and ends on one.
  // While it does, those signals no longer end the process (platform::TerminationSignals).
  bool handle_signals = true;
  uint64_t log_limit = kHeartbeatLogLimit;
};

// The node loop's state and operations. One loop thread (Start) sleeps until the earliest of its
// deadlines, the next heartbeat and the next tunnel check, and wakes at once for a stop request
// or, with handle_signals, an interrupt or terminate signal. Everything the loop does runs on that
// thread one step at a time. A step that runs long delays the next tick; each ticker then has at
// most one tick due, so the loop never makes up for lost ticks in a burst. Every wait of a step
// (the metrics sample, the latency probe, the requests) ends on a stop, so a stop ends the loop
// within a second even while a heartbeat's request hangs.
//
// Threads: Start, RequestStop, Join, Running, the quiet mode, the access token, the tunnel seam,
// the log operations and the fixed facts may be used from any thread. SendHeartbeat and
// RefreshAccessToken run on the loop's thread while it runs, or on the owner's thread for a
// service that is never started (a transient service, as `device refresh` makes). The object
// must outlive its loop: the destructor stops the loop and waits for it.
class HeartbeatService {
 public:
  // A service for the shared configuration: the device identifier and access token are copied
  // from it and the Device API base address is its GetDeviceApiUrl (which may print the
  // environment line on `console`), all fixed from now on but for the token, which a renewal
  // replaces. Nothing starts. `console` must outlive the service.
  HeartbeatService(std::shared_ptr<config::SharedConfig> config, console::Console& console,
                   HeartbeatOptions options = {});
  // Stops the loop and waits for it to end.
  ~HeartbeatService();
  HeartbeatService(const HeartbeatService&) = delete;
  HeartbeatService& operator=(const HeartbeatService&) = delete;

  // Starts the loop on a thread of its own and returns at once. A service is started once: true
  // when this call started it; a second call, also one after the loop has ended, starts nothing.
  bool Start();
  // Asks the loop to end, from any thread, any number of times. Requested before Start, the loop
  // ends as soon as it begins.
  void RequestStop();
  // Waits until the loop has ended; returns at once when it never started. Not from the loop.
  void Join();
  // True from Start until the loop has ended, set false before the tunnel is stopped.
  bool Running() const { return running_.load(); }

  const std::string& device_id() const { return device_id_; }
  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds interval() const { return options_.timings.interval; }
  bool skip_initial_tunnel() const { return options_.skip_initial_tunnel; }
  // The bearer token of this service's requests; a renewal replaces it.
  std::string access_token() const;
  bool QuietMode() const { return quiet_.load(); }
  void SetQuietMode(bool quiet) { quiet_.store(quiet); }
  // The configuration this service was made for, shared with the rest of the process.
  const std::shared_ptr<config::SharedConfig>& shared_config() const { return config_; }
  console::Console& console() const { return console_; }

  // The tunnel seam: the running cloudflared child, if any, and its configuration path. The loop
  // sets them; the child's watcher thread clears the handle when the child ends, but only while
  // it still refers to that child, so a newer child keeps its handle.
  std::shared_ptr<platform::ChildProcess> TunnelProcess() const;
  void SetTunnelProcess(std::shared_ptr<platform::ChildProcess> process);
  // True when the handle referred to `process` and is now cleared.
  bool ClearTunnelProcessIf(const platform::ChildProcess* process);
  // Asks the loop for one tunnel check as soon as it is free, from any thread (the watcher, when
  // the tunnel ended on its own). The regular checks keep their period, so a tunnel that keeps
  // failing is still retried only once per period beside such a request.
  void RequestTunnelCheck();
  std::string TunnelConfigPath() const;
  void SetTunnelConfigPath(std::string path);

  // One heartbeat with all its outcomes: collect, submit, and on a rejected token one renewal
  // and one retry. Reports on the console and in the log; never fails. A stop ends it quietly.
  void SendHeartbeat(std::stop_token stop = {});

  // A new login by device identity (the stored refresh token is never sent): replaces this
  // service's access token, then loads the configuration file afresh and saves both new tokens
  // into it as received, even empty ones, under the shared record's lock; the shared record gets
  // them too, so that no later save of it writes the old ones back. Prints "Access token
  // refreshed successfully" unless quiet. Only one renewal of a service runs at a time; a second
  // call meanwhile fails with "token refresh already in progress". Errors: those of
  // DeviceApiClient::Login ("failed to send login request: %v", "login failed with status %d:
  // %s", "failed to parse login response: %v"), "failed to load config for token update: %v",
  // "failed to save updated tokens: %v". A stop cancels the login (an error of kind kCancelled).
  Status RefreshAccessToken(std::stop_token stop = {});

  // An outcome for the console (unless quiet, as it is) and for the log, behind "[<local date and
  // time>] ". The text carries its own line end.
  void LogInfo(std::string_view text);
  // A line that needs the owner's attention: "[<local date and time>] <text>\n" on the console
  // whatever the quiet mode, and in the log.
  void LogCriticalError(std::string_view text);

 private:
  enum class RetryOutcome { kAccepted, kFailed, kStopped };

  void Run(std::stop_token stop);
  RetryOutcome RetryHeartbeat(const HeartbeatData& data, std::stop_token stop);
  deviceapi::DeviceApiClient Client(std::stop_token stop) const;
  // Prints unless quiet.
  void Print(std::string_view text);
  // Every known token in `text` replaced by its masked form.
  std::string MaskSecrets(std::string_view text) const;
  void RememberSecret(const std::string& secret);
  // Appends one entry to "heartbeat.log"; any failure is silent.
  void AppendToLog(std::string_view entry) const;

  const std::shared_ptr<config::SharedConfig> config_;
  console::Console& console_;
  const HeartbeatOptions options_;
  const std::string device_id_;
  const std::string base_url_;
  const std::shared_ptr<TunnelHooks> tunnel_;
  std::unique_ptr<MetricsCollector> collector_;  // when options_.collect is null; loop only
  std::function<Result<HeartbeatData>(std::stop_token)> collect_;

  std::atomic<bool> started_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> quiet_;
  // The single-flight guard of RefreshAccessToken.
  std::atomic<bool> refreshing_{false};
  std::stop_source stop_source_;
  // Set by RequestTunnelCheck, taken by the loop.
  std::atomic<bool> check_requested_{false};

  mutable std::mutex mutex_;
  std::string access_token_;                                // guarded by mutex_
  std::shared_ptr<platform::ChildProcess> tunnel_process_;  // guarded by mutex_
  std::string tunnel_config_path_;                          // guarded by mutex_
  std::vector<std::string> secrets_;  // the latest tokens, oldest first; guarded by mutex_
  // Ends the loop's current sleep early; replaced for every sleep. Guarded by mutex_.
  std::stop_source wake_;

  std::mutex thread_mutex_;
  std::jthread thread_;  // guarded by thread_mutex_
};

// The process's current service, if any: the one the last StartHeartbeatServiceWithOptions
// started. Safe from any thread.
std::shared_ptr<HeartbeatService> CurrentHeartbeatService();
// Makes `service` the current one; null clears the reference. An earlier service that nobody
// else holds is stopped and waited for (at most about a second), outside the reference's lock.
// A process that started a service clears the reference (or stops and joins the service)
// before it ends, so no loop runs while the program's static objects are destroyed.
void SetCurrentHeartbeatService(std::shared_ptr<HeartbeatService> service);

// Creates a service for the configuration (quiet mode and skipping the initial tunnel both as
// `quiet` says), makes it the current one, starts its loop, waits timings.start_wait, then sets
// HeartbeatEnabled in the shared record and saves it; returns the save's error.
Status StartHeartbeatServiceWithOptions(std::shared_ptr<config::SharedConfig> config, bool quiet,
                                        console::Console& console, HeartbeatOptions options = {});

}  // namespace tarnix::node
