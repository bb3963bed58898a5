// What every HTTP client of the program shares, whatever sends the request: which redirects
// leave https, proxies from the environment, header names and look-ups.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>

#include "common/strings.h"
#include "http/client.h"
#include "http/text.h"
#include "platform/env.h"

namespace tarnix::http {
namespace {

// A loopback address, "localhost" or a name under ".localhost" (which libcurl, like the resolver
// of every current system, takes to be this computer).
bool IsLocalHost(const boost::urls::url_view& url) {
  const std::string host = AsciiLower(url.encoded_host());
  return (url.host_type() == boost::urls::host_type::ipv4 &&
          url.host_ipv4_address().is_loopback()) ||
         (url.host_type() == boost::urls::host_type::ipv6 &&
          url.host_ipv6_address().is_loopback()) ||
         host == "localhost" || host.ends_with(".localhost");
}

}  // namespace

bool IsHttpsOrLocal(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  if (EqualFold(parsed->scheme(), "https")) return true;
  return EqualFold(parsed->scheme(), "http") && IsLocalHost(*parsed);
}

std::optional<std::string> ProxyFromEnvironment(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  if (IsLocalHost(*parsed)) return std::nullopt;
  const bool https = EqualFold(parsed->scheme(), "https");
  for (const char* name : {https ? "HTTPS_PROXY" : "HTTP_PROXY",
                           https ? "https_proxy" : "http_proxy", "ALL_PROXY", "all_proxy"}) {
    if (auto value = platform::GetEnv(name); value && !value->empty()) return *value;
  }
  return std::nullopt;
}

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string canonical(name);
  for (char c : name) {
    if (!IsTokenChar(c)) return canonical;
  }
  bool upper = true;
  for (char& c : canonical) {
    auto byte = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(byte) : std::tolower(byte));
    upper = c == '-';
  }
  return canonical;
}

}  // namespace tarnix::http
