// Encoding of the Device API requests and tolerant, type-checked decoding of its responses.
#include "deviceapi/records.h"

#include <fmt/format.h>

#include <limits>
#include <sstream>

namespace tarnix::deviceapi {

// ---------------------------------------------------------------------------------------------
// Requests

json::OrderedJson ToJson(const DeviceRegistrationRequest& request) {
  json::OrderedJson object = {{"deviceId", request.device_id},
                              {"name", request.name},
                              {"country", request.country},
                              {"location", request.location}};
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
  return {{"deviceId", request.device_id},
          {"userAddress", request.user_address},
          {"profileHash", request.profile_hash},
          {"userType", request.user_type},
          {"network", request.network}};
}

json::OrderedJson ToJson(const NodeRegistrationRequest& request) {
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
  for (const std::string& protocol : request.protocols) protocols.push_back(protocol);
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

namespace {

// Reads the members of one JSON object into a record. The first type mismatch is kept and the
// rest of the reads become no-ops, so a record's reader can be written as a flat list of reads.
class Reader {
 public:
  Reader(const json::Json& object, std::string path, std::string& error)
      : object_(object), path_(std::move(path)), error_(error) {}

  void String(const char* key, std::string& out) {
    const json::Json* value = Find(key);
    if (value == nullptr) return;
    if (!value->is_string()) return Mismatch(key, "a string", *value);
    out = value->get<std::string>();
  }

  void NullableString(const char* key, std::optional<std::string>& out) {
    const json::Json* value = Find(key);
    if (value == nullptr) return;
    if (!value->is_string()) return Mismatch(key, "a string or null", *value);
    out = value->get<std::string>();
  }

  void Integer(const char* key, int64_t& out) { ReadInteger(key, "an integer", out); }

  void NullableInteger(const char* key, std::optional<int64_t>& out) {
    if (Find(key) == nullptr) return;
    int64_t number = 0;
    ReadInteger(key, "an integer or null", number);
    if (error_.empty()) out = number;
  }

  void Bool(const char* key, bool& out) {
    const json::Json* value = Find(key);
    if (value == nullptr) return;
    if (!value->is_boolean()) return Mismatch(key, "a boolean", *value);
    out = value->get<bool>();
  }

  void StringList(const char* key, std::vector<std::string>& out) {
    const json::Json* value = Find(key);
    if (value == nullptr) return;
    if (!value->is_array()) return Mismatch(key, "an array", *value);
    out.clear();
    for (size_t i = 0; i < value->size(); ++i) {
      const json::Json& element = (*value)[i];
      if (!element.is_string()) {
        return Mismatch(fmt::format("{}[{}]", key, i), "a string", element);
      }
      out.push_back(element.get<std::string>());
    }
  }

  template <typename Record>
  void Object(const char* key, Record& out) {
    const json::Json* value = Find(key);
    if (value == nullptr) return;
    if (!value->is_object()) return Mismatch(key, "an object", *value);
    Reader nested(*value, Path(key), error_);
    Read(nested, out);
  }

  template <typename Record>
  void NullableObject(const char* key, std::optional<Record>& out) {
    const json::Json* value = Find(key);
    if (value == nullptr) return;
    if (!value->is_object()) return Mismatch(key, "an object or null", *value);
    Record record;
    Reader nested(*value, Path(key), error_);
    Read(nested, record);
    if (error_.empty()) out = std::move(record);
  }

  template <typename Record>
  void ObjectList(const char* key, std::vector<Record>& out) {
    const json::Json* value = Find(key);
    if (value == nullptr) return;
    if (!value->is_array()) return Mismatch(key, "an array", *value);
    out.clear();
    for (size_t i = 0; i < value->size() && error_.empty(); ++i) {
      const json::Json& element = (*value)[i];
      const std::string element_key = fmt::format("{}[{}]", key, i);
      Record record;
      if (!element.is_null()) {
        if (!element.is_object()) return Mismatch(element_key, "an object", element);
        Reader nested(element, Path(element_key), error_);
        Read(nested, record);
      }
      out.push_back(std::move(record));
    }
  }

  // The member itself, for values kept free-form; nullptr when missing.
  const json::Json* Raw(const char* key) const {
    auto found = object_.find(key);
    return found == object_.end() ? nullptr : &*found;
  }

 private:
  // The member, or nullptr when it is missing, null, or an earlier read already failed.
  const json::Json* Find(const char* key) const {
    if (!error_.empty()) return nullptr;
    const json::Json* value = Raw(key);
    return value == nullptr || value->is_null() ? nullptr : value;
  }

  // Whole numbers only: a fraction is as wrong for a port or a count as text is.
  void ReadInteger(const char* key, std::string_view want, int64_t& out) {
    const json::Json* value = Find(key);
    if (value == nullptr) return;
    if (value->is_number_unsigned()) {
      if (value->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
        return Fault(key, "integer out of range");
      }
      out = int64_t(value->get<uint64_t>());
      return;
    }
    if (!value->is_number_integer()) return Mismatch(key, want, *value);
    out = value->get<int64_t>();
  }

  std::string Path(std::string_view key) const {
    return path_.empty() ? fmt::format("\"{}\"", key) : fmt::format("{}.\"{}\"", path_, key);
  }

  void Mismatch(std::string_view key, std::string_view want, const json::Json& got) {
    Fault(key, fmt::format("expected {}, got {}", want, got.type_name()));
  }

  void Fault(std::string_view key, std::string_view what) {
    if (error_.empty()) error_ = fmt::format("{}: {}", Path(key), what);
  }

  const json::Json& object_;
  std::string path_;
  std::string& error_;
};

void Read(Reader& r, RegisteredDevice& out) {
  r.String("deviceId", out.device_id);
  r.String("name", out.name);
}

void Read(Reader& r, RegistrationTokens& out) {
  r.String("accessToken", out.access_token);
  r.String("refreshToken", out.refresh_token);
  r.String("expiresIn", out.expires_in);
}

void Read(Reader& r, RegisteredTunnel& out) {
  r.String("tunnelId", out.tunnel_id);
  r.String("subdomain", out.subdomain);
  r.String("publicUrl", out.public_url);
  r.Integer("targetPort", out.target_port);
  r.StringList("protocols", out.protocols);
  r.String("status", out.status);
}

void Read(Reader& r, DeviceRegistrationResponse& out) {
  r.String("message", out.message);
  r.Object("device", out.device);
  r.Object("tokens", out.tokens);
  r.NullableObject("tunnel", out.tunnel);
}

void Read(Reader& r, LoginTokens& out) {
  r.String("accessToken", out.access_token);
  r.String("refreshToken", out.refresh_token);
}

void Read(Reader& r, LoginResponse& out) { r.Object("tokens", out.tokens); }

void Read(Reader& r, WalletRegistrationResponse& out) {
  r.Bool("success", out.success);
  r.String("accessToken", out.access_token);
  r.String("walletAddress", out.wallet_address);
  r.String("message", out.message);
}

void Read(Reader& r, BlockchainRegistrationResponse& out) {
  r.Bool("success", out.success);
  r.String("transactionId", out.transaction_id);
  r.String("blockHash", out.block_hash);
  r.String("message", out.message);
}

void Read(Reader& r, DeviceDetails& out) {
  r.String("deviceId", out.device_id);
  r.String("name", out.name);
  r.String("walletAddress", out.wallet_address);
  r.String("linkedAt", out.linked_at);
  r.Bool("isRewardEligible", out.is_reward_eligible);
  r.Bool("isFreeNode", out.is_free_node);
}

void Read(Reader& r, DeviceLinkResponse& out) { r.Object("device", out.device); }

void Read(Reader& r, ApiErrorBody& out) {
  r.String("error", out.error);
  r.String("message", out.message);
}

void Read(Reader& r, AllocatedTunnel& out) {
  r.String("tunnelId", out.tunnel_id);
  r.String("subdomain", out.subdomain);
  r.String("publicUrl", out.public_url);
  r.Integer("targetPort", out.target_port);
  r.String("status", out.status);
}

void Read(Reader& r, TunnelAllocationResponse& out) {
  r.Bool("success", out.success);
  r.Object("data", out.data);
  r.String("message", out.message);
  // "fullDomain" is read free-form: a value of another type means "no full domain", not a
  // broken answer.
  if (const json::Json* data = r.Raw("data"); data != nullptr && data->is_object()) {
    out.data_is_object = true;
    auto full_domain = data->find("fullDomain");
    if (full_domain != data->end() && full_domain->is_string()) {
      out.full_domain = full_domain->get<std::string>();
    }
  }
}

void Read(Reader& r, IngressRule& out) {
  r.String("hostname", out.hostname);
  r.String("service", out.service);
}

void Read(Reader& r, TunnelConfigData& out) {
  r.String("tunnelId", out.tunnel_id);
  r.String("tunnelName", out.tunnel_name);
  r.String("tunnelSecret", out.tunnel_secret);
  r.String("subdomain", out.subdomain);
  r.String("fullDomain", out.full_domain);
  r.Integer("targetPort", out.target_port);
  r.String("accountTag", out.account_tag);
  r.ObjectList("ingressRules", out.ingress_rules);
}

void Read(Reader& r, TunnelConfigResponse& out) {
  r.Bool("success", out.success);
  r.Object("data", out.data);
  if (const json::Json* data = r.Raw("data"); data != nullptr) out.data_json = *data;
}

void Read(Reader& r, ReferralCodeResponse& out) {
  r.Bool("success", out.success);
  r.String("code", out.code);
  r.String("message", out.message);
  r.Bool("syncedToBlockchain", out.synced_to_blockchain);
}

void Read(Reader& r, ReferralEntry& out) {
  r.String("refereeAddress", out.referee_address);
  r.String("status", out.status);
  r.NullableString("rewardAmount", out.reward_amount);
  r.NullableInteger("tier", out.tier);
  r.String("referredAt", out.referred_at);
  r.Bool("syncedToBlockchain", out.synced_to_blockchain);
}

void Read(Reader& r, ReferralStats& out) {
  r.NullableString("code", out.code);
  r.Integer("totalReferrals", out.total_referrals);
  r.Integer("pendingReferrals", out.pending_referrals);
  r.Integer("verifiedReferrals", out.verified_referrals);
  r.Integer("rewardedReferrals", out.rewarded_referrals);
  r.String("totalRewards", out.total_rewards);
  r.ObjectList("referrals", out.referrals);
}

void Read(Reader& r, ReferralStatsResponse& out) {
  r.Bool("success", out.success);
  r.String("message", out.message);
  r.Object("data", out.data);
}

void Read(Reader& r, ReferralVerification& out) {
  r.String("transactionHash", out.transaction_hash);
  r.Integer("blockNumber", out.block_number);
  r.Integer("tier", out.tier);
  r.String("rewardAmount", out.reward_amount);
}

void Read(Reader& r, ApplyReferralResponse& out) {
  r.Bool("success", out.success);
  r.Bool("syncedToBlockchain", out.synced_to_blockchain);
  r.NullableObject("verification", out.verification);
  r.String("message", out.message);
}

void Read(Reader& r, ReferralErrorBody& out) {
  r.Bool("success", out.success);
  r.String("error", out.error);
  r.String("message", out.message);
}

template <typename Record>
Result<Record> FromDocument(const json::Json& document) {
  Record record;
  if (document.is_null()) return record;
  if (!document.is_object()) {
    return Fail("expected a JSON object, got {}", document.type_name());
  }
  std::string error;
  Reader reader(document, "", error);
  Read(reader, record);
  if (!error.empty()) return Fail(std::move(error));
  return record;
}

}  // namespace

template <typename Record>
Result<Record> Decode(std::string_view body) {
  auto document = json::Parse(body);
  if (!document) return std::unexpected(document.error());
  return FromDocument<Record>(*document);
}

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
    stream >> document;
  } catch (const std::exception& exception) {
    return Fail(json::ExceptionText(exception));
  }
  return FromDocument<LoginResponse>(document);
}

std::string ErrorMessageOf(std::string_view body) {
  auto document = json::Parse(body);
  if (!document || !document->is_object()) return "";
  auto message = document->find("message");
  if (message == document->end() || !message->is_string()) return "";
  return message->get<std::string>();
}

}  // namespace tarnix::deviceapi
