// DeviceApiClient: every Device API endpoint as one typed call.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "config/config.h"
#include "console/console.h"
#include "deviceapi/records.h"
#include "http/client.h"

namespace tarnix::deviceapi {

using std::chrono::milliseconds;

// Time-outs of the endpoints, each an overall limit for connecting, sending and reading the
// whole answer. Registration and linking have none: the service may take as long as it needs,
// and the person at the keyboard can interrupt.
inline constexpr std::optional<milliseconds> kRegistrationTimeout = std::nullopt;
inline constexpr milliseconds kLoginTimeout = std::chrono::seconds(10);
inline constexpr milliseconds kWalletRegistrationTimeout = std::chrono::seconds(30);
inline constexpr milliseconds kBlockchainRegistrationTimeout = std::chrono::seconds(60);
inline constexpr std::optional<milliseconds> kDeviceLinkTimeout = std::nullopt;
inline constexpr milliseconds kTunnelAllocationTimeout = std::chrono::seconds(30);
inline constexpr milliseconds kHealthTimeout = std::chrono::seconds(5);
// The node's tunnel configuration fetch: per attempt, and for the headers and TLS handshake.
inline constexpr milliseconds kTunnelConfigFetchTimeout = std::chrono::seconds(15);
inline constexpr milliseconds kTunnelConfigFetchPhaseTimeout = std::chrono::seconds(10);
inline constexpr milliseconds kTunnelCredentialsTimeout = std::chrono::seconds(5);
inline constexpr milliseconds kTunnelReconfigureTimeout = std::chrono::seconds(30);
inline constexpr milliseconds kHeartbeatTimeout = std::chrono::seconds(10);
inline constexpr milliseconds kReferralTimeout = std::chrono::seconds(30);
inline constexpr milliseconds kReferralSummaryTimeout = std::chrono::seconds(10);
inline constexpr milliseconds kDeregisterTimeout = std::chrono::seconds(30);
inline constexpr milliseconds kTunnelDeletionTimeout = std::chrono::seconds(30);

// The time-outs a client uses; the defaults are the real ones, tests shrink them.
struct Timeouts {
  std::optional<milliseconds> registration = kRegistrationTimeout;
  milliseconds login = kLoginTimeout;
  milliseconds wallet_registration = kWalletRegistrationTimeout;
  milliseconds blockchain_registration = kBlockchainRegistrationTimeout;
  std::optional<milliseconds> device_link = kDeviceLinkTimeout;
  milliseconds tunnel_allocation = kTunnelAllocationTimeout;
  milliseconds health = kHealthTimeout;
  milliseconds heartbeat = kHeartbeatTimeout;
  milliseconds referral = kReferralTimeout;
  milliseconds referral_summary = kReferralSummaryTimeout;
  milliseconds deregister = kDeregisterTimeout;
  milliseconds tunnel_deletion = kTunnelDeletionTimeout;
};

// Headers the service uses to tell clients apart.
inline constexpr const char* kBlockchainUserAgent = "Tarnix-CLI/1.0.0";
inline constexpr const char* kTunnelConfigUserAgent = "Tarnix-CLI/1.0";
inline constexpr const char* kClientVersion = "1.5.3";
inline constexpr const char* kClientType = "cli";

// How one tunnel configuration request is sent; its three callers want different limits.
struct TunnelConfigOptions {
  milliseconds timeout = kTunnelReconfigureTimeout;
  bool send_user_agent = false;
  // A fresh connection per request, with its own limits for the TLS handshake and the headers.
  bool fresh_connection = false;
  std::optional<milliseconds> tls_handshake_timeout;
  std::optional<milliseconds> response_header_timeout;

  // The node's regular fetch: 15 s per attempt, own user agent, a new connection each time.
  static TunnelConfigOptions NodeFetch();
  // The node's verbose credentials fetch: 5 s.
  static TunnelConfigOptions CredentialsProbe();
  // The reconfigure command: 30 s.
  static TunnelConfigOptions Reconfigure();
};

// An answer that callers branch on by status themselves.
enum class TunnelConfigOutcome { kOk, kUnauthorized, kFailed };

// The tunnel configuration endpoint's answer, whatever its status.
struct TunnelConfigReply {
  int status = 0;
  http::Headers headers;
  std::string body;

  // 200 is the configuration, 401 asks for a new access token, anything else is a failure.
  TunnelConfigOutcome outcome() const;
  // The whole body as a free-form object; "data" is taken from it only when it is an object.
  // Not JSON, or JSON other than an object, is an error (null counts as an empty object).
  Result<json::Json> Document() const;
  // The typed view: the flat fields and "data" as received.
  Result<TunnelConfigResponse> Decode() const;
};

enum class HeartbeatOutcome { kAccepted, kUnauthorized, kNotRegistered, kFailed };

// The heartbeat endpoint's answer, whatever its status. A success body is never decoded.
struct HeartbeatReply {
  int status = 0;
  std::string body;
  // From just before sending until the answer's status line and headers had arrived (the body
  // not included).
  std::chrono::microseconds response_time{0};

  // 200 accepted, 401 asks for a new access token, 404 the device is unknown to the service.
  HeartbeatOutcome outcome() const;
};

// Whether a removal found something to remove.
enum class RemovalOutcome { kRemoved, kAlreadyRemoved };

struct RemovalReply {
  RemovalOutcome outcome = RemovalOutcome::kRemoved;
  std::string body;  // the answer's text on 200
};

// What an on-chain registration yielded.
struct BlockchainRegistration {
  std::string transaction_id;
  // The service had no on-chain endpoint; transaction_id is kPlaceholderTransactionId.
  bool placeholder = false;
};

// How a referral command recovers when the service does not know the user's wallet yet: it
// registers the wallet on the spot and asks the user to run the command again.
struct WalletRecovery {
  console::Console& console;
  std::string wallet_address;
  // Keeps what the wallet registration returned (the caller stores the new access token); an
  // error here fails the recovery like a failed registration.
  std::function<Status(const WalletRegistrationResponse&)> keep;
  // Sends the wallet registration. Unset, the refusing client sends it itself; a command sets it
  // so that the registration asks the configuration for the Device API address anew, as every
  // request of its own does (which may print the environment line again).
  std::function<Result<WalletRegistrationResponse>()> register_wallet;
};

// "a/b?c" -> "a%2Fb%3Fc": a stored identifier as exactly one path segment, so its content can
// never change which endpoint is called. Letters, digits and "-._~" stay as they are; a segment
// of only dots has them escaped too.
std::string EscapePathSegment(std::string_view value);

// One Device API service as seen by one caller: its base address, the access token and the
// device identifier the caller holds. Every call sends one request on its own HTTP handle and
// returns the typed answer; nothing is retried and no state changes, so a client may be used
// from several threads at once. Error texts are the ones users see, wrapped by the callers only
// where their flows add context. Calls that several flows report with their own words return
// the transport error unwrapped; each such call says so.
class DeviceApiClient {
 public:
  // base_url carries no trailing slash: paths are appended to it as they are.
  DeviceApiClient(std::string base_url, std::string access_token, std::string device_id,
                  Timeouts timeouts = Timeouts());

  // The client for the configuration's current Device API (GetDeviceApiUrl, which may print the
  // environment line), access token and device identifier.
  static DeviceApiClient ForConfig(const config::Config& config, console::Console& console);

  const std::string& base_url() const { return base_url_; }

  // A copy of this client whose every request is cancelled when a stop is requested on `stop`;
  // such a request fails with an error of kind ErrorKind::kCancelled, wrapped like any other
  // transport failure. The node loop hands its stop token to the clients it makes, so a stop
  // never waits for a request's time-out.
  DeviceApiClient WithStop(std::stop_token stop) const;

  // POST /api/auth/register; 200 and 201 are success. Errors: "failed to send registration
  // request: %v", "registration failed with status %d: %s", "failed to parse response: %v". The
  // link token is shown as "***" wherever the answer quotes it.
  Result<DeviceRegistrationResponse> RegisterDevice(const DeviceRegistrationRequest& request) const;

  // POST /api/auth/login, with X-Device-ID and no Authorization; 200 only. Errors: "failed to
  // send login request: %v", "login failed with status %d: %s", "failed to parse login
  // response: %v". The caller stores the new tokens.
  Result<LoginResponse> Login(const LoginRequest& request) const;

  // POST /api/auth/register-wallet; 200 only. Errors: "failed to register wallet: %v", "failed to
  // parse response: %v", "wallet registration failed" ("success" false), "API error: %s" with
  // the error body's "message" for other statuses (201 included). The caller stores the new
  // access token.
  Result<WalletRegistrationResponse> RegisterWallet(const std::string& wallet_address) const;

  // POST /api/blockchain/register-user and /register-node. 200 and 201 give "transactionId".
  // Any other status is not an error while the service lacks the endpoint: two warning lines
  // are printed on the console and the placeholder identifier is returned. Errors: "failed to
  // send request to Device API: %v", "failed to parse response: %v", "blockchain registration
  // failed: %s" ("success" false, with "message").
  Result<BlockchainRegistration> RegisterUserOnBlockchain(const UserRegistrationRequest& request,
                                                          console::Console& console) const;
  Result<BlockchainRegistration> RegisterNodeOnBlockchain(const NodeRegistrationRequest& request,
                                                          console::Console& console) const;

  // POST /api/device/link; 200 and 201 are success. Errors: "failed to send request: %v",
  // "failed to parse response: %v"; 410 and 422 give the expired-token guidance naming the
  // dashboard's devices page; other statuses "device linking failed (%d): %s - %s" from the
  // error body, or "device linking failed with status %d: %s" when the body is no such object.
  // The link token is shown as "***" wherever the service's words quote it.
  Result<DeviceLinkResponse> LinkDevice(const DeviceLinkRequest& request) const;

  // POST /api/tunnel/allocate; 200 and 201 are success. Errors: "failed to send tunnel request:
  // %v", "tunnel allocation failed with status %d: %s", "failed to parse tunnel response: %v",
  // "tunnel allocation failed: %s" ("success" false, with "message").
  Result<TunnelAllocationResponse> AllocateTunnel(const TunnelAllocationRequest& request) const;

  // GET /health without headers; any status that arrives is returned. The transport error is
  // returned unwrapped.
  Result<int> CheckHealth() const;

  // GET /api/tunnel/config; every status is a reply. The transport error is returned unwrapped.
  Result<TunnelConfigReply> FetchTunnelConfig(const TunnelConfigOptions& options) const;

  // POST /api/heartbeat/submit with the encoded heartbeat record (json::Encode) as its body,
  // sent unchanged; every status is a reply. The transport error is returned unwrapped.
  Result<HeartbeatReply> SubmitHeartbeat(std::string body) const;

  // The referral commands. A 403 whose "message" contains "register your wallet" runs the
  // wallet recovery and always ends in an error ("failed to register wallet: %v" or "wallet
  // registered successfully - please retry your command"); other failed statuses give "API
  // error: %s" ("failed to apply referral code: %s" for apply) with the body's "message".
  // Transport errors: "failed to generate code: %v", "failed to fetch stats: %v", "failed to
  // apply code: %v"; an undecodable success body "failed to parse response: %v"; "success"
  // false "failed to generate referral code", "failed to fetch referral stats", "failed to apply
  // referral code: %s".
  Result<ReferralCodeResponse> GenerateReferralCode(const ReferralCodeRequest& request,
                                                    WalletRecovery& recovery) const;
  Result<ReferralStatsResponse> FetchReferralStats(const std::string& wallet_address,
                                                   WalletRecovery& recovery) const;
  Result<ApplyReferralResponse> ApplyReferralCode(const ApplyReferralRequest& request,
                                                  WalletRecovery& recovery) const;

  // The silent referral operations, which print nothing and never register the wallet.
  // Transport and decoding errors are returned unwrapped. Generate: other statuses give the
  // body's "message" as the error, "success" false "failed to generate code". Apply: other
  // statuses and "success" false give the "message" as the error. Stats summary (10 s): any
  // status but 200 gives "API error", "success" false "failed to fetch stats".
  Result<ReferralCodeResponse> GenerateReferralCodeSilent(const ReferralCodeRequest& request) const;
  Result<ApplyReferralResponse> ApplyReferralCodeSilent(const ApplyReferralRequest& request) const;
  Result<ReferralStatsResponse> FetchReferralStatsSummary(const std::string& wallet_address) const;

  // DELETE /api/v1/devices/{deviceId}/deregister and DELETE /api/tunnel/{tunnelId}; 404 means
  // already removed. Errors: "failed to deregister device: %v", "failed to deregister device
  // (status %d): %s"; "failed to delete tunnel: %v", "failed to delete tunnel (status %d): %s".
  Result<RemovalReply> DeregisterDevice(const std::string& device_id) const;
  Result<RemovalReply> DeleteTunnel(const std::string& tunnel_id) const;

 private:
  enum class Auth { kNone, kAlways, kIfSet };

  http::Request NewRequest(std::string method, std::string path, Auth auth) const;
  // A request carrying a JSON body, with its Content-Type and time-out.
  http::Request NewJsonRequest(std::string method, std::string path, Auth auth, std::string body,
                               std::optional<milliseconds> timeout) const;
  Error ReferralFailure(const http::Response& response, WalletRecovery& recovery,
                        std::string_view other_prefix) const;
  Result<BlockchainRegistration> RegisterOnBlockchain(std::string path, std::string body,
                                                      console::Console& console) const;
  Result<RemovalReply> Remove(std::string path, milliseconds timeout,
                              std::string_view action) const;
  Result<http::Response> FetchStats(const std::string& wallet_address, milliseconds timeout) const;

  std::string base_url_;
  std::string access_token_;
  std::string device_id_;
  Timeouts timeouts_;
  std::stop_token stop_;
};

}  // namespace tarnix::deviceapi
