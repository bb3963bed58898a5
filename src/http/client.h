// The HTTP client every outside call goes through: one request, one whole answer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tarnix::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent once each, names in canonical capitalisation ("x-device-id" goes out as "X-Device-Id").
  Headers headers;
  std::string body;
  // Overall limit for connecting, sending and reading the whole answer; nullopt waits as long as
  // the transport allows.
  std::optional<std::chrono::milliseconds> timeout;
  // Transport settings some callers need: a fresh connection for this request, and separate
  // limits for the TLS handshake and for the response headers to arrive.
  bool disable_keep_alive = false;
  std::optional<std::chrono::milliseconds> tls_handshake_timeout;
  std::optional<std::chrono::milliseconds> response_header_timeout;
  // A PEM file of certificate authorities trusted instead of the system's, for a service with a
  // private authority (and for tests' TLS fakes). Empty trusts the system's authorities.
  std::string ca_file;
  // Takes the final answer's body piece by piece instead of Response::body, so a large download
  // never sits in memory whole; `head` holds the final answer's status and headers (its body
  // stays empty). Returning false aborts the transfer, which then fails (kind kBodyReadFailed,
  // "body refused by the receiver"). Called on the thread running Send. Empty keeps the body in
  // Response::body (at most 512 MiB).
  std::function<bool(const struct Response& head, std::string_view piece)> body_sink;
  // Follows a redirect only to an https address, or to plain http on this computer itself
  // (IsHttpsOrLocal); any other redirect fails the request before it is followed, with the cause
  // "redirect to <url> refused: it leaves https". For requests whose answer is trusted because it
  // came over TLS, such as a release download. Off: every http and https redirect is followed.
  bool https_only_redirects = false;
  // Cancels the request when a stop is requested, from any thread, at any stage (looking up the
  // name, connecting, sending, waiting, reading): Send wakes at once and returns within about a
  // millisecond. The default token never stops.
  std::stop_token stop;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // Set by Send: when the status line and headers of this answer (not of a redirect or an interim
  // 1xx answer before it) had arrived, before its body was read. A caller that notes the time just
  // before Send measures the server's response time up to here. Unused by the server.
  std::chrono::steady_clock::time_point headers_received_at;

  // The first header with this name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// Sends the request and reads the whole answer. Any status is a Response; only a transport
// failure is an error, whose text names the method and URL and the cause, for example
// `Post "http://127.0.0.1:3443/api/auth/login": connection refused`; a time-out says so.
// When the status line and headers of the final answer arrived but the body broke off (the
// connection closed early, the time-out ran out, the body was too large), the error is of kind
// ErrorKind::kBodyReadFailed and its text is the cause alone: callers report that as a failure to
// read the answer, not to send. A failure while following a redirect is a failure to send.
// A request cancelled through Request::stop fails with kind ErrorKind::kCancelled and the text
// `Get "<url>": request cancelled`, whatever stage it was in.
// A libcurl option that could not be set fails the request before anything is sent
// (`Get "<url>": failed to set libcurl option CURLOPT_URL: <libcurl's reason>`), so a request
// never goes out without its protocol restriction or certificate check.
// Redirects are followed (ten at most; to https or local addresses only with
// Request::https_only_redirects). The proxy of the environment applies
// (ProxyFromEnvironment); HTTPS verifies certificates.
// On Windows the client is WinHTTP's: the environment's proxy when set, else the system's proxy
// settings (this computer itself is always reached directly); certificates are checked against
// the system's store, and a request with Request::ca_file fails, as WinHTTP cannot take one.
// Thread-safe: each call uses its own handles; a stop of Request::stop may be requested from any
// thread while the call runs.
Result<Response> Send(const Request& request);

// Whether a request to `url` is safe from whoever sits on the way: an https address, or plain
// http to this computer itself (a loopback address, "localhost" or a name under ".localhost").
bool IsHttpsOrLocal(std::string_view url);

// The proxy a request to `url` goes through, from the variables users set for every tool:
// HTTPS_PROXY for https URLs, HTTP_PROXY for http ones, ALL_PROXY for either (each name in upper
// case first, then lower case). None for a request to this computer itself (localhost, a
// loopback address), so a local Device API is reached directly; NO_PROXY is applied by libcurl.
std::optional<std::string> ProxyFromEnvironment(std::string_view url);

// "x-device-id" -> "X-Device-Id": the first letter and every letter after "-" upper case, the
// rest lower case.
std::string CanonicalHeaderName(std::string_view name);

}  // namespace tarnix::http
