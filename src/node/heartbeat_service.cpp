// The heartbeat loop, the heartbeat with its renewal and retry, the token renewal, the log.
#include "node/heartbeat_service.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>

#include "common/json.h"
#include "console/format.h"
#include "platform/files.h"
#include "platform/host_name.h"
#include "platform/paths.h"
#include "platform/signals.h"

namespace tarnix::node {
namespace {

using Clock = std::chrono::steady_clock;

// How many of the latest tokens the log and console lines are masked for.
constexpr size_t kRememberedSecrets = 8;

std::tm LocalNow() {
  return fmt::localtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

// "2025-11-24 18:58:45", the log's time stamp.
std::string LogStamp() { return fmt::format("{:%Y-%m-%d %H:%M:%S}", LocalNow()); }

// "18:58:45", the time the success lines name.
std::string TimeOfDay() { return fmt::format("{:%H:%M:%S}", LocalNow()); }

bool IsCancelled(const Error& error) { return error.kind() == ErrorKind::kCancelled; }

// One ticker's next deadline. After a tick that began at `began`, the next deadline is the first
// of the ticker's regular points after that moment: a step that ran over several periods leaves
// one tick due at most, never the whole backlog.
struct Ticker {
  Clock::time_point next;
  Clock::duration period;

  void Advance(Clock::time_point began) {
    next += period;
    if (next <= began) next += ((began - next) / period + 1) * period;
  }
};

}  // namespace

void TunnelHooks::SetUp(HeartbeatService&, std::stop_token) {}
void TunnelHooks::Check(HeartbeatService&, std::stop_token) {}
void TunnelHooks::Stop(HeartbeatService&) {}

HeartbeatService::HeartbeatService(std::shared_ptr<config::SharedConfig> config,
                                   console::Console& console, HeartbeatOptions options)
    : config_(std::move(config)),
      console_(console),
      options_(std::move(options)),
      device_id_(config_->Get().device_id),
      base_url_(config_->Get().GetDeviceApiUrl(console_)),
      tunnel_(options_.tunnel ? options_.tunnel : std::make_shared<TunnelHooks>()),
      quiet_(options_.quiet) {
  const config::Config record = config_->Get();
  access_token_ = record.access_token;
  RememberSecret(record.access_token);
  RememberSecret(record.refresh_token);
  if (options_.collect) {
    collect_ = options_.collect;
  } else {
    collector_ = std::make_unique<MetricsCollector>(DefaultMetricsSources(console_), console_,
                                                    options_.timings.metrics);
    collect_ = [collector = collector_.get()](std::stop_token stop) {
      return collector->CollectMetrics(std::move(stop));
    };
  }
}

HeartbeatService::~HeartbeatService() {
  RequestStop();
  Join();
}

bool HeartbeatService::Start() {
  if (started_.exchange(true)) return false;
  running_.store(true);
  std::lock_guard lock(thread_mutex_);
  try {
    thread_ = std::jthread([this, stop = stop_source_.get_token()] { Run(stop); });
  } catch (const std::system_error&) {
    running_.store(false);
    return false;
  }
  return true;
}

void HeartbeatService::RequestStop() { stop_source_.request_stop(); }

void HeartbeatService::Join() {
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) thread_.join();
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
  auto leave = [&](platform::WakeReason reason) {
    running_.store(false);
    tunnel_->Stop(*this);
    Print(reason == platform::WakeReason::kSignal ? "Heartbeat service interrupted\n"
                                                  : "Heartbeat service stopped\n");
  };

  Print(fmt::format("Heartbeat service started (interval: {})\n",
                    console::FormatDuration(options_.timings.interval)));
  if (!options_.skip_initial_tunnel && !stop.stop_requested()) tunnel_->SetUp(*this, stop);

  const Clock::time_point start = Clock::now();
  Ticker heartbeat{start + options_.timings.interval, options_.timings.interval};
  Ticker tunnel{start + options_.timings.tunnel_check, options_.timings.tunnel_check};
  // A signal or stop that came during the set-up is taken before the first heartbeat.
  if (auto pending = platform::WaitForWake(start, stop, signals.get());
      pending != platform::WakeReason::kDeadline) {
    return leave(pending);
  }
  SendHeartbeat(stop);

  for (;;) {
    // The sleep ends for a stop, a signal, a deadline, or a requested tunnel check.
    std::stop_source wake;
    {
      std::lock_guard lock(mutex_);
      wake_ = wake;
    }
    std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
    const auto reason = check_requested_.load()
                            ? platform::WakeReason::kStopped
                            : platform::WaitForWake(std::min(heartbeat.next, tunnel.next),
                                                    wake.get_token(), signals.get());
    if (reason == platform::WakeReason::kSignal || stop.stop_requested()) {
      return leave(reason == platform::WakeReason::kSignal ? reason
                                                           : platform::WakeReason::kStopped);
    }
    if (check_requested_.exchange(false)) {
      tunnel_->Check(*this, stop);
      continue;
    }
    const Clock::time_point now = Clock::now();
    // When both are due, the one due first goes first; the other follows at once.
    if (tunnel.next <= heartbeat.next && tunnel.next <= now) {
      tunnel_->Check(*this, stop);
      tunnel.Advance(now);
    } else if (heartbeat.next <= now) {
      SendHeartbeat(stop);
      heartbeat.Advance(now);
    }
  }
}

deviceapi::DeviceApiClient HeartbeatService::Client(std::stop_token stop) const {
  deviceapi::Timeouts timeouts;
  timeouts.heartbeat = options_.timings.heartbeat_timeout;
  timeouts.login = options_.timings.login_timeout;
  return deviceapi::DeviceApiClient(base_url_, access_token(), device_id_, timeouts)
      .WithStop(std::move(stop));
}

void HeartbeatService::SendHeartbeat(std::stop_token stop) {
  auto data = collect_(stop);
  if (!data) {
    if (IsCancelled(data.error()) || stop.stop_requested()) return;
    Print(fmt::format("Failed to collect metrics: {}\n", data.error()));
    return;
  }
  // The first submission carries the collector's response time (0); only the retry after a
  // renewal carries this attempt's.
  auto reply = Client(stop).SubmitHeartbeat(json::Encode(ToJson(*data)));
  if (!reply) {
    if (IsCancelled(reply.error())) return;
    Print(fmt::format("Failed to send heartbeat: {}\n", reply.error()));
    return;
  }
  const double response_ms = static_cast<double>(reply->response_time.count()) / 1000;
  data->performance.response_time = response_ms;

  switch (reply->status) {
    case 200:
      LogInfo(fmt::format("✅ Heartbeat sent successfully at {} (response: {:.1f}ms)\n", TimeOfDay(),
                          response_ms));
      return;
    case 401: {
      LogInfo("⚠️  Token expired, refreshing and retrying heartbeat...\n");
      if (auto refreshed = RefreshAccessToken(stop); !refreshed) {
        if (IsCancelled(refreshed.error())) return;
        LogCriticalError(fmt::format("❌ CRITICAL: Failed to refresh token: {}", refreshed.error()));
        LogCriticalError("❌ Node is OFFLINE - not participating in network");
        LogCriticalError("💡 Please run 'tarnix device register' to re-register your device");
        return;
      }
      if (RetryHeartbeat(*data, stop) == RetryOutcome::kFailed) {
        LogCriticalError("❌ CRITICAL: Heartbeat failed after token refresh");
        LogCriticalError("❌ Node is OFFLINE - not participating in network");
        LogCriticalError("💡 Check network connectivity and device registration");
      }
      return;
    }
    default:
      LogCriticalError(fmt::format("❌ CRITICAL: Heartbeat failed with status {}: {}", reply->status,
                                   reply->body));
      LogCriticalError("❌ Node is OFFLINE - not participating in network");
      if (reply->status == 404) {
        LogCriticalError("💡 Device not registered. Run 'tarnix device register' to fix this");
      }
      return;
  }
}

HeartbeatService::RetryOutcome HeartbeatService::RetryHeartbeat(const HeartbeatData& data,
                                                                std::stop_token stop) {
  auto reply = Client(stop).SubmitHeartbeat(json::Encode(ToJson(data)));
  if (!reply) {
    if (IsCancelled(reply.error())) return RetryOutcome::kStopped;
    Print(fmt::format("Failed to send retry heartbeat: {}\n", reply.error()));
    return RetryOutcome::kFailed;
  }
  if (reply->status == 200) {
    LogInfo(fmt::format("✅ Heartbeat retry successful at {}\n", TimeOfDay()));
    return RetryOutcome::kAccepted;
  }
  // No second renewal, whatever the status: one renewal per heartbeat.
  LogCriticalError(
      fmt::format("❌ Heartbeat retry failed with status {}: {}", reply->status, reply->body));
  return RetryOutcome::kFailed;
}

Status HeartbeatService::RefreshAccessToken(std::stop_token stop) {
  if (refreshing_.exchange(true)) return Fail("token refresh already in progress");
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{refreshing_};

  const std::string name = platform::HostName().value_or(std::string(kFallbackLoginName));
  auto login = Client(stop).Login({.device_id = device_id_, .name = name});
  if (!login) return std::unexpected(login.error());
  const deviceapi::LoginTokens& tokens = login->tokens;
  RememberSecret(tokens.access_token);
  RememberSecret(tokens.refresh_token);
  {
    std::lock_guard lock(mutex_);
    access_token_ = tokens.access_token;
  }
  auto saved = config_->Locked([&](config::Config& record) -> Status {
    record.access_token = tokens.access_token;
    record.refresh_token = tokens.refresh_token;
    auto fresh = config::LoadConfig(console_);
    if (!fresh) return Wrap(fresh.error(), "failed to load config for token update");
    fresh->access_token = tokens.access_token;
    fresh->refresh_token = tokens.refresh_token;
    if (auto written = fresh->Save(); !written) {
      return Wrap(written.error(), "failed to save updated tokens");
    }
    return Ok();
  });
  if (!saved) return saved;
  Print("Access token refreshed successfully\n");
  return Ok();
}

std::string HeartbeatService::access_token() const {
  std::lock_guard lock(mutex_);
  return access_token_;
}

std::shared_ptr<platform::ChildProcess> HeartbeatService::TunnelProcess() const {
  std::lock_guard lock(mutex_);
  return tunnel_process_;
}

void HeartbeatService::SetTunnelProcess(std::shared_ptr<platform::ChildProcess> process) {
  std::lock_guard lock(mutex_);
  tunnel_process_ = std::move(process);
}

bool HeartbeatService::ClearTunnelProcessIf(const platform::ChildProcess* process) {
  std::lock_guard lock(mutex_);
  if (tunnel_process_.get() != process || process == nullptr) return false;
  tunnel_process_.reset();
  return true;
}

void HeartbeatService::RequestTunnelCheck() {
  check_requested_.store(true);
  std::lock_guard lock(mutex_);
  wake_.request_stop();
}

std::string HeartbeatService::TunnelConfigPath() const {
  std::lock_guard lock(mutex_);
  return tunnel_config_path_;
}

void HeartbeatService::SetTunnelConfigPath(std::string path) {
  std::lock_guard lock(mutex_);
  tunnel_config_path_ = std::move(path);
}

void HeartbeatService::Print(std::string_view text) {
  if (!QuietMode()) console_.Write(text);
}

void HeartbeatService::LogInfo(std::string_view text) {
  const std::string masked = MaskSecrets(text);
  Print(masked);
  AppendToLog(fmt::format("[{}] {}", LogStamp(), masked));
}

void HeartbeatService::LogCriticalError(std::string_view text) {
  const std::string line = fmt::format("[{}] {}\n", LogStamp(), MaskSecrets(text));
  console_.Write(line);
  AppendToLog(line);
}

void HeartbeatService::RememberSecret(const std::string& secret) {
  if (secret.empty()) return;
  std::lock_guard lock(mutex_);
  if (std::ranges::find(secrets_, secret) != secrets_.end()) return;
  secrets_.push_back(secret);
  // Tokens long replaced no longer travel anywhere; the list stays small over months of renewals.
  if (secrets_.size() > kRememberedSecrets) secrets_.erase(secrets_.begin());
}

std::string HeartbeatService::MaskSecrets(std::string_view text) const {
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(mutex_);
    secrets = secrets_;
  }
  // Longer ones first, so a token that contains another is masked whole.
  std::ranges::sort(secrets,
                    [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string masked(text);
  for (const std::string& secret : secrets) {
    const std::string replacement = console::MaskToken(secret);
    for (size_t at = masked.find(secret); at != std::string::npos;
         at = masked.find(secret, at + replacement.size())) {
      masked.replace(at, secret.size(), replacement);
    }
  }
  return masked;
}

void HeartbeatService::AppendToLog(std::string_view entry) const {
  auto home = platform::HomeDir();
  if (!home) return;
  const std::filesystem::path directory = *home / ".tarnix";
  if (!platform::CreateDirectories(directory, std::filesystem::perms(0755))) return;
  // A failed write must never affect the heartbeat.
  (void)platform::AppendToLog(directory / "heartbeat.log", entry, std::filesystem::perms(0644),
                              options_.log_limit);
}

// ---------------------------------------------------------------------------------------------
// The process's current service

namespace {

struct CurrentService {
  std::mutex mutex;
  std::shared_ptr<HeartbeatService> service;  // guarded by mutex
};

// Never destroyed: a reference read during the program's exit must still find its lock.
CurrentService& Current() {
  static auto* current = new CurrentService;
  return *current;
}

}  // namespace

std::shared_ptr<HeartbeatService> CurrentHeartbeatService() {
  CurrentService& current = Current();
  std::lock_guard lock(current.mutex);
  return current.service;
}

void SetCurrentHeartbeatService(std::shared_ptr<HeartbeatService> service) {
  CurrentService& current = Current();
  std::shared_ptr<HeartbeatService> earlier;
  {
    std::lock_guard lock(current.mutex);
    earlier = std::exchange(current.service, std::move(service));
  }
  // `earlier` goes here, outside the lock: its last owner's destructor waits for its loop.
}

Status StartHeartbeatServiceWithOptions(std::shared_ptr<config::SharedConfig> config, bool quiet,
                                        console::Console& console, HeartbeatOptions options) {
  options.quiet = quiet;
  options.skip_initial_tunnel = quiet;
  const auto start_wait = options.timings.start_wait;
  auto service = std::make_shared<HeartbeatService>(config, console, std::move(options));
  SetCurrentHeartbeatService(service);
  service->Start();
  std::this_thread::sleep_for(start_wait);
  return config->Update([](config::Config& record) { record.heartbeat_enabled = true; });
}

}  // namespace tarnix::node
