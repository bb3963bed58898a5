// The network side of the test clients, on Asio and Beast.
#include "tests/support/http_clients.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tarnix::http::testing {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using ErrorCode = boost::system::error_code;

// Clients that block with a deadline, each on its own io_context. A read starts one asynchronous
// operation and runs the context until the deadline. On timeout it cancels the operation and
// drains the context, so the completion handler, which captures stack locals, runs before the
// function returns. RawConnection collects every byte it receives into one string, and its waits
// check that string again after each chunk. WebSocketClient connects and does the handshake in its
// constructor, and keeps the handshake error and the last read error for open() and
// ClosedByServer().
struct RawConnection::State {
  net::io_context io;
  net::ip::tcp::socket socket{io};
  bool connected = false;
  bool closed = false;
  std::string received;

  void ReadSome(std::chrono::steady_clock::time_point until) {
    std::array<char, 16384> buffer;
    bool done = false;
    // The handler captures buffer and done by reference, so it must have run before ReadSome
    // returns; the drain below makes sure of that.
    socket.async_read_some(net::buffer(buffer), [&](ErrorCode error, std::size_t size) {
      done = true;
      // This is our own cancel after a timeout: it adds no data and does not mark the connection
      // closed, and the caller's loop then sees that the deadline has passed.
      if (error == net::error::operation_aborted) return;
      if (error) {
        // Any other error, end of stream included, counts as the server closing, which ends every
        // read loop.
        closed = true;
      } else {
        received.append(buffer.data(), size);
      }
    });
    // restart is required because a context that ran out of work stays stopped and would not run
    // again.
    io.restart();
    io.run_until(until);
    // The deadline passed with the read still pending, so cancel it and run until the aborted
    // handler has completed.
    if (!done) {
      socket.cancel();
      io.restart();
      io.run();
    }
  }
};

RawConnection::RawConnection(int port) : state_(std::make_unique<State>()) {
  ErrorCode error;
  state_->socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                         error);
  // A failed connect only leaves connected false; later reads then fail and mark the connection
  // closed.
  state_->connected = !error;
}

RawConnection::~RawConnection() = default;

bool RawConnection::connected() const { return state_->connected; }

bool RawConnection::Send(std::string_view bytes) {
  ErrorCode error;
  net::write(state_->socket, net::buffer(bytes.data(), bytes.size()), error);
  return !error;
}

std::string RawConnection::ReadUntil(std::string_view needle, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  // Each pass searches all the text received so far, so a needle split across two chunks is still
  // found, and a needle that has already arrived returns at once.
  while (state_->received.find(needle) == std::string::npos && !state_->closed &&
         std::chrono::steady_clock::now() < until) {
    state_->ReadSome(until);
  }
  return state_->received;
}

std::string RawConnection::ReadUntilCount(std::string_view needle, size_t count,
                                          std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (Count(needle) < count && !state_->closed && std::chrono::steady_clock::now() < until) {
    state_->ReadSome(until);
  }
  return state_->received;
}

size_t RawConnection::Count(std::string_view needle) const {
  size_t found = 0;
  const std::string& text = state_->received;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++found;
  }
  return found;
}

std::string RawConnection::ReadUntilClosed(std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!state_->closed && std::chrono::steady_clock::now() < until) state_->ReadSome(until);
  return state_->received;
}

bool RawConnection::closed() const { return state_->closed; }
const std::string& RawConnection::received() const { return state_->received; }

void RawConnection::Close() {
  ErrorCode ignored;
  // Only the socket closes; received and closed keep their values.
  state_->socket.close(ignored);
}

struct WebSocketClient::State {
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws{io};
  websocket::response_type response;
  ErrorCode handshake_error;
  ErrorCode last_error;
};

WebSocketClient::WebSocketClient(int port, std::string host, std::optional<std::string> origin,
                                 std::string target)
    : state_(std::make_unique<State>()) {
  ErrorCode error;
  // Connects the TCP socket under the WebSocket layer; the handshake follows on the same socket.
  boost::beast::get_lowest_layer(state_->ws)
      .connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, error);
  if (error) {
    state_->handshake_error = error;
    return;
  }
  state_->ws.set_option(
      websocket::stream_base::decorator([origin](websocket::request_type& request) {
        if (origin) request.set(boost::beast::http::field::origin, *origin);
      }));
  // A rejected handshake sets handshake_error, and response still holds the server's status and
  // headers for status() and ResponseHeader().
  state_->ws.handshake(state_->response, host, target, state_->handshake_error);
}

WebSocketClient::~WebSocketClient() = default;

bool WebSocketClient::open() const { return !state_->handshake_error; }
unsigned WebSocketClient::status() const { return state_->response.result_int(); }

std::string WebSocketClient::ResponseHeader(std::string_view name) const {
  return std::string(state_->response[boost::beast::string_view(name.data(), name.size())]);
}

bool WebSocketClient::Write(const std::string& text) {
  ErrorCode error;
  state_->ws.write(net::buffer(text), error);
  return !error;
}

std::optional<std::string> WebSocketClient::Read(std::chrono::milliseconds patience) {
  boost::beast::flat_buffer buffer;
  std::optional<ErrorCode> result;
  // Same pattern as RawConnection::ReadSome: result is captured by reference, so the context must
  // be drained before returning.
  state_->ws.async_read(buffer, [&](ErrorCode error, std::size_t) { result = error; });
  state_->io.restart();
  state_->io.run_for(patience);
  if (!result) {
    // A timeout leaves last_error unchanged, so ClosedByServer still reflects the last read that
    // failed.
    boost::beast::get_lowest_layer(state_->ws).cancel();
    state_->io.restart();
    state_->io.run();
    return std::nullopt;
  }
  if (*result) {
    // websocket::error::closed here means the server sent a close frame, whose code the stream
    // keeps for CloseCode().
    state_->last_error = *result;
    return std::nullopt;
  }
  return boost::beast::buffers_to_string(buffer.data());
}

bool WebSocketClient::GotText() const { return state_->ws.got_text(); }

bool WebSocketClient::ClosedByServer() const {
  return state_->last_error == websocket::error::closed;
}

int WebSocketClient::CloseCode() const { return static_cast<int>(state_->ws.reason().code); }

void WebSocketClient::CloseNormally() { state_->ws.close(websocket::close_code::normal); }

}  // namespace tarnix::http::testing
