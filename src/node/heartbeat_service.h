// The node's main loop: a heartbeat at once and then one every interval, a new login when the
// Device API rejects the access token, and the tunnel's steps on their own ticks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/error.h"
#include "console/reporter.h"
#include "deviceapi/session.h"
#include "node/heartbeat_data.h"
#include "node/metrics_collector.h"
#include "node/node_info.h"

namespace tarnix::node {

// "heartbeat.log" is renamed to "heartbeat.log.1" when an entry would take it past this size.
inline constexpr uint64_t kHeartbeatLogLimit = 10 * 1024 * 1024;

// Where the loop's reporter writes its log: "~/.tarnix/heartbeat.log" (mode 0600, the directory
// 0700; an older version's are narrowed), one write per entry, rotated at `limit`. A failed write
// is dropped: it must never affect the heartbeat.
console::Reporter::LogSink HeartbeatLogSink(uint64_t limit = kHeartbeatLogLimit);

// Time between heartbeats, and between two checks of the tunnel.
inline constexpr std::chrono::milliseconds kHeartbeatInterval = std::chrono::minutes(2);
inline constexpr std::chrono::milliseconds kTunnelCheckInterval = std::chrono::seconds(30);

// The loop's waits; the defaults are the real ones, tests shrink them.
struct HeartbeatTimings {
  std::chrono::milliseconds interval = kHeartbeatInterval;
  std::chrono::milliseconds tunnel_check = kTunnelCheckInterval;
  MetricsTimings metrics;
};

// The tunnel as the loop drives it; both run on the loop's thread, one step at a time and never
// beside a heartbeat. Empty steps do nothing: a node without a tunnel.
struct TunnelSteps {
  // When the loop starts, before its first heartbeat, unless the initial tunnel is skipped.
  std::function<void(std::stop_token)> set_up;
  // On every tick of the tunnel check, and once at once when asked (RequestTunnelCheck).
  std::function<void(std::stop_token)> check;
};

struct HeartbeatOptions {
  HeartbeatTimings timings;
  bool skip_initial_tunnel = false;
  TunnelSteps tunnel;
  // Collects one payload. Null: a MetricsCollector over DefaultMetricsSources and
  // timings.metrics. Called on the loop's thread; a stop must end it at once.
  std::function<Result<HeartbeatData>(std::stop_token)> collect;
  // Whether the loop takes the interrupt and terminate signals while it runs, and ends on one.
  // While it does, those signals no longer end the process (platform::TerminationSignals).
  bool handle_signals = true;
  // Brings the shared record in step with "config.json" before each heartbeat, so tokens another
  // command renewed (`device refresh`) are used at once. Called on the loop's thread; null for a
  // loop whose record nobody else changes.
  std::function<void()> follow_config;
  // After each heartbeat that got an answer, on the loop's thread: the node pushes its status.
  std::function<void()> on_heartbeat;
};

// The node loop. One thread (Start) sleeps until the earliest of its deadlines, the next
// heartbeat and the next tunnel check, and wakes at once for a stop request or, with
// handle_signals, an interrupt or terminate signal. Everything the loop does runs on that thread
// one step at a time. A step that runs long delays the next tick; each ticker then has at most
// one tick due, so the loop never makes up for lost ticks in a burst. Every wait of a step (the
// metrics sample, the latency probe, the requests) ends on a stop, so a stop ends the loop within
// a second even while a heartbeat's request hangs.
//
// Threads: Start, RequestStop, Join*, AwaitStarted, Running, State and RequestTunnelCheck may be
// called from any thread. SendHeartbeat runs on the loop's thread, or on the owner's for a loop
// that is never started (tests). The object must outlive its thread: the destructor stops the
// loop and waits for it. The session and the reporter must outlive the loop.
class HeartbeatService {
 public:
  HeartbeatService(deviceapi::Session& session, console::Reporter& report,
                   HeartbeatOptions options = {});
  ~HeartbeatService();
  HeartbeatService(const HeartbeatService&) = delete;
  HeartbeatService& operator=(const HeartbeatService&) = delete;

  // Starts the loop on a thread of its own and returns at once. A loop is started once: true when
  // this call started it; a second call, also one after the loop has ended, starts nothing.
  bool Start();
  // Waits until the started loop has begun (its signals subscribed, its start announced), at most
  // `patience`; true when it has.
  bool AwaitStarted(std::chrono::milliseconds patience);
  // Asks the loop to end, from any thread, any number of times. Requested before Start, the loop
  // ends as soon as it begins.
  void RequestStop();
  // Waits until the loop has ended, at most until `deadline`; true when it has (or never began).
  // Not from the loop.
  bool JoinUntil(std::chrono::steady_clock::time_point deadline);
  // Waits however long the loop takes to end. Not from the loop.
  void Join();
  // True from Start until the loop has ended.
  bool Running() const { return running_.load(); }
  HeartbeatState State() const;
  std::chrono::milliseconds interval() const { return options_.timings.interval; }

  // Asks the loop for one tunnel check as soon as it is free, from any thread (the tunnel's
  // watcher, when the tunnel ended on its own). The regular checks keep their period, so a tunnel
  // that keeps failing is still retried only once per period beside such a request.
  void RequestTunnelCheck();

  // One heartbeat with all its outcomes: collect, submit, and on a rejected token one renewal and
  // one retry. Reports on the console and in the log; never fails. A stop ends it quietly.
  void SendHeartbeat(std::stop_token stop = {});

 private:
  enum class RetryOutcome { kAccepted, kFailed, kStopped };

  void Run(std::stop_token stop);
  RetryOutcome RetryHeartbeat(const HeartbeatData& data, std::stop_token stop);
  void Record(bool accepted);

  deviceapi::Session& session_;
  console::Reporter& report_;
  const HeartbeatOptions options_;
  std::unique_ptr<MetricsCollector> collector_;  // when options_.collect is null; loop only
  std::function<Result<HeartbeatData>(std::stop_token)> collect_;

  std::atomic<bool> started_{false};
  std::atomic<bool> running_{false};
  std::stop_source stop_source_;
  // Set by RequestTunnelCheck, taken by the loop.
  std::atomic<bool> check_requested_{false};

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // began_ or ended_ turned true; under mutex_
  bool began_ = false;               // guarded by mutex_
  bool ended_ = false;               // guarded by mutex_
  // Ends the loop's current sleep early; replaced for every sleep. Guarded by mutex_.
  std::stop_source wake_;
  HeartbeatState state_;  // guarded by mutex_ (but `running`, which is running_)

  std::mutex thread_mutex_;
  std::jthread thread_;  // guarded by thread_mutex_
};

}  // namespace tarnix::node
