// The listener: owns the bound port and hands each accepted connection to an HTTP session
// (server internal).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "http/server_net.h"
#include "http/server_state.h"

namespace tarnix::http::detail {

// Accepts connections on its own strand for as long as the port is open. A connection beyond
// options.max_connections is closed as soon as it is accepted. Open, port and Close are called
// from the server's owning thread; Open before Run, Close at most once after it.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(State& state, net::io_context& io);

  // Binds and listens. Fails with "listen tcp <name>:<port>: <cause>" (`name` is the address
  // unless given); the port is then closed again and the listener unused. An address the host does
  // not have fails with an error of kind kAddressUnavailable.
  Status Open(const std::string& address, int port,
              const std::optional<std::string>& name = std::nullopt);

  // The bound port, after a successful Open.
  int port() const { return port_; }

  // Starts accepting on the network threads.
  void Run();

  // Closes the port and waits until it is closed, so a new server can bind it at once. Must not be
  // called on a network thread.
  void Close();

 private:
  void Accept();
  void OnAccept(ErrorCode error, tcp::socket socket);

  State& state_;
  net::io_context& io_;
  tcp::acceptor acceptor_;   // on its strand
  net::steady_timer retry_;  // on the acceptor's strand
  int port_ = 0;             // written by Open before the network threads start
};

}  // namespace tarnix::http::detail
