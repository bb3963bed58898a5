// Names and small helpers the server's Beast files share (server internal; included only by the
// listener and session files).
#pragma once

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

#include "platform/files.h"

namespace tarnix::http::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = beast::error_code;
// A request as read off the wire, kept whole for a WebSocket handshake.
using WireRequest = bhttp::request<bhttp::string_body>;

// An operating-system error in the words the rest of the program uses for it.
inline std::string ErrorText(const ErrorCode& error) {
  if (error.category() == boost::system::system_category()) {
    return platform::SystemErrorText(error.value());
  }
  return error.message();
}

// "127.0.0.1:53312", "[::1]:53312"; an IPv4 client of a dual-stack socket shows as IPv4.
inline std::string EndpointText(const tcp::endpoint& endpoint) {
  net::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace tarnix::http::detail
