// Device API records: request bytes as the service expects them, and response decoding that
// ignores unknown keys, tolerates missing ones and nulls, and rejects wrong types.
#include "deviceapi/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace tarnix::deviceapi {
namespace {

using ::testing::HasSubstr;

// Each row encodes a request and compares exact bytes, so key order, left-out keys, number versus
// string and escaping all matter.
TEST(RecordsTest, RequestBodies) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"registration with link token",
       EncodeBody(DeviceRegistrationRequest{.device_id = "dev-1",
                                            .name = "box",
                                            .country = "Kenya",
                                            .location = "Nairobi, Nairobi County",
                                            .link_token = "lt-9"}),
       R"({"deviceId":"dev-1","name":"box","country":"Kenya","location":"Nairobi, Nairobi County","linkToken":"lt-9"})"},
      {"registration without link token",
       EncodeBody(DeviceRegistrationRequest{
           .device_id = "dev-1", .name = "box", .country = "", .location = ", "}),
       R"({"deviceId":"dev-1","name":"box","country":"","location":", "})"},
      {"login", EncodeBody(LoginRequest{.device_id = "dev-1", .name = "Tarnix-Node"}),
       R"({"deviceId":"dev-1","name":"Tarnix-Node"})"},
      {"wallet", EncodeBody(WalletRegistrationRequest{.wallet_address = "0xabc"}),
       R"({"walletAddress":"0xabc"})"},
      {"user on chain",
       EncodeBody(UserRegistrationRequest{.device_id = "dev-1",
                                          .user_address = "0xabc",
                                          .profile_hash = "h1",
                                          .user_type = 1,
                                          .network = "Lisk Mainnet"}),
       R"({"deviceId":"dev-1","userAddress":"0xabc","profileHash":"h1","userType":1,"network":"Lisk Mainnet"})"},
      {"node on chain",
       EncodeBody(NodeRegistrationRequest{.device_id = "dev-1",
                                          .node_address = "0xdef",
                                          .metadata_hash = "m1",
                                          .tier = 2,
                                          .provider_type = 1,
                                          .network = "Lisk Sepolia"}),
       R"({"deviceId":"dev-1","nodeAddress":"0xdef","metadataHash":"m1","tier":2,"providerType":1,"stakeAmount":"1000000000000000000","network":"Lisk Sepolia"})"},
      {"link", EncodeBody(DeviceLinkRequest{.device_id = "dev-1", .token = "t"}),
       R"({"deviceId":"dev-1","token":"t"})"},
      {"tunnel allocation", EncodeBody(TunnelAllocationRequest{.device_id = "dev-1"}),
       R"({"deviceId":"dev-1","port":4222,"protocols":["websocket","https"],"description":"Tarnix CLI Device Tunnel"})"},
      {"tunnel allocation without protocols",
       EncodeBody(TunnelAllocationRequest{.device_id = "d", .protocols = {}}),
       R"({"deviceId":"d","port":4222,"protocols":[],"description":"Tarnix CLI Device Tunnel"})"},
      {"referral code", EncodeBody(ReferralCodeRequest{.user_address = "0xabc"}),
       R"({"userAddress":"0xabc"})"},
      {"apply referral",
       EncodeBody(ApplyReferralRequest{.code = "AB12CD34", .referee_address = "0xabc"}),
       R"({"code":"AB12CD34","refereeAddress":"0xabc"})"},
      {"html-safe escapes and unicode",
       EncodeBody(LoginRequest{.device_id = "a<b>&c\"d", .name = "Zürich ✓"}),
       R"({"deviceId":"a\u003cb\u003e\u0026c\"d","name":"Zürich ✓"})"},
  };
  for (const Case& c : cases) {
    // The rows share one EXPECT, so the trace names the row that failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.body, c.want);
  }
}

// "extra" at the top and "owner": null inside "device" are not record members; decoding must still
// succeed and ignore them.
TEST(RecordsTest, RegistrationResponseFullAndUnknownKeys) {
  auto decoded = Decode<DeviceRegistrationResponse>(R"({
    "message": "ok", "extra": {"nested": [1, 2]},
    "device": {"deviceId": "srv-7", "name": "box", "owner": null},
    "tokens": {"accessToken": "at", "refreshToken": "rt", "expiresIn": "24h"},
    "tunnel": {"tunnelId": "t1", "subdomain": "s1", "publicUrl": "https://s1.example",
               "targetPort": 4222, "protocols": ["websocket", "https"], "status": "active"}})");
  // ASSERT ends the test on failure so the dereferences below never touch an error Result; the
  // streamed text shows the reader's cause.
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->message, "ok");
  EXPECT_EQ(decoded->device.device_id, "srv-7");
  EXPECT_EQ(decoded->tokens.access_token, "at");
  EXPECT_EQ(decoded->tokens.refresh_token, "rt");
  EXPECT_EQ(decoded->tokens.expires_in, "24h");
  // The tunnel is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(decoded->tunnel);
  EXPECT_EQ(decoded->tunnel->target_port, 4222);
  EXPECT_EQ(decoded->tunnel->protocols, (std::vector<std::string>{"websocket", "https"}));
  // Status "active" is non-empty, so TunnelCreated holds.
  EXPECT_TRUE(decoded->TunnelCreated());
}

TEST(RecordsTest, RegistrationResponseTunnelPresence) {
  struct Case {
    std::string body;
    bool has_tunnel;
    bool created;
  };
  // Absent and null tunnels leave the optional empty; an object without a status or with "" is
  // present but not created; only a non-empty status such as "pending" counts as created.
  const Case cases[] = {
      {R"({"device":{"deviceId":"d"}})", false, false},
      {R"({"tunnel":null})", false, false},
      {R"({"tunnel":{"tunnelId":"t1"}})", true, false},
      {R"({"tunnel":{"status":""}})", true, false},
      {R"({"tunnel":{"status":"pending"}})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = Decode<DeviceRegistrationResponse>(c.body);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->tunnel.has_value(), c.has_tunnel);
    EXPECT_EQ(decoded->TunnelCreated(), c.created);
  }
}

TEST(RecordsTest, MissingKeysAndNullsLeaveEmptyValues) {
  // "success" and "message" are absent and "accessToken" is null; all three keep their defaults.
  auto decoded = Decode<WalletRegistrationResponse>(R"({"accessToken": null})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_FALSE(decoded->success);
  EXPECT_EQ(decoded->access_token, "");
  EXPECT_EQ(decoded->message, "");

  // A body of the literal null decodes to an all-default record, not an error.
  auto null_body = Decode<DeviceLinkResponse>("null");
  ASSERT_TRUE(null_body) << null_body.error().message();
  EXPECT_EQ(null_body->device.device_id, "");

  // Only some device keys are present; the absent bool stays false and the absent "linkedAt" stays
  // empty.
  auto link = Decode<DeviceLinkResponse>(
      R"({"device":{"deviceId":"d","walletAddress":"0xw","isRewardEligible":true}})");
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->device.wallet_address, "0xw");
  EXPECT_TRUE(link->device.is_reward_eligible);
  EXPECT_FALSE(link->device.is_free_node);
  EXPECT_EQ(link->device.linked_at, "");
}

// One decoder per row so one table covers records of different types.
using Decoder = std::function<Status(std::string_view)>;
// Wraps Decode<Record> behind one fixed signature, dropping the decoded value and keeping only
// success or the error.
template <typename Record>
Decoder DecoderOf() {
  return [](std::string_view body) -> Status {
    auto decoded = Decode<Record>(body);
    // The error is passed on unchanged, so the rows below test the reader's own text.
    if (!decoded) return std::unexpected(decoded.error());
    return Ok();
  };
}

TEST(RecordsTest, UndecodableBodiesNameTheCause) {
  struct Case {
    std::string name;
    Decoder decode;
    std::string body;
    std::string want_error_part;
  };
  // The path rows pin the error format: "data"."referrals[1]"."tier" names the second list
  // element. 18446744073709551615 does not fit in int64_t, 1 is not taken as true, 4222.5 is
  // rejected as a non-integer number, and "trailing bytes" shows Decode refusing a body that
  // DecodeLoginStream would accept.
  const Case cases[] = {
      {"not json", DecoderOf<LoginResponse>(), "<html>bad gateway</html>", "parse error"},
      {"empty body", DecoderOf<LoginResponse>(), "", "parse error"},
      {"array", DecoderOf<ReferralCodeResponse>(), "[1,2]", "expected a JSON object, got array"},
      {"string for integer", DecoderOf<TunnelAllocationResponse>(),
       R"({"success":true,"data":{"targetPort":"8080"}})",
       R"("data"."targetPort": expected an integer, got string)"},
      {"fraction for integer", DecoderOf<TunnelConfigResponse>(),
       R"({"data":{"targetPort":4222.5}})",
       R"("data"."targetPort": expected an integer, got number)"},
      {"integer out of range", DecoderOf<TunnelConfigResponse>(),
       R"({"data":{"targetPort":18446744073709551615}})", "integer out of range"},
      {"number for boolean", DecoderOf<WalletRegistrationResponse>(), R"({"success":1})",
       R"("success": expected a boolean, got number)"},
      {"string for object", DecoderOf<DeviceRegistrationResponse>(), R"({"tokens":"x"})",
       R"("tokens": expected an object, got string)"},
      {"list for data", DecoderOf<TunnelAllocationResponse>(), R"({"data":[]})",
       R"("data": expected an object, got array)"},
      {"bad list element", DecoderOf<ReferralStatsResponse>(),
       R"({"data":{"referrals":[{"tier":1},{"tier":"gold"}]}})",
       R"("data"."referrals[1]"."tier": expected an integer or null, got string)"},
      {"bad protocol", DecoderOf<DeviceRegistrationResponse>(), R"({"tunnel":{"protocols":[1]}})",
       R"("tunnel"."protocols[0]": expected a string, got number)"},
      {"trailing bytes", DecoderOf<LoginResponse>(), R"({"tokens":{}} x)", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = c.decode(c.body);
    ASSERT_FALSE(status);
    // HasSubstr lets the reader put other text around the expected part.
    EXPECT_THAT(status.error().message(), HasSubstr(c.want_error_part));
  }
}

TEST(RecordsTest, LoginStreamReadsFirstValueOnly) {
  // The second object after the line break is never read; Decode rejects the same body.
  auto decoded = DecodeLoginStream(R"({"tokens":{"accessToken":"a","refreshToken":""}}
{"ignored": true})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->tokens.access_token, "a");
  // An empty but present refresh token decodes to "".
  EXPECT_EQ(decoded->tokens.refresh_token, "");

  // Empty text fails to parse, "[]" parses but is not an object, and 5 for "accessToken" fails the
  // type check.
  EXPECT_FALSE(DecodeLoginStream(""));
  EXPECT_FALSE(DecodeLoginStream("[]"));
  EXPECT_FALSE(DecodeLoginStream(R"({"tokens":{"accessToken":5}})"));
}

TEST(RecordsTest, TunnelAllocationFullDomain) {
  struct Case {
    std::string body;
    bool data_is_object;
    std::string full_domain;
  };
  // The first four rows have "data" as an object, so data_is_object is true even when "fullDomain"
  // is empty, a number or absent; only the last two, data null or absent, leave it false.
  // full_domain is "" in both groups, so the flag is what tells them apart.
  const Case cases[] = {
      {R"({"success":true,"data":{"subdomain":"s","fullDomain":"s.example.net"}})", true,
       "s.example.net"},
      {R"({"success":true,"data":{"subdomain":"s","fullDomain":""}})", true, ""},
      {R"({"success":true,"data":{"subdomain":"s","fullDomain":7}})", true, ""},
      {R"({"success":true,"data":{"subdomain":"s"}})", true, ""},
      {R"({"success":true,"data":null})", false, ""},
      {R"({"success":true})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = Decode<TunnelAllocationResponse>(c.body);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->data_is_object, c.data_is_object);
    EXPECT_EQ(decoded->full_domain, c.full_domain);
  }
}

// "AccountTag" differs from "accountTag" only in case; the typed field takes only the lower-case
// key, while data_json keeps both plus "cloudflaredConfig".
TEST(RecordsTest, TunnelConfigFlatFieldsAndFreeFormData) {
  auto decoded = Decode<TunnelConfigResponse>(R"({
    "success": true,
    "data": {
      "tunnelId": "tid", "tunnelName": "tn", "tunnelSecret": "sec", "subdomain": "sub",
      "fullDomain": "sub.example.net", "targetPort": 4222, "accountTag": "acct",
      "AccountTag": "ACCT",
      "ingressRules": [{"hostname": "sub.example.net", "service": "http://localhost:4222"},
                       {"service": "http_status:404"}],
      "cloudflaredConfig": {"tunnel": "tid", "ingress": [{"service": "http_status:404"}]}}})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(decoded->success);
  EXPECT_EQ(decoded->data.tunnel_id, "tid");
  EXPECT_EQ(decoded->data.tunnel_name, "tn");
  EXPECT_EQ(decoded->data.tunnel_secret, "sec");
  EXPECT_EQ(decoded->data.full_domain, "sub.example.net");
  EXPECT_EQ(decoded->data.target_port, 4222);
  EXPECT_EQ(decoded->data.account_tag, "acct");
  ASSERT_EQ(decoded->data.ingress_rules.size(), 2u);
  // The second ingress rule has no "hostname", which decodes to "".
  EXPECT_EQ(decoded->data.ingress_rules[1].hostname, "");
  EXPECT_EQ(decoded->data.ingress_rules[1].service, "http_status:404");
  // data_json holds the whole "data" object, so keys the record does not name are still reachable.
  ASSERT_TRUE(decoded->data_json.is_object());
  EXPECT_EQ(decoded->data_json["cloudflaredConfig"]["tunnel"], "tid");
  EXPECT_EQ(decoded->data_json["AccountTag"], "ACCT");

  auto without_data = Decode<TunnelConfigResponse>(R"({"success":false})");
  ASSERT_TRUE(without_data);
  // Without "data", data_json keeps its null default.
  EXPECT_TRUE(without_data->data_json.is_null());
}

TEST(RecordsTest, ReferralStatsNullableMembers) {
  auto decoded = Decode<ReferralStatsResponse>(R"({
    "success": true, "message": "",
    "data": {"code": null, "totalReferrals": 3, "pendingReferrals": 1, "verifiedReferrals": 1,
             "rewardedReferrals": 1, "totalRewards": "2500000000000000000",
             "referrals": [
               {"refereeAddress": "0x1", "status": "PENDING", "rewardAmount": null, "tier": null,
                "referredAt": "2025-03-07T10:00:00Z", "syncedToBlockchain": false},
               {"refereeAddress": "0x2", "status": "REWARDED", "rewardAmount": "0", "tier": 2,
                "referredAt": "2025-03-08T10:00:00Z", "syncedToBlockchain": true}]}})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  // "code": null gives nullopt, set against the "" case at the end of this test.
  EXPECT_FALSE(decoded->data.code.has_value());
  EXPECT_EQ(decoded->data.total_referrals, 3);
  EXPECT_EQ(decoded->data.total_rewards, "2500000000000000000");
  ASSERT_EQ(decoded->data.referrals.size(), 2u);
  // The first referral's null "rewardAmount" and "tier" give nullopt, while the second's "0" and 2
  // are engaged.
  EXPECT_FALSE(decoded->data.referrals[0].reward_amount.has_value());
  EXPECT_FALSE(decoded->data.referrals[0].tier.has_value());
  EXPECT_EQ(decoded->data.referrals[1].reward_amount, "0");
  EXPECT_EQ(decoded->data.referrals[1].tier, 2);
  EXPECT_TRUE(decoded->data.referrals[1].synced_to_blockchain);

  auto with_code = Decode<ReferralStatsResponse>(R"({"data":{"code":""}})");
  ASSERT_TRUE(with_code);
  // An empty-string code is engaged, unlike null.
  EXPECT_EQ(with_code->data.code, "");
}

TEST(RecordsTest, ApplyReferralVerification) {
  struct Case {
    std::string body;
    bool has_verification;
  };
  // Null and absent "verification" both give nullopt; only an object fills it.
  const Case cases[] = {
      {R"({"success":true,"syncedToBlockchain":false,"verification":null})", false},
      {R"({"success":true,"syncedToBlockchain":false})", false},
      {R"({"success":true,"syncedToBlockchain":true,"verification":{"transactionHash":"0xh","blockNumber":12,"tier":1,"rewardAmount":"5"}})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = Decode<ApplyReferralResponse>(c.body);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->verification.has_value(), c.has_verification);
    if (c.has_verification) {
      EXPECT_EQ(decoded->verification->transaction_hash, "0xh");
      EXPECT_EQ(decoded->verification->block_number, 12);
      EXPECT_EQ(decoded->verification->tier, 1);
      EXPECT_EQ(decoded->verification->reward_amount, "5");
    }
  }
}

TEST(RecordsTest, ErrorMessageOfBodies) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Only the first row has a string "message"; an empty string, a number, a missing key, non-JSON
  // text, an array and an empty body all give "".
  const Case cases[] = {
      {R"({"success":false,"error":"Forbidden","message":"Please register your wallet first"})",
       "Please register your wallet first"},
      {R"({"message":""})", ""},
      {R"({"message":42})", ""},
      {R"({"error":"x"})", ""},
      {"not json", ""},
      {R"(["message"])", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // ErrorMessageOf never reports failure, so every row compares a plain string.
    EXPECT_EQ(ErrorMessageOf(c.body), c.want);
  }
}

}  // namespace
}  // namespace tarnix::deviceapi
