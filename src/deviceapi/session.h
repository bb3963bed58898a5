// The node's standing with the Device API: which device it is, where the service is, the access
// token it sends, and the one login-and-save that renews the tokens when the service rejects them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/shared_config.h"
#include "console/console.h"
#include "deviceapi/client.h"

namespace tarnix::deviceapi {

// The name a login sends when the host name cannot be read.
inline constexpr std::string_view kFallbackLoginName = "Tarnix-Node";

// The device and its tokens as the process's shared record holds them: every request takes the
// device identifier and the access token from the record as it is then, so a token stored by a
// renewal, by the flow that shares the record or (through a follower) by another command is used
// at once.
//
// Threads: every member may be called from any thread. The base address is worked out once, on
// first use (which may print the environment line on the reporter's console).
class Session {
 public:
  // `console` (which must outlive the session) gets the environment line of the address and what
  // loading the file prints.
  Session(std::shared_ptr<config::SharedConfig> config, console::Console& console,
          Timeouts timeouts = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::string device_id() const;
  std::string access_token() const;
  // The Device API's base address, fixed from the first use on.
  const std::string& base_url();
  const std::shared_ptr<config::SharedConfig>& config() const { return config_; }

  // A client with the record's token and device, whose requests end on `stop`; the time-outs are
  // the session's unless given.
  DeviceApiClient Client(std::stop_token stop = {});
  DeviceApiClient Client(std::stop_token stop, const Timeouts& timeouts);

  // A new login by device identity (the stored refresh token is never sent), then, under the
  // shared record's lock, "config.json" loaded afresh with both new tokens stored as received,
  // even empty ones, and saved; the record takes them too, so no later save of it writes the old
  // ones back. Only one renewal runs at a time; a second call meanwhile fails with "token
  // refresh already in progress". Prints nothing of its own: the caller announces the renewal
  // ("Access token refreshed successfully") as its quiet mode says. Errors: those of
  // DeviceApiClient::Login ("failed to send login request: %v", "login failed with status %d: %s",
  // "failed to parse login response: %v"), "failed to load config for token update: %v", "failed to
  // save updated tokens: %v". A stop cancels the login (an error of kind kCancelled).
  Status RefreshAccessToken(std::stop_token stop = {});

  // The text with every token this session has held, sent or received replaced by its masked
  // form. Takes no lock but its own, so a reporter may call it from anywhere.
  std::string Mask(std::string_view text) const;

 private:
  void Remember(const std::string& secret);

  const std::shared_ptr<config::SharedConfig> config_;
  console::Console& console_;
  const Timeouts timeouts_;

  std::once_flag base_url_once_;
  std::string base_url_;  // written once under base_url_once_

  // The single-flight guard of RefreshAccessToken.
  std::atomic<bool> refreshing_{false};

  mutable std::mutex mutex_;
  std::vector<std::string> secrets_;  // the latest tokens, oldest first; guarded by mutex_
};

}  // namespace tarnix::deviceapi
