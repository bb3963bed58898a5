// The hosts a server answers for: the Host header read as a host, and the usual list of own names.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::http {

// The host a Host header value names, in the one form allowed-host checks compare: ASCII lower
// case, without the port, without one trailing dot ("localhost." is "localhost"), an IPv6 address
// without its brackets and in its shortest form ("[0:0::1]:4222" is "::1"). Nullopt when the
// value names no host: empty, user information ("a@b"), a port that is no number, an unclosed
// bracket.
std::optional<std::string> HostFromHeader(std::string_view value);

// The host of an http or https URL ("box.tunnel.example" for "https://box.tunnel.example/"), in
// lower case; "" for anything else.
std::string UrlHost(std::string_view url);

// The names and addresses a server on this machine answers for, so that a web page whose own
// name was rebound to a local address (its requests then carry its name in Host) is refused.
// Built by one thread before it is used; Allows is then safe from any thread.
//
// Hosts compare in the form HostFromHeader gives, without regard to case. An IPv4 address mapped
// into IPv6 ("::ffff:127.0.0.1") counts as the IPv4 address.
class HostAllowList {
 public:
  // Allows nothing until told.
  HostAllowList() = default;

  // "localhost", names under it ("app.localhost", which browsers resolve to this machine
  // themselves), 127.0.0.0/8 and ::1.
  HostAllowList& AllowLoopback();
  // One of this machine's own addresses, IPv4 or IPv6 (brackets optional). False, and nothing
  // added, when the text is no address.
  bool AllowAddress(std::string_view address);
  // This machine's host name, which the local network also resolves with ".local" appended: both
  // forms are allowed, whichever of them is given.
  HostAllowList& AllowHostName(std::string_view name);
  // Exactly this host, such as the tunnel's public host name.
  HostAllowList& AllowHost(std::string_view host);
  // Every host strictly under this domain: for "tunnel.example", "a.tunnel.example" and
  // "b.a.tunnel.example", not "tunnel.example" itself (allow that with AllowHost when wanted) and
  // not "eviltunnel.example".
  HostAllowList& AllowSubdomainsOf(std::string_view domain);

  // Whether `host`, in the form HostFromHeader gives, is one of the allowed.
  bool Allows(std::string_view host) const;

  // Allows as the predicate ServerOptions::allowed_host takes; holds a copy of the list.
  std::function<bool(std::string_view host)> Predicate() const;

 private:
  bool loopback_ = false;
  std::vector<std::string> addresses_;  // canonical, IPv4 for mapped addresses
  std::vector<std::string> hosts_;      // lower case, without trailing dot
  std::vector<std::string> domains_;    // lower case, without trailing dot
};

}  // namespace tarnix::http
