// The node's tokens: the requests' client, the renewal and the masking of what it knows.
#include "deviceapi/session.h"

#include <algorithm>

#include "platform/host_name.h"

namespace tarnix::deviceapi {
namespace {

// How many of the latest tokens are masked in what the node prints and logs.
constexpr size_t kRememberedSecrets = 8;

}  // namespace

// Starts the mask list with the tokens already stored, so text is masked correctly before any
// client or renewal runs; Remember skips empty tokens.
Session::Session(std::shared_ptr<config::SharedConfig> config, console::Console& console,
                 Timeouts timeouts)
    : config_(std::move(config)), console_(console), timeouts_(timeouts) {
  const config::Config record = config_->Get();
  Remember(record.access_token);
  Remember(record.refresh_token);
}

std::string Session::device_id() const { return config_->Get().device_id; }

std::string Session::access_token() const { return config_->Get().access_token; }

const std::string& Session::base_url() {
  // The first caller works out the address, which may print on console_; later calls, and later
  // changes to the record, keep that first value.
  std::call_once(base_url_once_, [this] { base_url_ = config_->Get().GetDeviceApiUrl(console_); });
  return base_url_;
}

DeviceApiClient Session::Client(std::stop_token stop) { return Client(std::move(stop), timeouts_); }

DeviceApiClient Session::Client(std::stop_token stop, const Timeouts& timeouts) {
  // Each client takes a fresh snapshot of the record, so a token stored by a renewal is sent on
  // the next request, and records it for Mask.
  const config::Config record = config_->Get();
  Remember(record.access_token);
  Remember(record.refresh_token);
  return DeviceApiClient(base_url(), record.access_token, record.device_id, timeouts)
      .WithStop(std::move(stop));
}

Status Session::RefreshAccessToken(std::stop_token stop) {
  // exchange returns the previous value, so only the caller that flips false to true goes on;
  // Release clears the flag on every return, errors included.
  if (refreshing_.exchange(true)) return Fail("token refresh already in progress");
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{refreshing_};

  const std::string name = platform::HostName().value_or(std::string(kFallbackLoginName));
  auto login = Client(stop).Login({.device_id = device_id(), .name = name});
  if (!login) return std::unexpected(login.error());
  const LoginTokens& tokens = login->tokens;
  Remember(tokens.access_token);
  Remember(tokens.refresh_token);
  // Instead of saving the record, the file is loaded afresh and only its two token fields are
  // replaced before saving, so its other fields are written as the file holds them.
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
  return saved;
}

void Session::Remember(const std::string& secret) {
  if (secret.empty()) return;
  std::lock_guard lock(mutex_);
  // A repeated token is not added again; the ninth distinct token pushes the oldest one out.
  if (std::ranges::find(secrets_, secret) != secrets_.end()) return;
  secrets_.push_back(secret);
  // Tokens long replaced no longer travel anywhere; the list stays small over months of renewals.
  if (secrets_.size() > kRememberedSecrets) secrets_.erase(secrets_.begin());
}

std::string Session::Mask(std::string_view text) const {
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(mutex_);
    // Copies the list under the lock, so the sort and replacements run without holding it.
    secrets = secrets_;
  }
  // Longer ones first, so a token that contains another is masked whole.
  std::ranges::sort(secrets,
                    [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string masked(text);
  for (const std::string& secret : secrets) {
    const std::string replacement = console::MaskToken(secret);
    // The search resumes after the inserted replacement, so text inside a replacement is never
    // matched again.
    for (size_t at = masked.find(secret); at != std::string::npos;
         at = masked.find(secret, at + replacement.size())) {
      masked.replace(at, secret.size(), replacement);
    }
  }
  return masked;
}

}  // namespace tarnix::deviceapi
