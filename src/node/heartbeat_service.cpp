// The heartbeat loop and the heartbeat with its renewal and retry.
#include "node/heartbeat_service.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>

#include "common/json.h"
#include "config/paths.h"
#include "console/format.h"
#include "platform/files.h"
#include "platform/signals.h"

namespace tarnix::node {
namespace {

using Clock = std::chrono::steady_clock;

// "18:58:45", the time the success lines name.
std::string TimeOfDay() {
  // Uses the local time zone, so the success lines match the local clock.
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return fmt::format("{:%H:%M:%S}", fmt::localtime(now));
}

// A cancelled call means a stop was requested, so its callers print nothing and record no outcome.
bool IsCancelled(const Error& error) { return error.kind() == ErrorKind::kCancelled; }

// One ticker's next deadline. After a tick that began at `began`, the next deadline is the first
// of the ticker's regular points after that moment: a step that ran over several periods leaves
// one tick due at most, never the whole backlog.
struct Ticker {
  Clock::time_point next;
  Clock::duration period;

  // Example with a period of 10s: next was 10 and the tick began at 35. next becomes 20, which is
  // not after 35, so ((35-20)/10 + 1) * 10 = 20 is added, giving 40. The point 30 is skipped.
  // Duration division truncates, so the result is always strictly after `began`.
  void Advance(Clock::time_point began) {
    next += period;
    if (next <= began) next += ((began - next) / period + 1) * period;
  }
};

}  // namespace

// Each entry re-creates the agent directory if it is missing. If that fails the entry is dropped,
// and a failed append is ignored as well. `limit` is passed to AppendToLog on every entry.
console::Reporter::LogSink HeartbeatLogSink(uint64_t limit) {
  return [limit](std::string_view entry) {
    const std::filesystem::path directory = config::AgentDir();
    if (!config::CreateAgentDirectory(directory)) return;
    (void)platform::AppendToLog(directory / config::kHeartbeatLogFile, entry,
                                platform::kPrivateFileMode, limit);
  };
}

// Uses the injected `collect` when given. Otherwise it builds its own collector, and collect_
// captures a raw pointer to it. That pointer stays valid because collector_ lives as long as the
// service.
HeartbeatService::HeartbeatService(deviceapi::Session& session, console::Reporter& report,
                                   HeartbeatOptions options)
    : session_(session), report_(report), options_(std::move(options)) {
  if (options_.collect) {
    collect_ = options_.collect;
  } else {
    collector_ = std::make_unique<MetricsCollector>(DefaultMetricsSources(report_.console()),
                                                    report_.console(), options_.timings.metrics);
    collect_ = [collector = collector_.get()](std::stop_token stop) {
      return collector->CollectMetrics(std::move(stop));
    };
  }
}

// Stop first, then join, so the thread never outlives the members it reaches through `this`.
HeartbeatService::~HeartbeatService() {
  RequestStop();
  Join();
}

// started_ makes Start one-shot: a second call returns false, even after a failed first call.
// running_ is set before the thread exists so State reports running at once. If thread creation
// fails, ended_ is set so JoinUntil and AwaitStarted return without waiting for a thread that
// never came.
bool HeartbeatService::Start() {
  if (started_.exchange(true)) return false;
  running_.store(true);
  std::lock_guard lock(thread_mutex_);
  try {
    // ended_ is set and waiters are woken only after Run has fully returned.
    thread_ = std::jthread([this, stop = stop_source_.get_token()] {
      Run(stop);
      std::lock_guard ended(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  } catch (const std::system_error&) {
    running_.store(false);
    std::lock_guard ended(mutex_);
    ended_ = true;
    return false;
  }
  return true;
}

// True only when Run reached its start point within `patience`. Both a timeout and a thread that
// ended without starting give false.
bool HeartbeatService::AwaitStarted(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, patience, [this] { return began_ || ended_; }) && began_;
}

void HeartbeatService::RequestStop() { stop_source_.request_stop(); }

// A service never started counts as joined. On timeout it returns false without joining, so the
// caller is never blocked past `deadline`. Once ended_ is set, Run has returned and Join finishes
// promptly.
bool HeartbeatService::JoinUntil(Clock::time_point deadline) {
  if (!started_.load()) return true;
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [this] { return ended_; })) return false;
  }
  Join();
  return true;
}

void HeartbeatService::Join() {
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

// The stored outcome is copied under the lock, then the atomic running flag is laid over it.
HeartbeatState HeartbeatService::State() const {
  std::lock_guard lock(mutex_);
  HeartbeatState state = state_;
  state.running = running_.load();
  return state;
}

// last_success changes only on acceptance. The callback runs after the lock is released, so a
// callback that calls State does not take mutex_ while it is held.
void HeartbeatService::Record(bool accepted) {
  {
    std::lock_guard lock(mutex_);
    state_.last_accepted = accepted;
    if (accepted) state_.last_success = std::chrono::system_clock::now();
  }
  if (options_.on_heartbeat) options_.on_heartbeat();
}

void HeartbeatService::Run(std::stop_token stop) {
  // Taken first, so a signal during the tunnel set-up ends the loop after it rather than ending
  // the whole process in the middle of it.
  std::unique_ptr<platform::TerminationSignals> signals;
  if (options_.handle_signals) {
    // Without a subscription the loop still ends on a stop request.
    if (auto subscribed = platform::TerminationSignals::Subscribe()) {
      signals = std::move(*subscribed);
    }
  }
  // Marks the service not running before printing. The line printed depends on whether a signal or
  // a stop ended the loop.
  auto leave = [&](platform::WakeReason reason) {
    running_.store(false);
    report_.Print(reason == platform::WakeReason::kSignal ? "Heartbeat service interrupted\n"
                                                          : "Heartbeat service stopped\n");
  };

  report_.Print(fmt::format("Heartbeat service started (interval: {})\n",
                            console::FormatDuration(options_.timings.interval)));
  {
    // began_ is set after the start line is printed, so AwaitStarted returns only once that line
    // is out.
    std::lock_guard lock(mutex_);
    began_ = true;
    changed_.notify_all();
  }
  // Tunnel set-up runs before the tickers exist, so both periods count from its end.
  if (!options_.skip_initial_tunnel && options_.tunnel.set_up && !stop.stop_requested()) {
    options_.tunnel.set_up(stop);
  }

  const Clock::time_point start = Clock::now();
  // Both tickers first fall due one period after `start`. One heartbeat is still sent at once,
  // before the loop.
  Ticker heartbeat{start + options_.timings.interval, options_.timings.interval};
  Ticker tunnel{start + options_.timings.tunnel_check, options_.timings.tunnel_check};
  auto check_tunnel = [&] {
    if (options_.tunnel.check) options_.tunnel.check(stop);
  };
  // A signal or stop that came during the set-up is taken before the first heartbeat.
  if (auto pending = platform::WaitForWake(start, stop, signals.get());
      pending != platform::WakeReason::kDeadline) {
    // `start` is already past, so this wait returns the deadline at once unless a stop or signal
    // is pending.
    return leave(pending);
  }
  SendHeartbeat(stop);

  for (;;) {
    // The sleep ends for a stop, a signal, a deadline, or a requested tunnel check.
    std::stop_source wake;
    {
      std::lock_guard lock(mutex_);
      // A fresh source is made on each pass, because a stopped source cannot be reset. It is
      // published under the lock so RequestTunnelCheck stops the sleep that is in progress now.
      wake_ = wake;
    }
    // Forwards the outer stop into `wake`, so one token ends the wait on either a stop or a check
    // request.
    std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
    // The flag is read before sleeping. A request made while wake_ still held the previous pass's
    // source would otherwise be missed, and the loop would sleep until the next deadline.
    const auto reason = check_requested_.load()
                            ? platform::WakeReason::kStopped
                            : platform::WaitForWake(std::min(heartbeat.next, tunnel.next),
                                                    wake.get_token(), signals.get());
    // kStopped alone can come from a check request, so the outer token decides whether this is a
    // real stop.
    if (reason == platform::WakeReason::kSignal || stop.stop_requested()) {
      return leave(reason == platform::WakeReason::kSignal ? reason
                                                           : platform::WakeReason::kStopped);
    }
    // The flag is cleared and a requested check runs without advancing either ticker, so the
    // regular schedule is unchanged.
    if (check_requested_.exchange(false)) {
      check_tunnel();
      continue;
    }
    // Only one tick runs per pass. If the other is also due, its deadline has passed, so the next
    // wait returns at once.
    const Clock::time_point now = Clock::now();
    // When both are due, the one due first goes first; the other follows at once.
    if (tunnel.next <= heartbeat.next && tunnel.next <= now) {
      check_tunnel();
      tunnel.Advance(now);
    } else if (heartbeat.next <= now) {
      SendHeartbeat(stop);
      heartbeat.Advance(now);
    }
  }
}

void HeartbeatService::SendHeartbeat(std::stop_token stop) {
  // Tokens another command stored in the file since the last look are taken up first.
  if (options_.follow_config) options_.follow_config();
  // A failed collection records no outcome, so the last accepted state stays as it was.
  // Cancellation or a stop prints nothing.
  auto data = collect_(stop);
  if (!data) {
    if (IsCancelled(data.error()) || stop.stop_requested()) return;
    report_.Print(fmt::format("Failed to collect metrics: {}\n", data.error()));
    return;
  }
  // The first submission carries the collector's response time (0); only the retry after a
  // renewal carries this attempt's.
  auto reply = session_.Client(stop).SubmitHeartbeat(json::Encode(ToJson(*data)));
  // A transport failure counts as not accepted, unless it was a cancellation.
  if (!reply) {
    if (IsCancelled(reply.error())) return;
    report_.Print(fmt::format("Failed to send heartbeat: {}\n", reply.error()));
    Record(false);
    return;
  }
  // The count is divided by 1000 to give milliseconds. For example, 23456 becomes 23.456, printed
  // as "23.5ms".
  const double response_ms = static_cast<double>(reply->response_time.count()) / 1000;
  // Stored in the payload so that only the retry after a renewal sends this attempt's time.
  data->performance.response_time = response_ms;

  switch (reply->status) {
    case 200:
      report_.LogInfo(fmt::format("✅ Heartbeat sent successfully at {} (response: {:.1f}ms)\n",
                                  TimeOfDay(), response_ms));
      Record(true);
      return;
    // Exactly one renewal and one retry. A failed renewal marks the node offline, unless the
    // renewal was cancelled.
    case 401: {
      report_.LogInfo("⚠️  Token expired, refreshing and retrying heartbeat...\n");
      if (auto refreshed = session_.RefreshAccessToken(stop); !refreshed) {
        if (IsCancelled(refreshed.error())) return;
        report_.LogCritical(
            fmt::format("❌ CRITICAL: Failed to refresh token: {}", refreshed.error()));
        report_.LogCritical("❌ Node is OFFLINE - not participating in network");
        report_.LogCritical("💡 Please run 'tarnix device register' to re-register your device");
        Record(false);
        return;
      }
      report_.Print("Access token refreshed successfully\n");
      switch (RetryHeartbeat(*data, stop)) {
        case RetryOutcome::kAccepted:
          Record(true);
          return;
        case RetryOutcome::kFailed:
          report_.LogCritical("❌ CRITICAL: Heartbeat failed after token refresh");
          report_.LogCritical("❌ Node is OFFLINE - not participating in network");
          report_.LogCritical("💡 Check network connectivity and device registration");
          Record(false);
          return;
        case RetryOutcome::kStopped:
          return;
      }
      return;
    }
    // Any other status counts as not accepted. Only 404 adds the re-registration hint.
    default:
      report_.LogCritical(fmt::format("❌ CRITICAL: Heartbeat failed with status {}: {}",
                                      reply->status, reply->body));
      report_.LogCritical("❌ Node is OFFLINE - not participating in network");
      if (reply->status == 404) {
        report_.LogCritical("💡 Device not registered. Run 'tarnix device register' to fix this");
      }
      Record(false);
      return;
  }
}

HeartbeatService::RetryOutcome HeartbeatService::RetryHeartbeat(const HeartbeatData& data,
                                                                std::stop_token stop) {
  // The payload is re-encoded from `data`, which now carries the first attempt's response time.
  auto reply = session_.Client(stop).SubmitHeartbeat(json::Encode(ToJson(data)));
  if (!reply) {
    if (IsCancelled(reply.error())) return RetryOutcome::kStopped;
    report_.Print(fmt::format("Failed to send retry heartbeat: {}\n", reply.error()));
    return RetryOutcome::kFailed;
  }
  if (reply->status == 200) {
    report_.LogInfo(fmt::format("✅ Heartbeat retry successful at {}\n", TimeOfDay()));
    return RetryOutcome::kAccepted;
  }
  // No second renewal, whatever the status: one renewal per heartbeat.
  report_.LogCritical(
      fmt::format("❌ Heartbeat retry failed with status {}: {}", reply->status, reply->body));
  return RetryOutcome::kFailed;
}

// The flag is set before the sleep is woken, so the loop finds it when it wakes. The lock is
// needed because the loop replaces wake_ on each pass.
void HeartbeatService::RequestTunnelCheck() {
  check_requested_.store(true);
  std::lock_guard lock(mutex_);
  wake_.request_stop();
}

}  // namespace tarnix::node
