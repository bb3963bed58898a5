// Reading the Host header as a host, and the allowed-host list.
#include "http/host_allow_list.h"

#include <algorithm>
#include <array>
#include <boost/url/authority_view.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include "common/strings.h"

namespace tarnix::http {
namespace {

namespace urls = boost::urls;

constexpr std::string_view kLocalhost = "localhost";
constexpr std::string_view kLocalSuffix = ".local";

std::string CanonicalAddress(const urls::ipv4_address& address) { return address.to_string(); }

std::string CanonicalAddress(const urls::ipv6_address& address) {
  if (address.is_v4_mapped()) {
    std::array<unsigned char, 16> bytes = address.to_bytes();
    std::array<unsigned char, 4> v4{bytes[12], bytes[13], bytes[14], bytes[15]};
    return urls::ipv4_address(v4).to_string();
  }
  return address.to_string();
}

// The address in the form the list keeps, or nullopt when the text is no address.
std::optional<std::string> ParseAddress(std::string_view text) {
  // Mapped IPv6 text comes back in IPv4 form, so the list holds and compares one spelling per
  // address.
  if (auto v4 = urls::parse_ipv4_address(text)) return CanonicalAddress(*v4);
  if (auto v6 = urls::parse_ipv6_address(text)) return CanonicalAddress(*v6);
  return std::nullopt;
}

bool IsLoopback(std::string_view address) {
  auto v4 = urls::parse_ipv4_address(address);
  if (v4) return v4->is_loopback();
  auto v6 = urls::parse_ipv6_address(address);
  return v6 && v6->is_loopback();
}

// Lower case, without one trailing dot.
std::string NormalName(std::string_view name) {
  // Only one dot goes: "a.." becomes "a.".
  std::string normal = AsciiLower(name);
  if (normal.ends_with('.')) normal.pop_back();
  return normal;
}

// `host` is a name of at least one more label under `domain`.
bool IsStrictlyUnder(std::string_view host, std::string_view domain) {
  // The size check needs room for a label and a dot: "a.x" under "x" has 3 = 1 + 2 characters.
  // Traced on "apps.example": ".apps.example" leaves rest "." (too short), "x..apps.example"
  // leaves "x.." (a dot before the dot), "evilapps.example" leaves "evil" (no dot), and all three
  // are refused.
  if (domain.empty() || host.size() < domain.size() + 2) return false;
  if (!host.ends_with(domain)) return false;
  std::string_view rest = host.substr(0, host.size() - domain.size());
  // "a." before the domain: a separating dot and a label that is not empty.
  return rest.ends_with('.') && rest.size() >= 2 && rest[rest.size() - 2] != '.';
}

}  // namespace

std::string UrlHost(std::string_view url) {
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) return "";
  const std::string scheme = AsciiLower(std::string(parsed->scheme()));
  if (scheme != "http" && scheme != "https") return "";
  return AsciiLower(std::string(parsed->encoded_host()));
}

std::optional<std::string> HostFromHeader(std::string_view value) {
  auto authority = urls::parse_authority(value);
  // User information makes the whole value count as naming no host, even when the host part is
  // fine.
  if (!authority || authority->has_userinfo()) return std::nullopt;
  switch (authority->host_type()) {
    case urls::host_type::ipv4:
      return CanonicalAddress(authority->host_ipv4_address());
    case urls::host_type::ipv6: {
      // Kept as IPv6 here; the list compares a mapped IPv4 address as IPv4.
      return authority->host_ipv6_address().to_string();
    }
    // A bare "." normalizes to empty and yields nullopt.
    case urls::host_type::name: {
      std::string host = NormalName(authority->encoded_host());
      if (host.empty()) return std::nullopt;
      return host;
    }
    // Covers the remaining host types, such as an IPvFuture literal ("[v1.x]") or an empty host
    // (":4222").
    default:
      return std::nullopt;
  }
}

HostAllowList& HostAllowList::AllowLoopback() {
  loopback_ = true;
  return *this;
}

bool HostAllowList::AllowAddress(std::string_view address) {
  // Brackets come off only when both are present, so "[::1" stays as it is and fails to parse.
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  std::optional<std::string> canonical = ParseAddress(address);
  if (!canonical) return false;
  // Repeated addresses are stored again, not merged.
  addresses_.push_back(std::move(*canonical));
  return true;
}

HostAllowList& HostAllowList::AllowHostName(std::string_view name) {
  std::string normal = NormalName(name);
  if (normal.empty()) return *this;
  // Only a name with a label before ".local" is split; ".local" itself is equal in length, takes
  // the other branch and is stored as ".local.local" and ".local".
  if (normal.ends_with(kLocalSuffix) && normal.size() > kLocalSuffix.size()) {
    // "mybox.local" stores "mybox" and "mybox.local".
    hosts_.push_back(normal.substr(0, normal.size() - kLocalSuffix.size()));
    hosts_.push_back(std::move(normal));
  } else {
    // "mybox" stores "mybox.local" and "mybox".
    hosts_.push_back(normal + std::string(kLocalSuffix));
    hosts_.push_back(std::move(normal));
  }
  return *this;
}

HostAllowList& HostAllowList::AllowHost(std::string_view host) {
  std::string normal = NormalName(host);
  if (!normal.empty()) hosts_.push_back(std::move(normal));
  return *this;
}

HostAllowList& HostAllowList::AllowSubdomainsOf(std::string_view domain) {
  std::string normal = NormalName(domain);
  if (!normal.empty()) domains_.push_back(std::move(normal));
  return *this;
}

bool HostAllowList::Allows(std::string_view host_text) const {
  // Normalized again so a value not given in HostFromHeader's form still compares lower case and
  // without a trailing dot.
  std::string host = NormalName(host_text);
  if (host.empty()) return false;
  // Text that parses as an address is checked only against loopback and addresses_, never against
  // host names or domains.
  if (std::optional<std::string> address = ParseAddress(host)) {
    if (loopback_ && IsLoopback(*address)) return true;
    return std::find(addresses_.begin(), addresses_.end(), *address) != addresses_.end();
  }
  // Needs a dot before "localhost", so "app.localhost" passes and "evillocalhost" does not.
  if (loopback_ && (host == kLocalhost || IsStrictlyUnder(host, kLocalhost))) return true;
  if (std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end()) return true;
  return std::any_of(domains_.begin(), domains_.end(),
                     [&](const std::string& domain) { return IsStrictlyUnder(host, domain); });
}

std::function<bool(std::string_view host)> HostAllowList::Predicate() const {
  // The lambda holds a copy of the list, so it outlives this object and ignores later Allow calls
  // on it.
  return [list = *this](std::string_view host) { return list.Allows(host); };
}

}  // namespace tarnix::http
