// The Device API calls: request building, status handling and the error texts users see.
#include "deviceapi/client.h"

#include <fmt/format.h>

#include <utility>

#include "common/strings.h"
#include "config/settings.h"

namespace tarnix::deviceapi {
namespace {

constexpr const char* kJsonContentType = "application/json";

// A request that got no answer fails with "<action>: <cause>"; an answer whose body broke off
// with "<read_action>: <cause>".
std::unexpected<Error> SendFailure(const Error& error, std::string_view action,
                                   std::string_view read_action = "failed to read response") {
  // For example, Login passes both texts: a kBodyReadFailed error becomes "failed to parse login
  // response: <cause>", and any other kind becomes "failed to send login request: <cause>".
  // Callers that pass one text get the default read text for body failures.
  return Wrap(error, error.kind() == ErrorKind::kBodyReadFailed ? read_action : action);
}

// The marker in a referral refusal that means the service has not seen the wallet yet.
constexpr std::string_view kUnregisteredWalletMarker = "register your wallet";

// The URI unreserved set: ASCII letters, digits, '-', '.', '_' and '~'. EscapePathSegment
// percent-encodes every other byte.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Appends rather than replaces, so each request built here must call it at most once to avoid a
// duplicate Content-Type header.
void AddJsonContentType(http::Request& request) {
  request.headers.emplace_back("Content-Type", kJsonContentType);
}

// Ends every expired link token error: the service cannot revive a token, so tell the user how
// to get a new one.
std::string ExpiredLinkTokenGuidance() {
  // The dashboard address comes from config at call time, so the printed steps follow whatever
  // address the configuration resolves to.
  return fmt::format(
      "\n\nThe link token has expired or is no longer valid.\n"
      "Please follow these steps:\n"
      "  1. Go to the web dashboard at {}/devices\n"
      "  2. Generate a new link token\n"
      "  3. Copy the new token\n"
      "  4. Run the link command again with the new token\n"
      "\n"
      "Note: Link tokens expire after 15 minutes for security.",
      config::AddressOf(config::Address::kDashboard));
}

}  // namespace

// Encodes one path segment byte by byte. For example, "a/b" becomes "a%2Fb" and ".." becomes
// "%2E%2E", while "a.b" keeps its dot. Empty input gives an empty string, because only_dots is
// false for it. A multi-byte UTF-8 character becomes one escape per byte.
std::string EscapePathSegment(std::string_view value) {
  // "." and ".." would be resolved away by the URL layer on either side, changing the path.
  const bool only_dots = !value.empty() && value.find_first_not_of('.') == std::string_view::npos;
  std::string escaped;
  escaped.reserve(value.size());
  for (unsigned char c : value) {
    // A dot is escaped only when the whole value is dots. A dot next to any other character passes
    // through unchanged.
    if (IsUnreserved(c) && !(only_dots && c == '.')) {
      escaped += char(c);
    } else {
      // Iterating as unsigned char makes a byte such as 0xC3 format as "%C3" rather than as a
      // negative number.
      escaped += fmt::format("%{:02X}", c);
    }
  }
  return escaped;
}

// ---------------------------------------------------------------------------------------------
// Replies

TunnelConfigOptions TunnelConfigOptions::NodeFetch() {
  // Sets an overall timeout plus separate limits for the TLS handshake and the wait for response
  // headers. fresh_connection makes FetchTunnelConfig set disable_keep_alive, so a connection is
  // not reused.
  return {.timeout = kTunnelConfigFetchTimeout,
          .send_user_agent = true,
          .fresh_connection = true,
          .tls_handshake_timeout = kTunnelConfigFetchPhaseTimeout,
          .response_header_timeout = kTunnelConfigFetchPhaseTimeout};
}

// Only the overall timeout is set. No User-Agent, connection reuse allowed, and no per-phase
// limits.
TunnelConfigOptions TunnelConfigOptions::CredentialsProbe() {
  return {.timeout = kTunnelCredentialsTimeout};
}

TunnelConfigOptions TunnelConfigOptions::Reconfigure() {
  return {.timeout = kTunnelReconfigureTimeout};
}

// Only 200 is kOk and only 401 is kUnauthorized. Every other code, including 201 or 204, is
// kFailed.
TunnelConfigOutcome TunnelConfigReply::outcome() const {
  if (status == 200) return TunnelConfigOutcome::kOk;
  if (status == 401) return TunnelConfigOutcome::kUnauthorized;
  return TunnelConfigOutcome::kFailed;
}

// A body that parses to JSON null yields an empty object, so callers can look up fields without a
// null check. An array, string or number fails with its type name. Parse errors pass through
// unwrapped.
Result<json::Json> TunnelConfigReply::Document() const {
  auto document = json::Parse(body);
  if (!document) return std::unexpected(document.error());
  if (document->is_null()) return json::Json::object();
  if (!document->is_object()) return Fail("expected a JSON object, got {}", document->type_name());
  return document;
}

// Decodes the body into the typed response without looking at status, so callers should check
// outcome() first.
Result<TunnelConfigResponse> TunnelConfigReply::Decode() const {
  return deviceapi::Decode<TunnelConfigResponse>(body);
}

// Maps 200, 401 and 404 to distinct outcomes. Any other code, 201 included, is kFailed.
HeartbeatOutcome HeartbeatReply::outcome() const {
  switch (status) {
    case 200:
      return HeartbeatOutcome::kAccepted;
    case 401:
      return HeartbeatOutcome::kUnauthorized;
    case 404:
      return HeartbeatOutcome::kNotRegistered;
    default:
      return HeartbeatOutcome::kFailed;
  }
}

// ---------------------------------------------------------------------------------------------
// Client

DeviceApiClient::DeviceApiClient(std::string base_url, std::string access_token,
                                 std::string device_id, Timeouts timeouts)
    : base_url_(std::move(base_url)),
      access_token_(std::move(access_token)),
      device_id_(std::move(device_id)),
      timeouts_(timeouts) {}

// Passes no timeouts argument, so the client gets the Timeouts default. The URL is resolved
// through the console-aware config lookup.
DeviceApiClient DeviceApiClient::ForConfig(const config::Config& config,
                                           console::Console& console) {
  return DeviceApiClient(config.GetDeviceApiUrl(console), config.access_token, config.device_id);
}

// The copy keeps the same URL, token, device ID and timeouts. Every request it builds carries the
// new stop token, and the original client is unchanged.
DeviceApiClient DeviceApiClient::WithStop(std::stop_token stop) const {
  DeviceApiClient client = *this;
  client.stop_ = std::move(stop);
  return client;
}

http::Request DeviceApiClient::NewRequest(std::string method, std::string path, Auth auth) const {
  http::Request request;
  request.method = std::move(method);
  request.url = base_url_ + path;
  request.stop = stop_;
  // The service tells an anonymous caller from one with an empty token by whether the header is
  // there at all, so "always" sends it even when the token is empty.
  if (auth == Auth::kAlways || (auth == Auth::kIfSet && !access_token_.empty())) {
    request.headers.emplace_back("Authorization", "Bearer " + access_token_);
  }
  return request;
}

// A nullopt timeout leaves the request without its own timeout.
http::Request DeviceApiClient::NewJsonRequest(std::string method, std::string path, Auth auth,
                                              std::string body,
                                              std::optional<milliseconds> timeout) const {
  http::Request request = NewRequest(std::move(method), std::move(path), auth);
  AddJsonContentType(request);
  request.body = std::move(body);
  request.timeout = timeout;
  return request;
}

// Sent without authorization. Both 200 and 201 count as success. On failure, the service's body
// passes through HideSecret with the link token before it reaches the error text.
Result<DeviceRegistrationResponse> DeviceApiClient::RegisterDevice(
    const DeviceRegistrationRequest& body) const {
  http::Request request = NewJsonRequest("POST", "/api/auth/register", Auth::kNone,
                                         EncodeBody(body), timeouts_.registration);
  auto response = http::Send(request);
  if (!response) return SendFailure(response.error(), "failed to send registration request");
  if (response->status != 200 && response->status != 201) {
    return Fail("registration failed with status {}: {}", response->status,
                HideSecret(response->body, body.link_token));
  }
  auto decoded = Decode<DeviceRegistrationResponse>(response->body);
  if (!decoded) return Wrap(decoded.error(), "failed to parse response");
  return decoded;
}

// Adds X-Device-ID and decodes with DecodeLoginStream rather than Decode. A body that breaks off
// mid-read is reported as a parse failure, the same as a body that does not decode.
Result<LoginResponse> DeviceApiClient::Login(const LoginRequest& body) const {
  http::Request request = NewRequest("POST", "/api/auth/login", Auth::kNone);
  AddJsonContentType(request);
  request.headers.emplace_back("X-Device-ID", device_id_);
  request.body = EncodeBody(body);
  request.timeout = timeouts_.login;
  auto response = http::Send(request);
  if (!response) {
    return SendFailure(response.error(), "failed to send login request",
                       "failed to parse login response");
  }
  if (response->status != 200) {
    return Fail("login failed with status {}: {}", response->status, response->body);
  }
  auto decoded = DecodeLoginStream(response->body);
  if (!decoded) return Wrap(decoded.error(), "failed to parse login response");
  return decoded;
}

// Sends the token only when one is set. A non-200 status reports only the message extracted by
// ErrorMessageOf. A 200 whose success flag is false still fails.
Result<WalletRegistrationResponse> DeviceApiClient::RegisterWallet(
    const std::string& wallet_address) const {
  http::Request request =
      NewJsonRequest("POST", "/api/auth/register-wallet", Auth::kIfSet,
                     EncodeBody(WalletRegistrationRequest{.wallet_address = wallet_address}),
                     timeouts_.wallet_registration);
  auto response = http::Send(request);
  if (!response) return SendFailure(response.error(), "failed to register wallet");
  if (response->status != 200) return Fail("API error: {}", ErrorMessageOf(response->body));
  auto decoded = Decode<WalletRegistrationResponse>(response->body);
  if (!decoded) return Wrap(decoded.error(), "failed to parse response");
  if (!decoded->success) return Fail("wallet registration failed");
  return decoded;
}

Result<BlockchainRegistration> DeviceApiClient::RegisterUserOnBlockchain(
    const UserRegistrationRequest& body, console::Console& console) const {
  return RegisterOnBlockchain("/api/blockchain/register-user", EncodeBody(body), console);
}

Result<BlockchainRegistration> DeviceApiClient::RegisterNodeOnBlockchain(
    const NodeRegistrationRequest& body, console::Console& console) const {
  return RegisterOnBlockchain("/api/blockchain/register-node", EncodeBody(body), console);
}

// Shared by user and node registration. Any status other than 200 or 201, including 4xx and 5xx,
// prints two yellow lines and returns a registration marked placeholder with
// kPlaceholderTransactionId. Send failures, decode failures and success=false still return errors.
Result<BlockchainRegistration> DeviceApiClient::RegisterOnBlockchain(
    std::string path, std::string body, console::Console& console) const {
  http::Request request = NewRequest("POST", std::move(path), Auth::kIfSet);
  AddJsonContentType(request);
  request.headers.emplace_back("User-Agent", kBlockchainUserAgent);
  request.headers.emplace_back("X-Client-Version", kClientVersion);
  request.headers.emplace_back("X-Client-Type", kClientType);
  request.body = std::move(body);
  request.timeout = timeouts_.blockchain_registration;
  auto response = http::Send(request);
  if (!response) return SendFailure(response.error(), "failed to send request to Device API");
  if (response->status != 200 && response->status != 201) {
    // Deployments of the service without the on-chain endpoints must not stop a registration.
    console.Line(console::Color::kYellow,
                 "Device API blockchain endpoint not available (status {})", response->status);
    console.Line(console::Color::kYellow,
                 "   This is expected during development. Blockchain registration will be "
                 "implemented later.");
    return BlockchainRegistration{.transaction_id = kPlaceholderTransactionId, .placeholder = true};
  }
  auto decoded = Decode<BlockchainRegistrationResponse>(response->body);
  if (!decoded) return Wrap(decoded.error(), "failed to parse response");
  if (!decoded->success) return Fail("blockchain registration failed: {}", decoded->message);
  return BlockchainRegistration{.transaction_id = decoded->transaction_id};
}

// Always sends the Authorization header, even when the token is empty. A 200 or 201 is decoded.
// Any other status becomes an error whose service-supplied text has the link token hidden.
Result<DeviceLinkResponse> DeviceApiClient::LinkDevice(const DeviceLinkRequest& body) const {
  http::Request request = NewJsonRequest("POST", "/api/device/link", Auth::kAlways,
                                         EncodeBody(body), timeouts_.device_link);
  auto response = http::Send(request);
  if (!response) return SendFailure(response.error(), "failed to send request");
  const int status = response->status;
  if (status == 200 || status == 201) {
    auto decoded = Decode<DeviceLinkResponse>(response->body);
    if (!decoded) return Wrap(decoded.error(), "failed to parse response");
    return decoded;
  }
  // The service's words may quote the token; ours never do, so only theirs are searched.
  const auto hidden = [&body](std::string text) { return HideSecret(std::move(text), body.token); };
  auto error_body = Decode<ApiErrorBody>(response->body);
  // 410 and 422 are both treated as an expired or invalid token. The service's message replaces
  // the default only when the body decodes and the message is non-empty. The guidance is appended
  // either way.
  if (status == 410 || status == 422) {
    std::string message = "Link token is expired or invalid";
    if (error_body && !error_body->message.empty()) message = hidden(error_body->message);
    return Fail(message + ExpiredLinkTokenGuidance());
  }
  // A body that does not decode as ApiErrorBody is quoted whole, with the token hidden.
  if (!error_body) {
    return Fail("device linking failed with status {}: {}", status, hidden(response->body));
  }
  return Fail("device linking failed ({}): {} - {}", status, hidden(error_body->error),
              hidden(error_body->message));
}

// Adds X-Device-ID. Accepts 200 or 201, then also requires success=true in the decoded body.
Result<TunnelAllocationResponse> DeviceApiClient::AllocateTunnel(
    const TunnelAllocationRequest& body) const {
  http::Request request = NewRequest("POST", "/api/tunnel/allocate", Auth::kAlways);
  AddJsonContentType(request);
  request.headers.emplace_back("X-Device-ID", device_id_);
  request.body = EncodeBody(body);
  request.timeout = timeouts_.tunnel_allocation;
  auto response = http::Send(request);
  if (!response) return SendFailure(response.error(), "failed to send tunnel request");
  if (response->status != 200 && response->status != 201) {
    return Fail("tunnel allocation failed with status {}: {}", response->status, response->body);
  }
  auto decoded = Decode<TunnelAllocationResponse>(response->body);
  if (!decoded) return Wrap(decoded.error(), "failed to parse tunnel response");
  if (!decoded->success) return Fail("tunnel allocation failed: {}", decoded->message);
  return decoded;
}

// Any HTTP status, 5xx included, comes back as the success value, leaving the caller to judge it.
// Only a failed send is an error, and it is returned unwrapped.
Result<int> DeviceApiClient::CheckHealth() const {
  http::Request request = NewRequest("GET", "/health", Auth::kNone);
  request.timeout = timeouts_.health;
  auto response = http::Send(request);
  if (!response) return std::unexpected(response.error());
  return response->status;
}

// Returns any status unjudged; TunnelConfigReply::outcome classifies it. The options switch the
// User-Agent, connection reuse and phase timeouts per call site. Send errors are returned without
// added context.
Result<TunnelConfigReply> DeviceApiClient::FetchTunnelConfig(
    const TunnelConfigOptions& options) const {
  http::Request request = NewRequest("GET", "/api/tunnel/config", Auth::kAlways);
  request.headers.emplace_back("X-Device-ID", device_id_);
  AddJsonContentType(request);
  if (options.send_user_agent) request.headers.emplace_back("User-Agent", kTunnelConfigUserAgent);
  request.timeout = options.timeout;
  request.disable_keep_alive = options.fresh_connection;
  request.tls_handshake_timeout = options.tls_handshake_timeout;
  request.response_header_timeout = options.response_header_timeout;
  auto response = http::Send(request);
  if (!response) return std::unexpected(response.error());
  return TunnelConfigReply{.status = response->status,
                           .headers = std::move(response->headers),
                           .body = std::move(response->body)};
}

Result<HeartbeatReply> DeviceApiClient::SubmitHeartbeat(std::string body) const {
  http::Request request = NewRequest("POST", "/api/heartbeat/submit", Auth::kAlways);
  AddJsonContentType(request);
  request.headers.emplace_back("X-Device-ID", device_id_);
  request.body = std::move(body);
  request.timeout = timeouts_.heartbeat;
  // Taken after the request is built, just before Send, so building time is excluded from
  // response_time.
  const auto started = std::chrono::steady_clock::now();
  auto response = http::Send(request);
  if (!response) return std::unexpected(response.error());
  // The service's time to answer, not the time its body took to travel.
  const auto elapsed = response->headers_received_at - started;
  return HeartbeatReply{
      .status = response->status,
      .body = std::move(response->body),
      .response_time = std::chrono::duration_cast<std::chrono::microseconds>(elapsed)};
}

// ---------------------------------------------------------------------------------------------
// Referrals

Error DeviceApiClient::ReferralFailure(const http::Response& response, WalletRecovery& recovery,
                                       std::string_view other_prefix) const {
  // Only a 403 whose message contains the marker starts wallet registration. The match is a
  // case-sensitive substring search. For example, 403 with "please register your wallet first"
  // registers, 403 with "forbidden" gives "<other_prefix>: forbidden", and 500 with the marker
  // takes the prefix path too.
  const std::string message = ErrorMessageOf(response.body);
  if (response.status != 403 || message.find(kUnregisteredWalletMarker) == std::string::npos) {
    return Error(fmt::format("{}: {}", other_prefix, message));
  }
  recovery.console.Line(console::Color::kYellow,
                        "⚠️  Wallet not registered with API. Registering now...");
  Status registered = [&]() -> Status {
    // A register_wallet callback, when set, replaces RegisterWallet with recovery.wallet_address.
    // keep runs only on a successful response, and a failure from keep counts as a registration
    // failure.
    auto response = recovery.register_wallet ? recovery.register_wallet()
                                             : RegisterWallet(recovery.wallet_address);
    if (!response) return std::unexpected(response.error());
    return recovery.keep ? recovery.keep(*response) : Ok();
  }();
  // Wrap yields an unexpected value, so .error() takes out the Error this method returns.
  if (!registered) return Wrap(registered.error(), "failed to register wallet").error();
  recovery.console.Line(console::Color::kGreen,
                        "✅ Wallet registered! Please try the command again.");
  // The refused request is not repeated: its answer could differ now that the wallet is known,
  // and the user should see it from a fresh run.
  return Error("wallet registered successfully - please retry your command");
}

// Non-2xx answers go through ReferralFailure, which may register the wallet and always yields an
// error. Send failures are wrapped with "failed to generate code".
Result<ReferralCodeResponse> DeviceApiClient::GenerateReferralCode(const ReferralCodeRequest& body,
                                                                   WalletRecovery& recovery) const {
  http::Request request = NewJsonRequest("POST", "/api/referral/generate-code", Auth::kIfSet,
                                         EncodeBody(body), timeouts_.referral);
  auto response = http::Send(request);
  if (!response) return SendFailure(response.error(), "failed to generate code");
  if (response->status != 200 && response->status != 201) {
    return std::unexpected(ReferralFailure(*response, recovery, "API error"));
  }
  auto decoded = Decode<ReferralCodeResponse>(response->body);
  if (!decoded) return Wrap(decoded.error(), "failed to parse response");
  if (!decoded->success) return Fail("failed to generate referral code");
  return decoded;
}

// An empty wallet is rejected before any request is made. The wallet is escaped as a single path
// segment, so a '/' in it cannot add segments. The raw response is returned for any status.
Result<http::Response> DeviceApiClient::FetchStats(const std::string& wallet_address,
                                                   milliseconds timeout) const {
  if (wallet_address.empty()) return Fail("wallet address is empty");
  http::Request request =
      NewRequest("GET", "/api/referral/stats/" + EscapePathSegment(wallet_address), Auth::kIfSet);
  request.timeout = timeout;
  return http::Send(request);
}

Result<ReferralStatsResponse> DeviceApiClient::FetchReferralStats(const std::string& wallet_address,
                                                                  WalletRecovery& recovery) const {
  // Accepts only 200, unlike generate and apply, which also accept 201.
  auto response = FetchStats(wallet_address, timeouts_.referral);
  if (!response) return SendFailure(response.error(), "failed to fetch stats");
  if (response->status != 200) {
    return std::unexpected(ReferralFailure(*response, recovery, "API error"));
  }
  auto decoded = Decode<ReferralStatsResponse>(response->body);
  if (!decoded) return Wrap(decoded.error(), "failed to parse response");
  if (!decoded->success) return Fail("failed to fetch referral stats");
  return decoded;
}

// Non-2xx answers use "failed to apply referral code" as ReferralFailure's prefix. A 2xx with
// success=false reports the service's message.
Result<ApplyReferralResponse> DeviceApiClient::ApplyReferralCode(const ApplyReferralRequest& body,
                                                                 WalletRecovery& recovery) const {
  http::Request request = NewJsonRequest("POST", "/api/referral/apply-code", Auth::kIfSet,
                                         EncodeBody(body), timeouts_.referral);
  auto response = http::Send(request);
  if (!response) return SendFailure(response.error(), "failed to apply code");
  if (response->status != 200 && response->status != 201) {
    return std::unexpected(ReferralFailure(*response, recovery, "failed to apply referral code"));
  }
  auto decoded = Decode<ApplyReferralResponse>(response->body);
  if (!decoded) return Wrap(decoded.error(), "failed to parse response");
  if (!decoded->success) return Fail("failed to apply referral code: {}", decoded->message);
  return decoded;
}

// Same request as GenerateReferralCode, but without console output or wallet recovery. Send and
// decode errors pass through unwrapped, and a non-2xx error holds only the extracted message.
Result<ReferralCodeResponse> DeviceApiClient::GenerateReferralCodeSilent(
    const ReferralCodeRequest& body) const {
  http::Request request = NewJsonRequest("POST", "/api/referral/generate-code", Auth::kIfSet,
                                         EncodeBody(body), timeouts_.referral);
  auto response = http::Send(request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200 && response->status != 201) {
    return Fail(ErrorMessageOf(response->body));
  }
  auto decoded = Decode<ReferralCodeResponse>(response->body);
  if (!decoded) return std::unexpected(decoded.error());
  if (!decoded->success) return Fail("failed to generate code");
  return decoded;
}

// Same request as ApplyReferralCode, without recovery. A success=false answer fails with the
// service's message alone.
Result<ApplyReferralResponse> DeviceApiClient::ApplyReferralCodeSilent(
    const ApplyReferralRequest& body) const {
  http::Request request = NewJsonRequest("POST", "/api/referral/apply-code", Auth::kIfSet,
                                         EncodeBody(body), timeouts_.referral);
  auto response = http::Send(request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200 && response->status != 201) {
    return Fail(ErrorMessageOf(response->body));
  }
  auto decoded = Decode<ApplyReferralResponse>(response->body);
  if (!decoded) return std::unexpected(decoded.error());
  if (!decoded->success) return Fail(decoded->message);
  return decoded;
}

// Uses the separate referral_summary timeout. Any non-200 gives the bare text "API error" with no
// body, and no wallet recovery runs.
Result<ReferralStatsResponse> DeviceApiClient::FetchReferralStatsSummary(
    const std::string& wallet_address) const {
  auto response = FetchStats(wallet_address, timeouts_.referral_summary);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return Fail("API error");
  auto decoded = Decode<ReferralStatsResponse>(response->body);
  if (!decoded) return std::unexpected(decoded.error());
  if (!decoded->success) return Fail("failed to fetch stats");
  return decoded;
}

// ---------------------------------------------------------------------------------------------
// Removal

Result<RemovalReply> DeviceApiClient::DeregisterDevice(const std::string& device_id) const {
  // An empty ID is rejected before any request. Otherwise it is escaped, so "a/b" gives
  // "/api/v1/devices/a%2Fb/deregister".
  if (device_id.empty()) return Fail("failed to deregister device: device ID is empty");
  return Remove("/api/v1/devices/" + EscapePathSegment(device_id) + "/deregister",
                timeouts_.deregister, "deregister device");
}

// An empty ID fails locally. A tunnel ID of ".." is sent as "%2E%2E" and stays one segment.
Result<RemovalReply> DeviceApiClient::DeleteTunnel(const std::string& tunnel_id) const {
  if (tunnel_id.empty()) return Fail("failed to delete tunnel: tunnel ID is empty");
  return Remove("/api/tunnel/" + EscapePathSegment(tunnel_id), timeouts_.tunnel_deletion,
                "delete tunnel");
}

// 404 is a success with kAlreadyRemoved and an empty body, so removing twice is not an error. Only
// 200 counts as kRemoved and carries the body; 201 or 204 fail with status and body. Errors read
// "failed to <action>", for example "failed to delete tunnel (status 500): ...".
Result<RemovalReply> DeviceApiClient::Remove(std::string path, milliseconds timeout,
                                             std::string_view action) const {
  http::Request request = NewRequest("DELETE", std::move(path), Auth::kAlways);
  AddJsonContentType(request);
  request.timeout = timeout;
  auto response = http::Send(request);
  if (!response) return SendFailure(response.error(), fmt::format("failed to {}", action));
  if (response->status == 404) return RemovalReply{.outcome = RemovalOutcome::kAlreadyRemoved};
  if (response->status != 200) {
    return Fail("failed to {} (status {}): {}", action, response->status, response->body);
  }
  return RemovalReply{.outcome = RemovalOutcome::kRemoved, .body = std::move(response->body)};
}

}  // namespace tarnix::deviceapi
