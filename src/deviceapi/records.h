// The Device API's request and response records with their JSON keys, and their encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "config/paths.h"

namespace tarnix::deviceapi {

// Values the service expects verbatim.
inline constexpr const char* kTunnelDescription = "Tarnix CLI Device Tunnel";
// One coin in the chain's smallest unit: the stake of every node tier.
inline constexpr const char* kNodeStakeAmount = "1000000000000000000";
// What an on-chain registration yields while the service has no on-chain endpoint yet.
inline constexpr const char* kPlaceholderTransactionId = "dev-placeholder-tx-hash";

// ---------------------------------------------------------------------------------------------
// Requests. Members are written in the order declared; the service reads the keys named beside
// them.

struct DeviceRegistrationRequest {
  std::string device_id;   // "deviceId"
  std::string name;        // "name"
  std::string country;     // "country"
  std::string location;    // "location": "<city>, <region>"
  std::string link_token;  // "linkToken", left out when empty
};

struct LoginRequest {
  std::string device_id;  // "deviceId"
  std::string name;       // "name": the host name as reported, or "Tarnix-Node"
};

struct WalletRegistrationRequest {
  std::string wallet_address;  // "walletAddress"
};

struct UserRegistrationRequest {
  std::string device_id;     // "deviceId"
  std::string user_address;  // "userAddress"
  std::string profile_hash;  // "profileHash"
  int64_t user_type = 0;     // "userType"
  std::string network;       // "network": the network's display name
};

struct NodeRegistrationRequest {
  std::string device_id;                        // "deviceId"
  std::string node_address;                     // "nodeAddress"
  std::string metadata_hash;                    // "metadataHash"
  int64_t tier = 0;                             // "tier"
  int64_t provider_type = 0;                    // "providerType"
  std::string stake_amount = kNodeStakeAmount;  // "stakeAmount"
  std::string network;                          // "network": the network's display name
};

struct DeviceLinkRequest {
  std::string device_id;  // "deviceId"
  std::string token;      // "token": the one-time link token
};

struct TunnelAllocationRequest {
  std::string device_id;                                        // "deviceId"
  int64_t port = config::kNodePort;                             // "port"
  std::vector<std::string> protocols = {"websocket", "https"};  // "protocols"
  std::string description = kTunnelDescription;                 // "description"
};

struct ReferralCodeRequest {
  std::string user_address;  // "userAddress"
};

struct ApplyReferralRequest {
  std::string code;             // "code"
  std::string referee_address;  // "refereeAddress"
};

// The JSON object of a request, members in record order.
json::OrderedJson ToJson(const DeviceRegistrationRequest& request);
json::OrderedJson ToJson(const LoginRequest& request);
json::OrderedJson ToJson(const WalletRegistrationRequest& request);
json::OrderedJson ToJson(const UserRegistrationRequest& request);
json::OrderedJson ToJson(const NodeRegistrationRequest& request);
json::OrderedJson ToJson(const DeviceLinkRequest& request);
json::OrderedJson ToJson(const TunnelAllocationRequest& request);
json::OrderedJson ToJson(const ReferralCodeRequest& request);
json::OrderedJson ToJson(const ApplyReferralRequest& request);

// The request body as sent: compact, "<", ">" and "&" escaped, no final line break.
template <typename Request>
std::string EncodeBody(const Request& request) {
  return json::Encode(ToJson(request));
}

// ---------------------------------------------------------------------------------------------
// Responses. Keys not named here are ignored; a missing key or a null leaves the member empty
// (or absent where the member is optional). A key of the wrong type fails the decoding.

struct RegisteredDevice {
  std::string device_id;  // "deviceId"
  std::string name;       // "name"
};

struct RegistrationTokens {
  std::string access_token;   // "accessToken"
  std::string refresh_token;  // "refreshToken"
  std::string expires_in;     // "expiresIn"
};

struct RegisteredTunnel {
  std::string tunnel_id;               // "tunnelId"
  std::string subdomain;               // "subdomain"
  std::string public_url;              // "publicUrl"
  int64_t target_port = 0;             // "targetPort"
  std::vector<std::string> protocols;  // "protocols"
  std::string status;                  // "status"
};

struct DeviceRegistrationResponse {
  std::string message;                     // "message"
  RegisteredDevice device;                 // "device"
  RegistrationTokens tokens;               // "tokens"
  std::optional<RegisteredTunnel> tunnel;  // "tunnel"

  // The service created a tunnel together with the device: "tunnel"."status" is non-empty.
  bool TunnelCreated() const { return tunnel && !tunnel->status.empty(); }
};

struct LoginTokens {
  std::string access_token;   // "accessToken"
  std::string refresh_token;  // "refreshToken"
};

struct LoginResponse {
  LoginTokens tokens;  // "tokens"
};

struct WalletRegistrationResponse {
  bool success = false;        // "success"
  std::string access_token;    // "accessToken"
  std::string wallet_address;  // "walletAddress"
  std::string message;         // "message"
};

struct BlockchainRegistrationResponse {
  bool success = false;        // "success"
  std::string transaction_id;  // "transactionId"
  std::string block_hash;      // "blockHash"
  std::string message;         // "message"
};

struct DeviceDetails {
  std::string device_id;            // "deviceId"
  std::string name;                 // "name"
  std::string wallet_address;       // "walletAddress"
  std::string linked_at;            // "linkedAt"
  bool is_reward_eligible = false;  // "isRewardEligible"
  bool is_free_node = false;        // "isFreeNode"
};

struct DeviceLinkResponse {
  DeviceDetails device;  // "device"
};

// The error body of the device link and wallet registration endpoints.
struct ApiErrorBody {
  std::string error;    // "error"
  std::string message;  // "message"
};

struct AllocatedTunnel {
  std::string tunnel_id;    // "tunnelId"
  std::string subdomain;    // "subdomain"
  std::string public_url;   // "publicUrl"
  int64_t target_port = 0;  // "targetPort"
  std::string status;       // "status"
};

struct TunnelAllocationResponse {
  bool success = false;  // "success"
  AllocatedTunnel data;  // "data"
  std::string message;   // "message"

  // Read beside the record: whether "data" arrived as an object, and its "fullDomain" when that
  // is a string. A full domain replaces the subdomain form of the public address; without a
  // "data" object the stored address is left as it was.
  bool data_is_object = false;
  std::string full_domain;
};

struct IngressRule {
  std::string hostname;  // "hostname"
  std::string service;   // "service"
};

// The flat fields of the tunnel configuration's "data".
struct TunnelConfigData {
  std::string tunnel_id;                   // "tunnelId"
  std::string tunnel_name;                 // "tunnelName"
  std::string tunnel_secret;               // "tunnelSecret"
  std::string subdomain;                   // "subdomain"
  std::string full_domain;                 // "fullDomain"
  int64_t target_port = 0;                 // "targetPort"
  std::string account_tag;                 // "accountTag"
  std::vector<IngressRule> ingress_rules;  // "ingressRules"
};

struct TunnelConfigResponse {
  bool success = false;   // "success"
  TunnelConfigData data;  // "data"
  // "data" exactly as received ("cloudflaredConfig", "AccountTag" and the rest); null when absent.
  json::Json data_json;
};

struct ReferralCodeResponse {
  bool success = false;               // "success"
  std::string code;                   // "code"
  std::string message;                // "message"
  bool synced_to_blockchain = false;  // "syncedToBlockchain"
};

struct ReferralEntry {
  std::string referee_address;               // "refereeAddress"
  std::string status;                        // "status"
  std::optional<std::string> reward_amount;  // "rewardAmount", string or null
  std::optional<int64_t> tier;               // "tier", integer or null
  std::string referred_at;                   // "referredAt", RFC 3339
  bool synced_to_blockchain = false;         // "syncedToBlockchain"
};

struct ReferralStats {
  std::optional<std::string> code;       // "code", string or null
  int64_t total_referrals = 0;           // "totalReferrals"
  int64_t pending_referrals = 0;         // "pendingReferrals"
  int64_t verified_referrals = 0;        // "verifiedReferrals"
  int64_t rewarded_referrals = 0;        // "rewardedReferrals"
  std::string total_rewards;             // "totalRewards": 10^-18 units as decimal text
  std::vector<ReferralEntry> referrals;  // "referrals"
};

struct ReferralStatsResponse {
  bool success = false;  // "success"
  std::string message;   // "message"
  ReferralStats data;    // "data"
};

struct ReferralVerification {
  std::string transaction_hash;  // "transactionHash"
  int64_t block_number = 0;      // "blockNumber"
  int64_t tier = 0;              // "tier"
  std::string reward_amount;     // "rewardAmount"
};

struct ApplyReferralResponse {
  bool success = false;                              // "success"
  bool synced_to_blockchain = false;                 // "syncedToBlockchain"
  std::optional<ReferralVerification> verification;  // "verification", object or null
  std::string message;                               // "message"
};

struct ReferralErrorBody {
  bool success = false;  // "success"
  std::string error;     // "error"
  std::string message;   // "message"
};

// Decodes a response body into its record with json::Decode (common/json_reader.h), so the
// rules are the reader's: a body of JSON null gives the empty record; text that is not JSON, a
// value that is not an object, or a key of the wrong type is an error naming the key
// ("\"data\".\"targetPort\": expected an integer, got string"). Instantiated for every response
// record above.
template <typename Record>
Result<Record> Decode(std::string_view body);

// Like Decode, but reads only the first JSON value and ignores whatever follows it, the way the
// service's login answer has always been read.
Result<LoginResponse> DecodeLoginStream(std::string_view body);

// The "message" of an error body, or "" when the body is not a JSON object or has no string
// "message": callers then report an empty message rather than a second failure.
std::string ErrorMessageOf(std::string_view body);

}  // namespace tarnix::deviceapi
