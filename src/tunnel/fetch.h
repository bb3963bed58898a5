// The tunnel configuration fetch of the node loop: the regular fetch with its attempts, waits and
// token renewals, and the verbose credentials fetch that looks for the account tag.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "deviceapi/client.h"
#include "tunnel/context.h"

namespace tarnix::tunnel {

// Attempts of one regular fetch; before attempt n (n >= 2) it waits (n - 1) times the unit.
inline constexpr int kFetchAttempts = 3;
inline constexpr std::chrono::milliseconds kFetchRetryUnit = std::chrono::seconds(2);
// Successful token renewals one fetch may use, so a service that keeps rejecting the token it
// has just issued cannot hold the loop.
inline constexpr int kMaxRenewalsPerFetch = 3;
// Bytes of the answer the credentials fetch shows.
inline constexpr size_t kBodyPreviewBytes = 200;
// Characters of the access token a diagnostic line shows; a shorter token shows as "***".
inline constexpr size_t kTokenPreviewChars = 20;

// The fetch's waits and limits; the defaults are the real ones, tests shrink them.
struct FetchTimings {
  std::chrono::milliseconds retry_unit = kFetchRetryUnit;
  // Each regular attempt: overall, and for the TLS handshake and the answer's headers.
  std::chrono::milliseconds attempt = deviceapi::kTunnelConfigFetchTimeout;
  std::chrono::milliseconds attempt_phase = deviceapi::kTunnelConfigFetchPhaseTimeout;
  // The credentials fetch's health probe and request.
  std::chrono::milliseconds health = deviceapi::kHealthTimeout;
  std::chrono::milliseconds credentials = deviceapi::kTunnelCredentialsTimeout;
};

// The first 20 characters of the token; "***" when it has 20 or fewer, so a line never shows a
// whole token.
std::string TokenPreview(std::string_view token);

// The text with the value of every "tunnelSecret" member replaced by "***".
std::string MaskTunnelSecret(std::string_view text);

// The regular fetch (GET <base>/api/tunnel/config, up to kFetchAttempts attempts, a renewal of
// the session's token on 401 that repeats the attempt): the answer's "data" object. Prints its
// progress unless the reporter is quiet. Error: "failed to fetch tunnel config after 3 attempts";
// a stop ends it with an error of kind kCancelled. Runs on the caller's thread.
Result<json::Json> FetchTunnelConfig(const TunnelContext& context, const FetchTimings& timings,
                                     std::stop_token stop);

// The verbose single fetch, after a health probe, with "localhost" in the base address replaced
// by "127.0.0.1"; prints every step whatever the quiet mode, the tunnel secret masked. A 401
// renews the token and starts over (at most kMaxRenewalsPerFetch times). Errors: the health
// probe's and the request's transport errors unchanged, "token refresh failed: %v", "API returned
// status %d: %s", the decoding error, "invalid response format: missing data field".
Result<json::Json> FetchTunnelCredentials(const TunnelContext& context, const FetchTimings& timings,
                                          std::stop_token stop);

}  // namespace tarnix::tunnel
