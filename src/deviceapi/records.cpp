// Encoding of the Device API requests, and the member lists by which json::Reader decodes its
// responses.
#include "deviceapi/records.h"

#include <sstream>

#include "common/json_reader.h"

namespace tarnix::deviceapi {

// ---------------------------------------------------------------------------------------------
// Requests

json::OrderedJson ToJson(const DeviceRegistrationRequest& request) {
  json::OrderedJson object = {{"deviceId", request.device_id},
                              {"name", request.name},
                              {"country", request.country},
                              {"location", request.location}};
  // An empty link token drops the key from the body instead of sending "linkToken":"" (a token of
  // spaces is still sent); the key goes last because it is inserted after the four fixed members.
  if (!request.link_token.empty()) object["linkToken"] = request.link_token;
  return object;
}

json::OrderedJson ToJson(const LoginRequest& request) {
  return {{"deviceId", request.device_id}, {"name", request.name}};
}

json::OrderedJson ToJson(const WalletRegistrationRequest& request) {
  return {{"walletAddress", request.wallet_address}};
}

json::OrderedJson ToJson(const UserRegistrationRequest& request) {
  // "userType" goes out as a JSON number, so user_type 1 gives "userType":1, while the network's
  // display name is a quoted string.
  return {{"deviceId", request.device_id},
          {"userAddress", request.user_address},
          {"profileHash", request.profile_hash},
          {"userType", request.user_type},
          {"network", request.network}};
}

json::OrderedJson ToJson(const NodeRegistrationRequest& request) {
  // stake_amount is a string member, so the 19-digit default is sent quoted and verbatim, between
  // "providerType" and "network" as inserted here.
  return {{"deviceId", request.device_id},
          {"nodeAddress", request.node_address},
          {"metadataHash", request.metadata_hash},
          {"tier", request.tier},
          {"providerType", request.provider_type},
          {"stakeAmount", request.stake_amount},
          {"network", request.network}};
}

json::OrderedJson ToJson(const DeviceLinkRequest& request) {
  return {{"deviceId", request.device_id}, {"token", request.token}};
}

json::OrderedJson ToJson(const TunnelAllocationRequest& request) {
  // An explicit array, so an empty list still goes out as [] and never as null.
  json::OrderedJson protocols = json::OrderedJson::array();
  // Protocols are copied in vector order; duplicates are kept as given.
  for (const std::string& protocol : request.protocols) protocols.push_back(protocol);
  // port is an int64_t and goes out as a JSON number; with the record's defaults it is
  // config::kNodePort and the two default protocols.
  return {{"deviceId", request.device_id},
          {"port", request.port},
          {"protocols", std::move(protocols)},
          {"description", request.description}};
}

json::OrderedJson ToJson(const ReferralCodeRequest& request) {
  return {{"userAddress", request.user_address}};
}

json::OrderedJson ToJson(const ApplyReferralRequest& request) {
  return {{"code", request.code}, {"refereeAddress", request.referee_address}};
}

// ---------------------------------------------------------------------------------------------
// Responses

// The member readers that json::Reader finds by argument-dependent lookup: they live in this
// namespace, not in an unnamed one, for that lookup to see them.
void ReadMembers(json::Reader& r, RegisteredDevice& out) {
  // Each reader names only the keys it wants; other keys of the object, such as an "owner" inside
  // "device", are skipped without error.
  r.String("deviceId", out.device_id);
  r.String("name", out.name);
}

void ReadMembers(json::Reader& r, RegistrationTokens& out) {
  r.String("accessToken", out.access_token);
  r.String("refreshToken", out.refresh_token);
  // "expiresIn" is read as a string, so it keeps the service's text as sent.
  r.String("expiresIn", out.expires_in);
}

void ReadMembers(json::Reader& r, RegisteredTunnel& out) {
  r.String("tunnelId", out.tunnel_id);
  r.String("subdomain", out.subdomain);
  r.String("publicUrl", out.public_url);
  // Read into an int64_t: a fractional value or one beyond int64_t fails the decode rather than
  // being cut down.
  r.Integer("targetPort", out.target_port);
  // Every element must be a string; a bad element is reported with its index, as "protocols[0]".
  r.StringList("protocols", out.protocols);
  r.String("status", out.status);
}

void ReadMembers(json::Reader& r, DeviceRegistrationResponse& out) {
  r.String("message", out.message);
  // Nested records are filled by their own ReadMembers overloads; a "device" or "tokens" that is
  // not an object fails the whole response.
  r.Object("device", out.device);
  r.Object("tokens", out.tokens);
  // A missing or null "tunnel" leaves the optional empty; any object fills it, even one with only
  // "tunnelId", so TunnelCreated also checks the status.
  r.NullableObject("tunnel", out.tunnel);
}

void ReadMembers(json::Reader& r, LoginTokens& out) {
  r.String("accessToken", out.access_token);
  r.String("refreshToken", out.refresh_token);
}

// Only "tokens" is read; every other key of the login answer is ignored.
void ReadMembers(json::Reader& r, LoginResponse& out) { r.Object("tokens", out.tokens); }

void ReadMembers(json::Reader& r, WalletRegistrationResponse& out) {
  r.Bool("success", out.success);
  r.String("accessToken", out.access_token);
  r.String("walletAddress", out.wallet_address);
  r.String("message", out.message);
}

void ReadMembers(json::Reader& r, BlockchainRegistrationResponse& out) {
  r.Bool("success", out.success);
  r.String("transactionId", out.transaction_id);
  r.String("blockHash", out.block_hash);
  r.String("message", out.message);
}

void ReadMembers(json::Reader& r, DeviceDetails& out) {
  r.String("deviceId", out.device_id);
  r.String("name", out.name);
  r.String("walletAddress", out.wallet_address);
  r.String("linkedAt", out.linked_at);
  r.Bool("isRewardEligible", out.is_reward_eligible);
  r.Bool("isFreeNode", out.is_free_node);
}

void ReadMembers(json::Reader& r, DeviceLinkResponse& out) { r.Object("device", out.device); }

void ReadMembers(json::Reader& r, ApiErrorBody& out) {
  r.String("error", out.error);
  r.String("message", out.message);
}

void ReadMembers(json::Reader& r, AllocatedTunnel& out) {
  r.String("tunnelId", out.tunnel_id);
  r.String("subdomain", out.subdomain);
  r.String("publicUrl", out.public_url);
  r.Integer("targetPort", out.target_port);
  r.String("status", out.status);
}

void ReadMembers(json::Reader& r, TunnelAllocationResponse& out) {
  r.Bool("success", out.success);
  // First pass over "data" fills the typed AllocatedTunnel; a non-object such as [] fails the
  // decode here.
  r.Object("data", out.data);
  r.String("message", out.message);
  // "fullDomain" is taken only as a string: a value of another type means "no full domain", not
  // a broken answer.
  r.Object("data", out, [](json::Reader& data, TunnelAllocationResponse& response) {
    // Set only from inside this callback, which runs when "data" is an object; with "data" null or
    // absent the flag keeps its false default.
    response.data_is_object = true;
    // A non-string value such as 7 leaves full_domain empty instead of failing the response.
    data.LenientString("fullDomain", response.full_domain);
  });
}

void ReadMembers(json::Reader& r, IngressRule& out) {
  r.String("hostname", out.hostname);
  r.String("service", out.service);
}

void ReadMembers(json::Reader& r, TunnelConfigData& out) {
  r.String("tunnelId", out.tunnel_id);
  r.String("tunnelName", out.tunnel_name);
  r.String("tunnelSecret", out.tunnel_secret);
  r.String("subdomain", out.subdomain);
  r.String("fullDomain", out.full_domain);
  r.Integer("targetPort", out.target_port);
  r.String("accountTag", out.account_tag);
  // Each element goes through ReadMembers for IngressRule; an element without "hostname" gives an
  // empty hostname, not an error.
  r.ObjectList("ingressRules", out.ingress_rules);
}

void ReadMembers(json::Reader& r, TunnelConfigResponse& out) {
  r.Bool("success", out.success);
  r.Object("data", out.data);
  // Raw yields the "data" value as parsed, or nullptr when the key is absent; the copy keeps keys
  // TunnelConfigData does not name, and data_json stays null without "data".
  if (const json::Json* data = r.Raw("data"); data != nullptr) out.data_json = *data;
}

void ReadMembers(json::Reader& r, ReferralCodeResponse& out) {
  r.Bool("success", out.success);
  r.String("code", out.code);
  r.String("message", out.message);
  r.Bool("syncedToBlockchain", out.synced_to_blockchain);
}

void ReadMembers(json::Reader& r, ReferralEntry& out) {
  r.String("refereeAddress", out.referee_address);
  r.String("status", out.status);
  // Null or absent gives nullopt while "0" stays an engaged string, so "no amount" and "zero"
  // remain apart.
  r.NullableString("rewardAmount", out.reward_amount);
  // A string tier fails with "expected an integer or null".
  r.NullableInteger("tier", out.tier);
  r.String("referredAt", out.referred_at);
  r.Bool("syncedToBlockchain", out.synced_to_blockchain);
}

void ReadMembers(json::Reader& r, ReferralStats& out) {
  // Null or absent gives nullopt; "" gives an engaged empty string.
  r.NullableString("code", out.code);
  r.Integer("totalReferrals", out.total_referrals);
  r.Integer("pendingReferrals", out.pending_referrals);
  r.Integer("verifiedReferrals", out.verified_referrals);
  r.Integer("rewardedReferrals", out.rewarded_referrals);
  // Kept as the service's decimal text; nothing here turns it into a number.
  r.String("totalRewards", out.total_rewards);
  r.ObjectList("referrals", out.referrals);
}

void ReadMembers(json::Reader& r, ReferralStatsResponse& out) {
  r.Bool("success", out.success);
  r.String("message", out.message);
  r.Object("data", out.data);
}

void ReadMembers(json::Reader& r, ReferralVerification& out) {
  r.String("transactionHash", out.transaction_hash);
  r.Integer("blockNumber", out.block_number);
  r.Integer("tier", out.tier);
  r.String("rewardAmount", out.reward_amount);
}

void ReadMembers(json::Reader& r, ApplyReferralResponse& out) {
  r.Bool("success", out.success);
  r.Bool("syncedToBlockchain", out.synced_to_blockchain);
  // As with "tunnel": absent and null both give nullopt, any object fills it.
  r.NullableObject("verification", out.verification);
  r.String("message", out.message);
}

void ReadMembers(json::Reader& r, ReferralErrorBody& out) {
  r.Bool("success", out.success);
  r.String("error", out.error);
  r.String("message", out.message);
}

template <typename Record>
Result<Record> Decode(std::string_view body) {
  // The definition lives only in this file; callers elsewhere see the declaration and link against
  // the instantiations listed below.
  return json::Decode<Record>(body);
}

// One explicit instantiation per response record; a Decode<Record> for a record missing from this
// list compiles elsewhere but fails to link.
template Result<DeviceRegistrationResponse> Decode(std::string_view);
template Result<LoginResponse> Decode(std::string_view);
template Result<WalletRegistrationResponse> Decode(std::string_view);
template Result<BlockchainRegistrationResponse> Decode(std::string_view);
template Result<DeviceLinkResponse> Decode(std::string_view);
template Result<ApiErrorBody> Decode(std::string_view);
template Result<TunnelAllocationResponse> Decode(std::string_view);
template Result<TunnelConfigResponse> Decode(std::string_view);
template Result<ReferralCodeResponse> Decode(std::string_view);
template Result<ReferralStatsResponse> Decode(std::string_view);
template Result<ApplyReferralResponse> Decode(std::string_view);
template Result<ReferralErrorBody> Decode(std::string_view);

Result<LoginResponse> DecodeLoginStream(std::string_view body) {
  // Reading from a stream stops after the first complete value, so trailing bytes are not an
  // error here, unlike json::Parse.
  std::istringstream stream{std::string(body)};
  json::Json document;
  try {
    // Reads one value and leaves the rest of the stream unread; a malformed value throws, and the
    // catch turns that into an error Result.
    stream >> document;
  } catch (const std::exception& exception) {
    return Fail(json::ExceptionText(exception));
  }
  // The parsed value then meets the same member rules as Decode, so "[]" fails as not an object
  // and a numeric "accessToken" fails as a wrong type.
  return json::ReadDocument<LoginResponse>(document);
}

std::string ErrorMessageOf(std::string_view body) {
  // A one-key reader decodes straight into a string, so no error record has to be filled.
  auto message = json::Decode<std::string>(
      body, [](json::Reader& r, std::string& out) { r.LenientString("message", out); });
  // Every failure, such as text that is not JSON or a top-level array, collapses to "".
  return message.value_or("");
}

}  // namespace tarnix::deviceapi
