// Raw TCP and WebSocket clients and small waiting helpers for the server tests; every wait is
// bounded so a fault fails a test instead of hanging it.
#pragma once

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/eventually.h"

namespace tarnix::http::testing {

// Longest any test waits for something that should happen promptly.
inline constexpr std::chrono::seconds kPatience{10};

// A gate a handler waits at until the test opens it (or the server stops the handler); the test
// can wait until a handler arrived.
class Gate {
 public:
  void Arrive(std::stop_token stop) {
    std::unique_lock lock(mu_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return open_; });
  }
  bool WaitArrived() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return arrived_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  bool arrived_ = false;  // guarded by mu_
  bool open_ = false;     // guarded by mu_
};

// Every test of the server core waits with the one shared helper.
using ::tarnix::testing::Eventually;

// A plain TCP connection to 127.0.0.1 that sends bytes as given and collects what comes back.
class RawConnection {
 public:
  explicit RawConnection(int port) : socket_(io_) {
    boost::system::error_code error;
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                    error);
    connected_ = !error;
  }

  bool connected() const { return connected_; }

  // False when the server already closed the connection.
  bool Send(std::string_view bytes) {
    boost::system::error_code error;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), error);
    return !error;
  }

  // Reads until `needle` has arrived (everything received so far is returned), the server
  // closed the connection, or `patience` passed.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds patience = kPatience) {
    auto until = std::chrono::steady_clock::now() + patience;
    while (received_.find(needle) == std::string::npos && !closed_ &&
           std::chrono::steady_clock::now() < until) {
      ReadSome(until);
    }
    return received_;
  }

  // Reads until `needle` has arrived `count` times.
  std::string ReadUntilCount(std::string_view needle, size_t count,
                             std::chrono::milliseconds patience = kPatience) {
    auto until = std::chrono::steady_clock::now() + patience;
    while (Count(needle) < count && !closed_ && std::chrono::steady_clock::now() < until) {
      ReadSome(until);
    }
    return received_;
  }

  size_t Count(std::string_view needle) const {
    size_t found = 0;
    for (size_t at = received_.find(needle); at != std::string::npos;
         at = received_.find(needle, at + needle.size())) {
      ++found;
    }
    return found;
  }

  // Reads until the server closed the connection or `patience` passed.
  std::string ReadUntilClosed(std::chrono::milliseconds patience = kPatience) {
    auto until = std::chrono::steady_clock::now() + patience;
    while (!closed_ && std::chrono::steady_clock::now() < until) ReadSome(until);
    return received_;
  }

  bool closed() const { return closed_; }
  const std::string& received() const { return received_; }
  void Close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  void ReadSome(std::chrono::steady_clock::time_point until) {
    std::array<char, 16384> buffer;
    bool done = false;
    socket_.async_read_some(boost::asio::buffer(buffer),
                            [&](boost::system::error_code error, std::size_t size) {
                              done = true;
                              if (error == boost::asio::error::operation_aborted) return;
                              if (error) {
                                closed_ = true;
                              } else {
                                received_.append(buffer.data(), size);
                              }
                            });
    io_.restart();
    io_.run_until(until);
    if (!done) {
      socket_.cancel();
      io_.restart();
      io_.run();
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

// A WebSocket client. The handshake sends `host` as the Host header and, when given, `origin`.
class WebSocketClient {
 public:
  WebSocketClient(int port, std::string host, std::optional<std::string> origin,
                  std::string target = "/ws")
      : ws_(io_) {
    boost::system::error_code error;
    boost::beast::get_lowest_layer(ws_).connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, error);
    if (error) {
      handshake_error_ = error;
      return;
    }
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [origin](boost::beast::websocket::request_type& request) {
          if (origin) request.set(boost::beast::http::field::origin, *origin);
        }));
    ws_.handshake(response_, host, target, handshake_error_);
  }

  bool open() const { return !handshake_error_; }
  // The server's answer to the handshake: 101 when accepted.
  unsigned status() const { return response_.result_int(); }
  const boost::beast::websocket::response_type& response() const { return response_; }

  bool Write(const std::string& text) {
    boost::system::error_code error;
    ws_.write(boost::asio::buffer(text), error);
    return !error;
  }

  // The next text frame, or nullopt when the connection ended or `patience` passed.
  std::optional<std::string> Read(std::chrono::milliseconds patience = kPatience) {
    boost::beast::flat_buffer buffer;
    std::optional<boost::system::error_code> result;
    ws_.async_read(buffer, [&](boost::system::error_code error, std::size_t) { result = error; });
    io_.restart();
    io_.run_for(patience);
    if (!result) {
      boost::beast::get_lowest_layer(ws_).cancel();
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    if (*result) {
      last_error_ = *result;
      return std::nullopt;
    }
    return boost::beast::buffers_to_string(buffer.data());
  }

  // Why the last Read ended without a frame (closed, with ws().reason() telling the code).
  boost::system::error_code last_error() const { return last_error_; }
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws() { return ws_; }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::websocket::response_type response_;
  boost::system::error_code handshake_error_;
  boost::system::error_code last_error_;
};

}  // namespace tarnix::http::testing
