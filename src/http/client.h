// The HTTP client every outside call goes through: one request, one whole answer.
#pragma once

#include <chrono>
#include <optional>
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
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;

  // The first header with this name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// Sends the request and reads the whole answer. Any status is a Response; only a transport
// failure is an error, whose text names the method and URL and the cause, for example
// `Post "http://127.0.0.1:3443/api/auth/login": connection refused`; a time-out says so.
// When the status line and headers arrived but the body broke off (the connection closed early,
// the time-out ran out, the body was too large), the error is tagged kBodyReadFailed and its text
// is the cause alone: callers report that as a failure to read the answer, not to send.
// The proxy of the environment applies (ProxyFromEnvironment); HTTPS verifies certificates.
// Thread-safe: each call uses its own handle.
Result<Response> Send(const Request& request);

// The proxy a request to `url` goes through, from the variables users set for every tool:
// HTTPS_PROXY for https URLs, HTTP_PROXY for http ones, ALL_PROXY for either (each name in upper
// case first, then lower case). None for a request to this computer itself (localhost, a
// loopback address), so a local Device API is reached directly; NO_PROXY is applied by libcurl.
std::optional<std::string> ProxyFromEnvironment(std::string_view url);

// The code of a Send error whose answer arrived without its whole body.
inline constexpr int kBodyReadFailed = 1;

// "x-device-id" -> "X-Device-Id": the first letter and every letter after "-" upper case, the
// rest lower case.
std::string CanonicalHeaderName(std::string_view name);

}  // namespace tarnix::http
