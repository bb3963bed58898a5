// A peer that accepts one connection on 127.0.0.1 and does what the test says with it: for
// clients that must give up on a server that never answers, or never finishes a TLS handshake.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <thread>
#include <utility>

namespace tarnix::testing {

// Opens the acceptor on a free port of 127.0.0.1 and returns the port.
inline int ListenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

// Connects to the port on 127.0.0.1 and lets go at once: a connection of our own ends a wait in
// accept when no client came.
inline void WakeAcceptOn(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket wake(io);
  boost::system::error_code ignored;
  wake.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
               ignored);
}

// Accepts one connection, hands it to `serve` (none: holds it without saying anything) and keeps
// it open until destruction.
class OneConnectionServer {
 public:
  using Serve = std::function<void(boost::asio::ip::tcp::socket&)>;

  explicit OneConnectionServer(Serve serve = {}) : acceptor_(io_) {
    port_ = ListenOnLoopback(acceptor_);
    thread_ = std::jthread([this, serve = std::move(serve)] {
      boost::system::error_code error;
      acceptor_.accept(socket_, error);
      if (!error && serve) serve(socket_);
    });
  }
  ~OneConnectionServer() {
    WakeAcceptOn(port_);
    thread_.join();
  }
  OneConnectionServer(const OneConnectionServer&) = delete;
  OneConnectionServer& operator=(const OneConnectionServer&) = delete;

  int port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket socket_{io_};
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace tarnix::testing
