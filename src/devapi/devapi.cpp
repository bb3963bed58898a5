// The local Device API's endpoints, its state and its state file.
#include "devapi/devapi.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <mutex>
#include <random>
#include <variant>

#include "common/time.h"
#include "http/router.h"
#include "http/server.h"
#include "platform/files.h"

namespace tarnix::devapi {
namespace {

using json::Json;

constexpr std::string_view kUnregisteredWallet = "Please register your wallet first";
// Referral codes are eight characters drawn from these 32.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Each byte becomes two lower-case hex digits from its own random_device draw, so RandomHex(20)
// gives 40 characters.
std::string RandomHex(size_t bytes) {
  std::random_device random;
  std::string text;
  text.reserve(bytes * 2);
  for (size_t i = 0; i < bytes; ++i) text += fmt::format("{:02x}", random() & 0xff);
  return text;
}

std::string RandomCode() {
  std::random_device random;
  std::string code;
  for (size_t i = 0; i < 8; ++i) code += kCodeAlphabet[random() % kCodeAlphabet.size()];
  return code;
}

// Whole seconds since the clock's epoch; duration_cast truncates the fraction toward zero.
int64_t UnixSeconds(Clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

http::Response Answer(int status, Json body) { return http::JsonResponse(body, status); }

// The body of every refusal: success false, a short error code and a message for people.
http::Response ErrorAnswer(int status, std::string_view error, std::string_view message) {
  return Answer(status, Json{{"success", false}, {"error", error}, {"message", message}});
}

// The string member of a request body; "" when absent or not a string.
std::string Member(const Json& body, const char* key) {
  // A member that holds a number or an object also yields "", so callers treat it as missing.
  auto found = body.find(key);
  return found != body.end() && found->is_string() ? found->get<std::string>() : "";
}

// A lower-case name made of the device name's letters and digits, for tunnel subdomains.
std::string Slug(std::string_view name) {
  // Runs of other characters, non-ASCII bytes included, collapse into one dash, and leading ones
  // are dropped: "My Node #1" becomes "my-node-1". Output stops once it reaches 24 characters.
  std::string slug;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += c;
    } else if (c >= 'A' && c <= 'Z') {
      slug += char(c - 'A' + 'a');
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
    if (slug.size() >= 24) break;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // Trailing dashes are removed, and a name with no usable character gives "node".
  return slug.empty() ? "node" : slug;
}

Json EmptyState() {
  return Json{{"devices", Json::object()},    {"tokens", Json::object()},
              {"linkTokens", Json::object()}, {"tunnels", Json::object()},
              {"wallets", Json::object()},    {"chain", Json::array()}};
}

// A loaded state file must have this shape: the five objects and the chain array that EmptyState
// builds.
bool IsState(const Json& state) {
  if (!state.is_object()) return false;
  for (const char* key : {"devices", "tokens", "linkTokens", "tunnels", "wallets"}) {
    if (!state.contains(key) || !state[key].is_object()) return false;
  }
  return state.contains("chain") && state["chain"].is_array();
}

}  // namespace

// Everything the service holds, shared by the server's handler and by DevApi's own methods; every
// read or change of state happens with mu held.
struct DevApi::State {
  using Reply = http::Response;
  // The device a request's access token belongs to, or the refusal to send.
  using Caller = std::variant<std::string, Reply>;

  Options options;
  // Made in Create but started only by DevApi::Start; its handler points into this object.
  std::unique_ptr<http::Server> server;

  mutable std::mutex mu;
  // Guarded by mu: the whole service state as it is kept in the state file. Members: "devices"
  // (by identifier), "tokens" (access and refresh tokens, by token), "linkTokens", "tunnels" (by
  // identifier), "wallets" (by address: referral code and referrals), "chain" (on-chain records).
  Json state = EmptyState();

  // When set, options.now replaces the system clock for token ages, link tokens and timestamps.
  Clock::time_point Now() const { return options.now ? options.now() : Clock::now(); }

  // Writes the state file when there is one; called with mu held after every change.
  Status Persist() const {
    // With no state file, everything stays in memory and saving always succeeds.
    if (options.state_file.empty()) return Ok();
    // Written pretty-printed with a two-space indent and a final line break, readable and writable
    // by the owner only.
    if (Status written = platform::WriteFileAtomic(
            options.state_file, json::Encode(state, 2) + "\n",
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        !written) {
      return Wrap(written.error(), "failed to save state");
    }
    return Ok();
  }

  // A changed state that could not be kept is the service's failure, not the caller's.
  Reply Changed(int status, Json body) const {
    // The change already made in memory stays; the caller only learns that it was not written.
    if (Status saved = Persist(); !saved) {
      return ErrorAnswer(500, "state_not_saved", saved.error().message());
    }
    return Answer(status, std::move(body));
  }

  // New access and refresh tokens for the device; mu held.
  Json IssueTokens(const std::string& device_id) {
    // Earlier tokens of the device are kept, so each login adds a pair and older access tokens
    // remain usable until they expire.
    const std::string access = "dev-at-" + RandomHex(20);
    const std::string refresh = "dev-rt-" + RandomHex(20);
    const int64_t now = UnixSeconds(Now());
    state["tokens"][access] = {{"deviceId", device_id}, {"issuedAt", now}, {"kind", "access"}};
    state["tokens"][refresh] = {{"deviceId", device_id}, {"issuedAt", now}, {"kind", "refresh"}};
    // expiresIn is the configured lifetime in seconds, such as "3600s", or "never".
    const std::string expires =
        options.token_lifetime ? fmt::format("{}s", options.token_lifetime->count()) : "never";
    return Json{{"accessToken", access}, {"refreshToken", refresh}, {"expiresIn", expires}};
  }

  // The device of the request's bearer token, or the 401 for a missing, unknown, refresh or
  // expired token; mu held. Every endpoint but registration, login and health asks for one: the
  // agent sends its token wherever it has one.
  Caller Authenticate(const http::ServerRequest& request) const {
    const std::string header = request.Header("Authorization").value_or("");
    constexpr std::string_view kBearer = "Bearer ";
    // "Bearer " with nothing after it counts as missing.
    if (!header.starts_with(kBearer) || header.size() == kBearer.size()) {
      return ErrorAnswer(401, "unauthorized", "missing access token");
    }
    auto token = state["tokens"].find(header.substr(kBearer.size()));
    // A refresh token is refused here, although it is stored in the same map.
    if (token == state["tokens"].end() || (*token)["kind"] != "access") {
      return ErrorAnswer(401, "unauthorized", "invalid access token");
    }
    // A token is expired once its age reaches the lifetime: with 60 seconds, a token issued at
    // 1000 fails from 1060 on.
    if (options.token_lifetime && UnixSeconds(Now()) - (*token)["issuedAt"].get<int64_t>() >=
                                      options.token_lifetime->count()) {
      return ErrorAnswer(401, "unauthorized", "access token expired");
    }
    const std::string device_id = (*token)["deviceId"];
    // A token that outlives its device still fails.
    if (!state["devices"].contains(device_id)) {
      return ErrorAnswer(401, "unauthorized", "device no longer registered");
    }
    return device_id;
  }

  // Checks a link token and marks it used; mu held. nullopt when it is good, with its wallet in
  // `wallet`; otherwise the refusal (422 unknown, 410 used or expired).
  std::optional<Reply> UseLinkToken(const std::string& token, std::string& wallet) {
    auto found = state["linkTokens"].find(token);
    if (found == state["linkTokens"].end()) {
      return ErrorAnswer(422, "invalid_token", "Link token is invalid");
    }
    // Link tokens use the same boundary as access tokens: expired once their age reaches
    // kLinkTokenLifetime.
    const bool expired = UnixSeconds(Now()) - (*found)["issuedAt"].get<int64_t>() >=
                         std::chrono::seconds(kLinkTokenLifetime).count();
    if ((*found)["used"].get<bool>() || expired) {
      return ErrorAnswer(410, "token_expired", "Link token has expired or was already used");
    }
    (*found)["used"] = true;
    // The token is marked used before the caller finishes, so each link token succeeds at most
    // once.
    wallet = (*found)["walletAddress"];
    return std::nullopt;
  }

  // Sets the wallet on the device object passed in and gives the wallet an entry with no code and
  // no referrals; an existing entry is left as it is.
  void LinkWallet(Json& device, const std::string& wallet) {
    device["walletAddress"] = wallet;
    device["linkedAt"] = Rfc3339Utc(Now());
    if (!state["wallets"].contains(wallet)) {
      state["wallets"][wallet] = {{"code", nullptr}, {"referrals", Json::array()}};
    }
  }

  // ------------------------------------------------------------------------------------------
  // Endpoints; each takes mu for its whole run.

  Reply Register(const Json& body) {
    // Only the name is required; country and location default to "".
    const std::string name = Member(body, "name");
    if (name.empty()) return ErrorAnswer(400, "invalid_request", "name is required");
    std::string device_id = Member(body, "deviceId");
    // With no identifier offered, a random one is made: "device-" followed by 12 hex digits.
    if (device_id.empty()) device_id = "device-" + RandomHex(6);
    // The service's identifier is the one the device keeps; a taken one gets a suffix.
    for (int n = 2; state["devices"].contains(device_id); ++n) {
      // If "node-a" is taken, the device gets "node-a-2", then "node-a-3", and so on.
      device_id = Member(body, "deviceId") + "-" + std::to_string(n);
    }
    Json device = {{"deviceId", device_id},
                   {"name", name},
                   {"country", Member(body, "country")},
                   {"location", Member(body, "location")},
                   {"walletAddress", ""},
                   {"linkedAt", ""},
                   {"registeredAt", Rfc3339Utc(Now())},
                   {"tunnelId", ""},
                   {"heartbeats", 0},
                   {"lastHeartbeat", nullptr}};
    // A link token given at registration links the wallet at once. A refused token returns before
    // the device is stored, so no device is left behind.
    if (const std::string link = Member(body, "linkToken"); !link.empty()) {
      std::string wallet;
      if (auto refused = UseLinkToken(link, wallet)) return *refused;
      LinkWallet(device, wallet);
    }
    // The device, its new tokens and any consumed link token all go into the same file write in
    // Changed.
    state["devices"][device_id] = device;
    return Changed(201, Json{{"message", "Device registered successfully"},
                             {"device", {{"deviceId", device_id}, {"name", name}}},
                             {"tokens", IssueTokens(device_id)}});
  }

  Reply Login(const http::ServerRequest& request, const Json& body) {
    // The header wins over the body. No secret is asked for, only a registered identifier.
    std::string device_id = request.Header("X-Device-ID").value_or("");
    if (device_id.empty()) device_id = Member(body, "deviceId");
    if (!state["devices"].contains(device_id)) {
      return ErrorAnswer(404, "not_found", "Device not registered");
    }
    return Changed(200, Json{{"tokens", IssueTokens(device_id)}});
  }

  Reply RegisterWallet(const std::string& device_id, const Json& body) {
    const std::string wallet = Member(body, "walletAddress");
    if (wallet.empty()) return ErrorAnswer(400, "invalid_request", "walletAddress is required");
    Json& device = state["devices"][device_id];
    // Sending the same wallet again keeps the first linkedAt; a different wallet relinks the
    // device.
    if (device["walletAddress"] != wallet) LinkWallet(device, wallet);
    // A fresh token pair is stored, but only the access token goes back.
    const Json tokens = IssueTokens(device_id);
    return Changed(200, Json{{"success", true},
                             {"accessToken", tokens["accessToken"]},
                             {"walletAddress", wallet},
                             {"message", "Wallet registered successfully"}});
  }

  Reply RegisterOnChain(const std::string& device_id, const std::string& kind, Json body) {
    if (!body.is_object()) return ErrorAnswer(400, "invalid_request", "expected a JSON object");
    const std::string transaction = "0x" + RandomHex(32);
    // The caller's fields are kept, and these three overwrite any fields of the same name. The
    // block hash is random and is not stored.
    body["kind"] = kind;
    body["deviceId"] = device_id;
    body["transactionId"] = transaction;
    state["chain"].push_back(body);
    return Changed(201, Json{{"success", true},
                             {"transactionId", transaction},
                             {"blockHash", "0x" + RandomHex(32)},
                             {"message", kind + " registered"}});
  }

  Reply Link(const std::string& device_id, const Json& body) {
    // A body without deviceId is accepted. A different deviceId is refused before the link token
    // is touched.
    if (const std::string named = Member(body, "deviceId"); !named.empty() && named != device_id) {
      return ErrorAnswer(403, "forbidden", "the access token belongs to another device");
    }
    std::string wallet;
    // An absent token reads as "" and fails as unknown, with 422.
    if (auto refused = UseLinkToken(Member(body, "token"), wallet)) return *refused;
    Json& device = state["devices"][device_id];
    LinkWallet(device, wallet);
    return Changed(200, Json{{"device",
                              {{"deviceId", device_id},
                               {"name", device["name"]},
                               {"walletAddress", wallet},
                               {"linkedAt", device["linkedAt"]},
                               {"isRewardEligible", true},
                               {"isFreeNode", false}}}});
  }

  // The tunnel's secret stays out of this view; only the config endpoint returns it.
  Json TunnelData(const Json& tunnel) const {
    return Json{{"tunnelId", tunnel["tunnelId"]},
                {"subdomain", tunnel["subdomain"]},
                {"publicUrl", tunnel["publicUrl"]},
                {"targetPort", tunnel["targetPort"]},
                {"status", "active"},
                {"fullDomain", tunnel["fullDomain"]}};
  }

  Reply AllocateTunnel(const std::string& device_id, const Json& body) {
    Json& device = state["devices"][device_id];
    const std::string existing = device["tunnelId"];
    // A second allocation returns the existing tunnel with 200 and writes nothing. A tunnelId that
    // points at a deleted tunnel gets a new tunnel.
    if (!existing.empty() && state["tunnels"].contains(existing)) {
      return Answer(200, Json{{"success", true},
                              {"data", TunnelData(state["tunnels"][existing])},
                              {"message", "Tunnel already allocated"}});
    }
    const std::string tunnel_id = "tun-" + RandomHex(8);
    // The subdomain is a slug of the device name plus six hex digits, such as "my-node-1-a3f09c",
    // under the configured tunnel domain.
    const std::string subdomain = Slug(device["name"].get<std::string>()) + "-" + RandomHex(3);
    const std::string full_domain = subdomain + "." + options.tunnel_domain;
    int64_t port = 4222;
    // Only an integer port counts; a missing, string or fractional one leaves 4222.
    if (auto found = body.find("port"); found != body.end() && found->is_number_integer()) {
      port = found->get<int64_t>();
    }
    Json tunnel = {{"tunnelId", tunnel_id},
                   {"deviceId", device_id},
                   {"subdomain", subdomain},
                   {"fullDomain", full_domain},
                   {"publicUrl", "https://" + full_domain},
                   {"targetPort", port},
                   {"secret", RandomHex(32)}};
    state["tunnels"][tunnel_id] = tunnel;
    device["tunnelId"] = tunnel_id;
    return Changed(
        201,
        Json{{"success", true}, {"data", TunnelData(tunnel)}, {"message", "Tunnel allocated"}});
  }

  Reply TunnelConfig(const std::string& device_id) const {
    // The device exists here, because Authenticate refuses tokens whose device is gone.
    const std::string tunnel_id = state["devices"][device_id]["tunnelId"];
    if (tunnel_id.empty() || !state["tunnels"].contains(tunnel_id)) {
      return ErrorAnswer(404, "not_found", "No tunnel allocated for this device");
    }
    const Json& tunnel = state["tunnels"][tunnel_id];
    const std::string service =
        fmt::format("http://localhost:{}", tunnel["targetPort"].get<int64_t>());
    // The device's hostname comes first, then a catch-all rule that answers 404 for any other
    // host.
    const Json ingress =
        Json::array({Json{{"hostname", tunnel["fullDomain"]}, {"service", service}},
                     Json{{"service", "http_status:404"}}});
    return Answer(
        200, Json{{"success", true},
                  {"data",
                   {{"tunnelId", tunnel_id},
                    {"tunnelName", "tarnix-" + tunnel["subdomain"].get<std::string>()},
                    {"tunnelSecret", tunnel["secret"]},
                    {"subdomain", tunnel["subdomain"]},
                    {"fullDomain", tunnel["fullDomain"]},
                    {"targetPort", tunnel["targetPort"]},
                    {"accountTag", "local-account"},
                    {"ingressRules",
                     Json::array({{{"hostname", tunnel["fullDomain"]}, {"service", service}}})},
                    {"cloudflaredConfig", {{"tunnel", tunnel_id}, {"ingress", ingress}}}}}});
  }

  Reply Heartbeat(const http::ServerRequest& request, const std::string& device_id) {
    const std::string named = request.Header("X-Device-ID").value_or("");
    // A header naming an unknown device gives 404; one naming another registered device gives 401.
    if (!named.empty() && named != device_id) {
      if (!state["devices"].contains(named)) {
        return ErrorAnswer(404, "not_found", "Device not registered");
      }
      return ErrorAnswer(401, "unauthorized", "the access token belongs to another device");
    }
    // The raw body is parsed again because Route has already replaced an empty or non-object body
    // with {}; here those bodies are refused.
    auto payload = json::Parse(request.body);
    if (!payload || !payload->is_object()) {
      return ErrorAnswer(400, "invalid_request", "expected a JSON object");
    }
    Json& device = state["devices"][device_id];
    // Heartbeats are counted, and only the latest payload is kept.
    device["heartbeats"] = device["heartbeats"].get<int64_t>() + 1;
    device["lastHeartbeat"] = *payload;
    device["lastHeartbeatAt"] = Rfc3339Utc(Now());
    return Changed(200, Json{{"success", true}, {"message", "Heartbeat received"}});
  }

  Reply GenerateCode(const Json& body) {
    const std::string wallet = Member(body, "userAddress");
    // A wallet has an entry only once some device has linked it.
    if (!state["wallets"].contains(wallet)) {
      return ErrorAnswer(403, "wallet_not_registered", kUnregisteredWallet);
    }
    Json& entry = state["wallets"][wallet];
    // A wallet keeps its first code: asking again returns that code with 200 and saves nothing.
    if (entry["code"].is_string()) {
      return Answer(200, Json{{"success", true},
                              {"code", entry["code"]},
                              {"message", "Referral code already exists"},
                              {"syncedToBlockchain", false}});
    }
    // A new code is drawn again while another wallet already owns the one drawn.
    std::string code = RandomCode();
    while (CodeOwner(code)) code = RandomCode();
    entry["code"] = code;
    return Changed(201, Json{{"success", true},
                             {"code", code},
                             {"message", "Referral code generated"},
                             {"syncedToBlockchain", false}});
  }

  // The wallet whose code this is; mu held.
  std::optional<std::string> CodeOwner(const std::string& code) const {
    // A linear scan. A wallet without a code holds null, which never equals a string.
    for (const auto& [wallet, entry] : state["wallets"].items()) {
      if (entry["code"] == code) return wallet;
    }
    return std::nullopt;
  }

  Reply Stats(const std::string& wallet) const {
    // Any authenticated device may read the stats of any registered wallet; the wallet comes from
    // the path.
    if (!state["wallets"].contains(wallet)) {
      return ErrorAnswer(403, "wallet_not_registered", kUnregisteredWallet);
    }
    const Json& entry = state["wallets"][wallet];
    int64_t pending = 0;
    // Each referral whose status is "PENDING" adds one, the bool converting to 0 or 1.
    for (const Json& referral : entry["referrals"]) pending += referral["status"] == "PENDING";
    return Answer(200, Json{{"success", true},
                            {"message", ""},
                            {"data",
                             {{"code", entry["code"]},
                              {"totalReferrals", entry["referrals"].size()},
                              {"pendingReferrals", pending},
                              {"verifiedReferrals", 0},
                              {"rewardedReferrals", 0},
                              {"totalRewards", "0"},
                              {"referrals", entry["referrals"]}}}});
  }

  Reply ApplyCode(const Json& body) {
    const std::string code = Member(body, "code");
    const std::string referee = Member(body, "refereeAddress");
    // Checks run in this order: unregistered referee 403, unknown code 404, own code 400, already
    // referred 409.
    if (!state["wallets"].contains(referee)) {
      return ErrorAnswer(403, "wallet_not_registered", kUnregisteredWallet);
    }
    auto owner = CodeOwner(code);
    if (!owner) return ErrorAnswer(404, "not_found", "Referral code not found");
    if (*owner == referee) {
      return ErrorAnswer(400, "own_code", "You cannot apply your own referral code");
    }
    if (state["wallets"][referee].contains("referredBy")) {
      return ErrorAnswer(409, "already_referred", "A referral code was already applied");
    }
    // A referee can be referred only once. referredBy records the code, and the referral joins the
    // owner's list as pending.
    state["wallets"][referee]["referredBy"] = code;
    state["wallets"][*owner]["referrals"].push_back(Json{{"refereeAddress", referee},
                                                         {"status", "PENDING"},
                                                         {"rewardAmount", nullptr},
                                                         {"tier", nullptr},
                                                         {"referredAt", Rfc3339Utc(Now())},
                                                         {"syncedToBlockchain", false}});
    return Changed(200, Json{{"success", true},
                             {"syncedToBlockchain", false},
                             {"verification", nullptr},
                             {"message", "Referral code applied"}});
  }

  Reply Deregister(const std::string& caller, const std::string& device_id) {
    // The path names the device. An unknown device gives 404 before the ownership check.
    if (!state["devices"].contains(device_id)) {
      return ErrorAnswer(404, "not_found", "Device not registered");
    }
    if (caller != device_id) {
      return ErrorAnswer(403, "forbidden", "the access token belongs to another device");
    }
    const std::string tunnel_id = state["devices"][device_id]["tunnelId"];
    // A device without a tunnel has tunnelId "", and erasing a missing key changes nothing.
    state["tunnels"].erase(tunnel_id);
    state["devices"].erase(device_id);
    // erase returns the iterator after the removed token, so only a kept token advances with next.
    // The device's link tokens, wallet entries and chain records remain.
    for (auto token = state["tokens"].begin(); token != state["tokens"].end();) {
      token = (*token)["deviceId"] == device_id ? state["tokens"].erase(token) : std::next(token);
    }
    return Changed(200, Json{{"success", true}, {"message", "Device deregistered"}});
  }

  Reply DeleteTunnel(const std::string& caller, const std::string& tunnel_id) {
    if (!state["tunnels"].contains(tunnel_id)) {
      return ErrorAnswer(404, "not_found", "Tunnel not found");
    }
    const std::string owner = state["tunnels"][tunnel_id]["deviceId"];
    // Only the device that owns the tunnel may delete it.
    if (owner != caller)
      return ErrorAnswer(403, "forbidden", "the tunnel belongs to another device");
    state["tunnels"].erase(tunnel_id);
    // The tunnelId is cleared, so a later allocation makes a new tunnel.
    if (state["devices"].contains(owner)) state["devices"][owner]["tunnelId"] = "";
    return Changed(200, Json{{"success", true}, {"message", "Tunnel deleted"}});
  }

  Result<std::string> NewLinkToken(const std::string& wallet) {
    // A link token is "link-" and 24 hex digits, and mu must be held. The token is saved at once;
    // when saving fails, the error is returned and the token stays in memory.
    const std::string token = "link-" + RandomHex(12);
    state["linkTokens"][token] = {
        {"walletAddress", wallet}, {"issuedAt", UnixSeconds(Now())}, {"used", false}};
    if (Status saved = Persist(); !saved) return std::unexpected(saved.error());
    return token;
  }

  // Full device objects, last heartbeat payloads included, in the order the state object iterates
  // its keys.
  Json DevicesJson() const {
    Json list = Json::array();
    for (const auto& [id, device] : state["devices"].items()) list.push_back(device);
    return list;
  }

  // ------------------------------------------------------------------------------------------

  Reply Route(const http::ServerRequest& request) {
    // A target that cannot be parsed is refused before the lock is taken.
    auto target = http::ParseTarget(request.target);
    if (!target) return http::TextError(400, "bad request target");
    const auto& segments = target->segments;
    const std::string& method = request.method;
    Json body = Json::object();
    // An empty body counts as {}, and a body that is not JSON is refused with the parser's
    // message. Valid JSON that is not an object is treated as {}.
    if (!request.body.empty()) {
      auto parsed = json::Parse(request.body);
      if (!parsed) return ErrorAnswer(400, "invalid_json", parsed.error().message());
      body = std::move(*parsed);
    }
    if (!body.is_object()) body = Json::object();
    // Matches both method and path; when values is given, it receives the placeholders of a
    // pattern such as "{wallet}".
    auto is = [&](std::string_view want_method, std::string_view pattern,
                  http::Params* values = nullptr) {
      return method == want_method && http::PathPattern(pattern).Match(segments, values);
    };

    // One lock covers the rest of the request, the endpoint and its file write included, so
    // requests change the state one at a time.
    std::lock_guard lock(mu);
    // Health, registration, login and the /dev tools need no access token.
    if (is("GET", "/health")) return Answer(200, Json{{"status", "ok"}});
    if (is("POST", "/api/auth/register")) return Register(body);
    if (is("POST", "/api/auth/login")) return Login(request, body);
    // Tools for the person trying the product: what the dashboard would do.
    if (is("POST", "/dev/link-tokens")) {
      const std::string wallet = Member(body, "walletAddress");
      if (wallet.empty()) return ErrorAnswer(400, "invalid_request", "walletAddress is required");
      auto token = NewLinkToken(wallet);
      if (!token) return ErrorAnswer(500, "state_not_saved", token.error().message());
      return Answer(201, Json{{"token", *token}, {"walletAddress", wallet}});
    }
    if (is("GET", "/dev/devices")) return Answer(200, DevicesJson());

    const bool chain =
        is("POST", "/api/blockchain/register-user") || is("POST", "/api/blockchain/register-node");
    // Disabled chain endpoints answer 404 before any token check, as unknown paths do.
    if (chain && !options.chain_endpoints) return http::NotFound();

    http::Params values;
    const bool known = chain || is("POST", "/api/auth/register-wallet") ||
                       is("POST", "/api/device/link") || is("POST", "/api/tunnel/allocate") ||
                       is("GET", "/api/tunnel/config") || is("POST", "/api/heartbeat/submit") ||
                       is("POST", "/api/referral/generate-code") ||
                       is("GET", "/api/referral/stats/{wallet}", &values) ||
                       is("POST", "/api/referral/apply-code") ||
                       is("DELETE", "/api/v1/devices/{id}/deregister", &values) ||
                       is("DELETE", "/api/tunnel/{id}", &values);
    // Only known paths go on to authentication, so an unknown path answers 404 even with a bad or
    // missing token.
    if (!known) return http::NotFound();

    Caller caller = Authenticate(request);
    if (auto* refusal = std::get_if<Reply>(&caller)) return *refusal;
    const std::string device_id = std::get<std::string>(caller);
    // The first placeholder of the matched pattern: the wallet, device or tunnel identifier, or ""
    // for patterns without one.
    const std::string value = values.empty() ? "" : values.front().second;

    // Each known pattern is matched again to dispatch; values still holds the placeholder from the
    // first pass.
    if (is("POST", "/api/auth/register-wallet")) return RegisterWallet(device_id, body);
    if (is("POST", "/api/blockchain/register-user"))
      return RegisterOnChain(device_id, "user", body);
    if (is("POST", "/api/blockchain/register-node"))
      return RegisterOnChain(device_id, "node", body);
    if (is("POST", "/api/device/link")) return Link(device_id, body);
    if (is("POST", "/api/tunnel/allocate")) return AllocateTunnel(device_id, body);
    if (is("GET", "/api/tunnel/config")) return TunnelConfig(device_id);
    if (is("POST", "/api/heartbeat/submit")) return Heartbeat(request, device_id);
    if (is("POST", "/api/referral/generate-code")) return GenerateCode(body);
    if (is("GET", "/api/referral/stats/{wallet}")) return Stats(value);
    if (is("POST", "/api/referral/apply-code")) return ApplyCode(body);
    if (is("DELETE", "/api/v1/devices/{id}/deregister")) return Deregister(device_id, value);
    // Tunnel deletion is the only known pattern left.
    return DeleteTunnel(device_id, value);
  }

  Reply Serve(const http::ServerRequest& request) {
    // Timing uses the steady clock, so changes to the wall clock do not skew the figure.
    const auto started = std::chrono::steady_clock::now();
    Reply reply = Route(request);
    // Microseconds are shown as milliseconds with one decimal: 412µs prints as "0.4ms".
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    // The target names wallets and identifiers, never a token; tokens travel in headers only.
    options.log(fmt::format("{} {} {} {:.1f}ms", request.method, request.target, reply.status,
                            elapsed.count() / 1000.0));
    return reply;
  }
};

DevApi::DevApi(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The server goes first: its handlers use the state.
DevApi::~DevApi() { state_->server.reset(); }

// Loads the state file when one exists and builds the server with one catch-all handler. The
// server stays stopped until Start.
Result<std::unique_ptr<DevApi>> DevApi::Create(Options options) {
  auto state = std::make_unique<State>();
  // Without a log function, request lines go to standard error.
  if (!options.log) options.log = http::StandardErrorLog();
  state->options = std::move(options);
  const std::filesystem::path& file = state->options.state_file;
  // A missing state file means a fresh start. A file that exists but cannot be read, parsed or
  // recognised stops creation instead of being replaced.
  if (!file.empty() && platform::Exists(file)) {
    auto text = platform::ReadFile(file);
    if (!text) return Fail("failed to read state {}: {}", file.string(), text.error());
    auto parsed = json::Parse(*text);
    if (!parsed) return Fail("failed to read state {}: {}", file.string(), parsed.error());
    if (!IsState(*parsed)) {
      return Fail("failed to read state {}: not a state file of this program", file.string());
    }
    state->state = std::move(*parsed);
  }
  http::Router router;
  // One prefix route on "/" hands every request to Serve and allows any origin. The handler keeps
  // a raw pointer to the state, which the destructor keeps valid by stopping the server first.
  router.Handle(
      "", "/",
      [state = state.get()](const http::ServerRequest& request) { return state->Serve(request); },
      {.prefix = true, .origin = http::OriginPolicy::kAnyOrigin});
  state->server = std::make_unique<http::Server>(
      std::move(router),
      http::ServerOptions{.address = state->options.address, .port = state->options.port});
  return std::unique_ptr<DevApi>(new DevApi(std::move(state)));
}

// Must follow Create; the server listens only from here on.
Status DevApi::Start() { return state_->server->Start(); }

int DevApi::port() const { return state_->server->port(); }

// Built from the configured address, as given, and the port the server reports.
std::string DevApi::url() const {
  return fmt::format("http://{}:{}", state_->options.address, port());
}

Result<std::string> DevApi::IssueLinkToken(const std::string& wallet_address) {
  // NewLinkToken expects mu to be held, as it is inside Route.
  std::lock_guard lock(state_->mu);
  return state_->NewLinkToken(wallet_address);
}

namespace {

// Copies the fields into a plain value, so the result no longer depends on the state or its lock.
DeviceView ViewOf(const Json& device) {
  return DeviceView{.device_id = device["deviceId"],
                    .name = device["name"],
                    .wallet_address = device["walletAddress"],
                    .tunnel_id = device["tunnelId"],
                    .heartbeats = device["heartbeats"].get<int64_t>(),
                    .last_heartbeat = device["lastHeartbeat"]};
}

}  // namespace

std::optional<DeviceView> DevApi::Device(const std::string& device_id) const {
  std::lock_guard lock(state_->mu);
  // The view is copied out under the lock, so it stays valid after the lock is released.
  auto found = state_->state["devices"].find(device_id);
  if (found == state_->state["devices"].end()) return std::nullopt;
  return ViewOf(*found);
}

std::vector<DeviceView> DevApi::Devices() const {
  std::lock_guard lock(state_->mu);
  std::vector<DeviceView> views;
  for (const auto& [id, device] : state_->state["devices"].items()) views.push_back(ViewOf(device));
  return views;
}

}  // namespace tarnix::devapi
