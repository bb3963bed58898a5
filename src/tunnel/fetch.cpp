// The regular tunnel configuration fetch and the verbose credentials fetch.
#include "tunnel/fetch.h"

#include <fmt/format.h>

#include <map>
#include <regex>
#include <vector>

#include "console/format.h"
#include "platform/signals.h"

namespace tarnix::tunnel {
namespace {

using std::chrono::milliseconds;

// Builds a fresh client for each request from the session's current access token and device ID, so
// a token renewed by RefreshAccessToken is used by the next call. Of the timings, only the health
// timeout is set here, and the stop token lets a request be cut short.
deviceapi::DeviceApiClient ClientFor(const TunnelContext& context, std::string base,
                                     const FetchTimings& timings, std::stop_token stop) {
  deviceapi::Timeouts timeouts;
  timeouts.health = timings.health;
  deviceapi::Session& session = context.session;
  return deviceapi::DeviceApiClient(std::move(base), session.access_token(), session.device_id(),
                                    timeouts)
      .WithStop(std::move(stop));
}

// The kCancelled kind lets callers tell a stop apart from a failed fetch.
Error Cancelled() { return Error("tunnel config fetch stopped", ErrorKind::kCancelled); }

// A value the way the full-response line shows it: objects as map[key:value ...] with their keys
// in order, lists as [a b], texts bare, null as <nil>.
std::string Describe(const json::Json& value) {
  // Objects are gathered into a std::map, which sorts them by key whatever order the JSON had.
  // Nested values are described recursively, and numbers and booleans fall through to dump() as
  // JSON text.
  if (value.is_object()) {
    std::map<std::string, std::string> entries;
    for (const auto& [key, member] : value.items()) entries[key] = Describe(member);
    return console::FormatMap(entries);
  }
  if (value.is_array()) {
    std::vector<std::string> items;
    for (const json::Json& element : value) items.push_back(Describe(element));
    return console::FormatList(items);
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "<nil>";
  return value.dump();
}

// Keys come in the order the JSON library iterates them.
std::vector<std::string> Keys(const json::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, member] : object.items()) keys.push_back(key);
  return keys;
}

// Values of a header name that appears more than once are grouped into one list per name, and
// names are sorted by the map.
std::string DescribeHeaders(const http::Headers& headers) {
  std::map<std::string, std::vector<std::string>> grouped;
  for (const auto& [name, value] : headers) grouped[name].push_back(value);
  std::map<std::string, std::string> entries;
  for (const auto& [name, values] : grouped) entries[name] = console::FormatList(values);
  return console::FormatMap(entries);
}

}  // namespace

// A token no longer than kTokenPreviewChars is shown only as "***", so a short token is never
// printed whole. A longer one shows just its first kTokenPreviewChars characters.
std::string TokenPreview(std::string_view token) {
  if (token.size() <= kTokenPreviewChars) return "***";
  return std::string(token.substr(0, kTokenPreviewChars));
}

std::string MaskTunnelSecret(std::string_view text) {
  // $1 keeps the key and the opening quote, and the value's characters are replaced by *** with
  // escaped pairs skipped by \\. so an escaped quote does not end the match. $3 keeps the closing
  // quote if there is one, so a body cut off inside the secret is still masked. For example,
  // "tunnelSecret": "ab\"c" becomes "tunnelSecret": "***".
  static const std::regex kSecret(R"re(("tunnelSecret"\s*:\s*")((?:[^"\\]|\\.)*)("?))re");
  return std::regex_replace(std::string(text), kSecret, "$1***$3");
}

Result<json::Json> FetchTunnelConfig(const TunnelContext& context, const FetchTimings& timings,
                                     std::stop_token stop) {
  deviceapi::Session& session = context.session;
  auto print = [&](std::string_view text) { context.report.Print(text); };
  print(fmt::format("Fetching tunnel config from: {}/api/tunnel/config\n", session.base_url()));
  print(fmt::format("Using Device ID: {}\n", session.device_id()));
  print(fmt::format("Using Access Token: {}...\n", TokenPreview(session.access_token())));

  // Starts from the NodeFetch options and sets the overall timeout and both phase timeouts from
  // this fetch's timings.
  deviceapi::TunnelConfigOptions options = deviceapi::TunnelConfigOptions::NodeFetch();
  options.timeout = timings.attempt;
  options.tls_handshake_timeout = timings.attempt_phase;
  options.response_header_timeout = timings.attempt_phase;

  // Counted over the whole call, not per attempt, so 401 replies across all attempts share the
  // kMaxRenewalsPerFetch limit.
  int renewals = 0;
  // attempt only advances after a failure. A successful renewal repeats the same attempt, so it
  // does not use one of the kFetchAttempts.
  for (int attempt = 1; attempt <= kFetchAttempts;) {
    if (attempt >= 2) {
      // The wait grows linearly: before attempt n it is retry_unit × (n − 1). With a 2 s unit,
      // attempt 2 waits 2 s and attempt 3 waits 4 s.
      const milliseconds wait = timings.retry_unit * (attempt - 1);
      print(fmt::format("Retrying tunnel config fetch in {}... (attempt {}/{})\n",
                        console::FormatDuration(wait), attempt, kFetchAttempts));
      // SleepFor returns false when a stop is requested during the wait.
      if (!platform::SleepFor(wait, stop)) return std::unexpected(Cancelled());
    }
    print("Sending HTTP request...\n");
    auto reply = ClientFor(context, session.base_url(), timings, stop).FetchTunnelConfig(options);
    // This is checked even when a reply arrived, so a stop that raced the request ends the fetch
    // instead of counting as a failed attempt.
    if (stop.stop_requested()) return std::unexpected(Cancelled());
    if (!reply) {
      print(fmt::format("HTTP request failed (attempt {}): {}\n", attempt, reply.error()));
      ++attempt;
      continue;
    }
    print(fmt::format("Received response with status: {}\n", reply->status));
    switch (reply->outcome()) {
      case deviceapi::TunnelConfigOutcome::kOk: {
        print("Reading response body...\n");
        auto document = reply->Document();
        if (!document) {
          print(fmt::format("Failed to decode response (attempt {}): {}\n", attempt,
                            document.error()));
          // break leaves the switch, not the loop, so the attempt counter advances below.
          break;
        }
        // Only an object under "data" counts as success; a missing or non-object data field is a
        // failed attempt.
        if (auto data = document->find("data"); data != document->end() && data->is_object()) {
          print(fmt::format("Successfully fetched tunnel config on attempt {}\n", attempt));
          return *data;
        }
        print(fmt::format("Invalid response format (attempt {}): missing data field\n", attempt));
        break;
      }
      case deviceapi::TunnelConfigOutcome::kUnauthorized: {
        print("Token expired during tunnel config fetch, refreshing...\n");
        if (renewals < kMaxRenewalsPerFetch) {
          auto refreshed = session.RefreshAccessToken(stop);
          if (refreshed) {
            print("Access token refreshed successfully\n");
            ++renewals;
            continue;  // the same attempt again, with the new token
          }
          // A cancelled renewal ends the fetch. Any other renewal failure falls through and counts
          // as a failed attempt.
          if (refreshed.error().kind() == ErrorKind::kCancelled) {
            return std::unexpected(Cancelled());
          }
          print(fmt::format("Failed to refresh token: {}\n", refreshed.error()));
        } else {
          print(fmt::format("Failed to refresh token: {}\n",
                            fmt::format("gave up after {} token refreshes", kMaxRenewalsPerFetch)));
        }
        break;
      }
      case deviceapi::TunnelConfigOutcome::kFailed:
        // The error body is printed with any tunnelSecret value masked.
        print(fmt::format("API returned status {} (attempt {}): {}\n", reply->status, attempt,
                          MaskTunnelSecret(reply->body)));
        break;
    }
    ++attempt;
  }
  return Fail("failed to fetch tunnel config after {} attempts", kFetchAttempts);
}

// One verbose pass with no retries: a health check, then the fetch, and any failure returns at
// once. The exception is a 401, which renews the token and starts the pass again from the health
// check, up to kMaxRenewalsPerFetch times.
Result<json::Json> FetchTunnelCredentials(const TunnelContext& context, const FetchTimings& timings,
                                          std::stop_token stop) {
  console::Console& console = context.report.console();
  deviceapi::Session& session = context.session;
  std::string base = session.base_url();
  if (const size_t at = base.find("localhost"); at != std::string::npos) {
    base.replace(at, std::string_view("localhost").size(), "127.0.0.1");
  }
  for (int renewals = 0;; ++renewals) {
    console.Write("Testing API connectivity...\n");
    console.Write(fmt::format("Health check URL: {}/health\n", base));
    // The health check must succeed before any fetch, and its error is returned unchanged.
    auto health = ClientFor(context, base, timings, stop).CheckHealth();
    if (!health) {
      console.Write(fmt::format("Health check failed: {}\n", health.error()));
      return std::unexpected(health.error());
    }
    console.Write(fmt::format("Health check successful: {}\n", *health));

    console.Write(fmt::format("Fetching tunnel config from: {}/api/tunnel/config\n", base));
    console.Write(fmt::format("Device ID: {}\n", session.device_id()));
    console.Write(fmt::format("Access Token (first 20 chars): {}...\n",
                              TokenPreview(session.access_token())));
    console.Write("Creating HTTP request...\n");
    console.Write("Setting headers...\n");
    console.Write("Creating HTTP client...\n");
    console.Write("Making HTTP request...\n");
    deviceapi::TunnelConfigOptions options = deviceapi::TunnelConfigOptions::CredentialsProbe();
    options.timeout = timings.credentials;
    auto reply = ClientFor(context, base, timings, stop).FetchTunnelConfig(options);
    if (!reply) {
      console.Write(fmt::format("HTTP request failed: {}\n", reply.error()));
      // The label depends only on the error kind: kCancelled gets one label, every other request
      // error the other.
      console.Write(fmt::format("Error type: {}\n", reply.error().kind() == ErrorKind::kCancelled
                                                        ? "*tarnix.Cancelled"
                                                        : "*http.TransportError"));
      return std::unexpected(reply.error());
    }
    console.Write(fmt::format("Got response status: {}\n", reply->status));
    console.Write(fmt::format("Response headers: {}\n", DescribeHeaders(reply->headers)));

    if (reply->status == 200) {
      console.Write("Reading response body...\n");
      // The body is masked once and used for both the preview and the raw dump. The length printed
      // is that of the unmasked body.
      const std::string masked = MaskTunnelSecret(reply->body);
      console.Write(fmt::format("Response body length: {} bytes\n", reply->body.size()));
      // substr stops at the end, so a body shorter than kBodyPreviewBytes is shown whole.
      console.Write(
          fmt::format("Response body preview: {}\n", masked.substr(0, kBodyPreviewBytes)));
      auto document = reply->Document();
      if (!document) {
        console.Write(fmt::format("Failed to decode JSON: {}\n", document.error()));
        console.Write(fmt::format("Raw response: {}\n", masked));
        return std::unexpected(document.error());
      }
      console.Write(fmt::format("API response keys: {}\n", console::FormatList(Keys(*document))));
      if (auto data = document->find("data"); data != document->end() && data->is_object()) {
        console.Write(fmt::format("Data keys: {}\n", console::FormatList(Keys(*data))));
        console.Write("Successfully fetched tunnel config\n");
        return *data;
      }
      // A copy is used so the top-level tunnelSecret can be masked before the whole response is
      // printed.
      json::Json shown = *document;
      for (auto& [key, member] : shown.items()) {
        if (key == "tunnelSecret") member = "***";
      }
      if (auto data = shown.find("data"); data != shown.end() && data->is_object()) {
        if (data->contains("tunnelSecret")) (*data)["tunnelSecret"] = "***";
      }
      console.Write("Invalid response format: missing data field\n");
      console.Write(fmt::format("Full response: {}\n", Describe(shown)));
      return Fail("invalid response format: missing data field");
    }
    if (reply->status == 401) {
      console.Write("Token expired during tunnel credentials fetch, refreshing...\n");
      // The limit is checked before renewing, so with a limit of 1 the second 401 in one call
      // gives up without trying another renewal.
      if (renewals >= kMaxRenewalsPerFetch) {
        const Error gave_up(fmt::format("gave up after {} token refreshes", kMaxRenewalsPerFetch));
        console.Write(fmt::format("Failed to refresh token: {}\n", gave_up));
        return Wrap(gave_up, "token refresh failed");
      }
      if (auto refreshed = session.RefreshAccessToken(stop); !refreshed) {
        console.Write(fmt::format("Failed to refresh token: {}\n", refreshed.error()));
        return Wrap(refreshed.error(), "token refresh failed");
      }
      // This line goes through the report, which stays quiet when the node is. The rest of the
      // trace is written straight to the console.
      context.report.Print("Access token refreshed successfully\n");
      console.Write("Retrying tunnel credentials fetch with new token...\n");
      continue;
    }
    // Any status other than 200 or 401 ends the call, with the masked body in both the console
    // line and the returned error.
    const std::string body = MaskTunnelSecret(reply->body);
    console.Write(fmt::format("API returned status {}: {}\n", reply->status, body));
    return Fail("API returned status {}: {}", reply->status, body);
  }
}

}  // namespace tarnix::tunnel
