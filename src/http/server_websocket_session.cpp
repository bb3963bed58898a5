// The WebSocket session: handshake, read loop, the one writer, closing, keep-alive pings.
#include "http/server_websocket_session.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "http/websocket_link.h"

namespace tarnix::http::detail {
namespace {

namespace websocket = beast::websocket;

// One upgraded connection. Reads frames one at a time and hands each to on_message on the
// callback thread, reading the next once it returned; writes the frames its handle queued, one at
// a time; pings a quiet client and cuts off one that stays silent (options.websocket_idle_timeout,
// Beast's keep-alive pings). Ends, and calls on_close on the callback thread, when the read loop
// ends for any reason.
class WebSocketSession final : public Session, public WebSocketTransport {
 public:
  WebSocketSession(State& state, ConnectionSlot slot, tcp::socket socket, std::string remote)
      : Session(state, std::move(slot)),
        ws_(std::move(socket)),
        link_(std::make_shared<WebSocket::Link>(state.options.websocket_queue_limit,
                                                std::move(remote))) {}

  // On the strand the socket came with.
  void Run(WireRequest upgrade, ServerRequest request, const WebSocketHandler* handler) {
    if (!Register()) return;
    websocket::stream_base::timeout timeouts{};
    // Bounds the opening and the closing handshake.
    timeouts.handshake_timeout = state_.options.websocket_close_timeout;
    // A ping after half the idle time without a frame from the client, the cut after all of it:
    // any frame, the answer to the ping included, counts.
    timeouts.idle_timeout = state_.options.websocket_idle_timeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    // Beast names itself and its version when the field is missing; the product name alone
    // tells a stranger less.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(bhttp::field::server, "tarnix"); }));
    ws_.read_message_max(state_.options.max_body_bytes);
    beast::get_lowest_layer(ws_).expires_never();
    upgrade_ = std::move(upgrade);
    ws_.async_accept(
        upgrade_, [self = Self(), request = std::move(request), handler](ErrorCode error) mutable {
          self->OnAccept(error, std::move(request), handler);
        });
  }

  void BeginShutdown() override {
    net::post(ws_.get_executor(), [self = Self()] {
      {
        std::lock_guard lock(self->link_->mu);
        self->link_->open = false;
      }
      // A client that is not taking the frame being written would not take the close either.
      if (!self->accepted_ || self->write_in_flight_) {
        self->Cut();
      } else {
        self->CloseHandshake(websocket::close_code::going_away);
      }
    });
  }

  void Abort() override {
    {
      std::lock_guard lock(link_->mu);
      link_->open = false;
      link_->detached = true;
      link_->transport.reset();
    }
    net::post(ws_.get_executor(), [self = Self()] { self->Cut(); });
  }

  void StartWriting() override {
    net::post(ws_.get_executor(), [self = Self()] { self->WriteNext(); });
  }
  void StartClosing() override {
    net::post(ws_.get_executor(),
              [self = Self()] { self->CloseHandshake(websocket::close_code::normal); });
  }
  void Drop() override {
    net::post(ws_.get_executor(), [self = Self()] { self->Cut(); });
  }

 private:
  std::shared_ptr<WebSocketSession> Self() {
    return std::static_pointer_cast<WebSocketSession>(shared_from_this());
  }

  void OnAccept(ErrorCode error, ServerRequest request, const WebSocketHandler* handler) {
    if (error) {
      Log(fmt::format("WebSocket upgrade error: {}", ErrorText(error)));
      return;
    }
    accepted_ = true;
    ws_.text(true);
    {
      std::lock_guard lock(link_->mu);
      if (link_->detached) return;
      link_->transport = std::static_pointer_cast<WebSocketTransport>(Self());
    }
    auto handle = std::make_shared<WebSocket>(link_);
    bool submitted =
        state_.handlers.Submit([self = Self(), request = std::move(request), handler, handle] {
          WebSocketCallbacks callbacks;
          try {
            callbacks = (*handler)(request, handle);
          } catch (const std::exception& exception) {
            self->Log(
                fmt::format("WebSocket handler for {} failed: {}", request.path, exception.what()));
            handle->Close();
          }
          net::post(self->ws_.get_executor(), [self, callbacks = std::move(callbacks)] {
            self->callbacks_ = callbacks;
            self->ReadFrame();
          });
        });
    if (!submitted) {
      // Every handler thread is busy and the queue is full; the handshake already succeeded, so
      // the refusal is the close code that asks the client to come back later.
      ReadFrame();
      CloseHandshake(websocket::close_code::try_again_later);
    }
  }

  void ReadFrame() {
    ws_.async_read(read_buffer_,
                   [self = Self()](ErrorCode error, std::size_t) { self->OnFrame(error); });
  }

  void OnFrame(ErrorCode error) {
    if (error) {
      End();
      return;
    }
    if (!callbacks_.on_message) {
      read_buffer_.consume(read_buffer_.size());
      ReadFrame();
      return;
    }
    std::string message = beast::buffers_to_string(read_buffer_.data());
    read_buffer_.consume(read_buffer_.size());
    // callbacks_ is set before the first read and never changes afterwards, so the callback
    // thread may read it.
    bool submitted = state_.callbacks.Submit([self = Self(), message = std::move(message)] {
      try {
        self->callbacks_.on_message(message);
      } catch (const std::exception& exception) {
        self->Log(fmt::format("WebSocket message handler failed: {}", exception.what()));
      }
      net::post(self->ws_.get_executor(), [self] { self->ReadFrame(); });
    });
    // Refused only while the server is torn down.
    if (!submitted) Cut();
  }

  // The read loop ended: the connection is over.
  void End() {
    {
      std::lock_guard lock(link_->mu);
      link_->open = false;
    }
    closing_ = true;
    beast::get_lowest_layer(ws_).close();
    if (callbacks_.on_close) {
      // The task does not hold this session: the connection is over, and a shutdown waiting for
      // connections must not wait for a callback that may itself wait for the shutdown's caller.
      state_.callbacks.Submit([on_close = callbacks_.on_close, &state = state_] {
        try {
          on_close();
        } catch (const std::exception& exception) {
          state.log(fmt::format("WebSocket close handler failed: {}", exception.what()));
        }
      });
    }
  }

  void WriteNext() {
    if (write_in_flight_ || closing_) return;
    std::shared_ptr<const std::string> message;
    bool close = false;
    {
      std::lock_guard lock(link_->mu);
      if (link_->queue.empty()) {
        link_->writing = false;
        close = link_->close_requested;
      } else {
        message = link_->queue.front();
      }
    }
    if (!message) {
      if (close) CloseHandshake(websocket::close_code::normal);
      return;
    }
    write_in_flight_ = true;
    ws_.async_write(net::buffer(*message), [self = Self(), message](ErrorCode error, std::size_t) {
      self->OnWritten(error);
    });
  }

  void OnWritten(ErrorCode error) {
    write_in_flight_ = false;
    if (error) {
      Cut();
      return;
    }
    {
      std::lock_guard lock(link_->mu);
      if (!link_->queue.empty()) link_->queue.pop_front();
    }
    WriteNext();
  }

  void CloseHandshake(websocket::close_code code) {
    if (closing_) return;
    if (!accepted_) {
      Cut();
      return;
    }
    closing_ = true;
    {
      std::lock_guard lock(link_->mu);
      link_->open = false;
    }
    // The pending read ends once the client answered (or the handshake timed out).
    ws_.async_close(code, [self = Self()](ErrorCode error) {
      if (error) beast::get_lowest_layer(self->ws_).close();
    });
  }

  // Without closing handshake; pending operations end with an error and the read loop ends.
  void Cut() {
    closing_ = true;
    {
      std::lock_guard lock(link_->mu);
      link_->open = false;
    }
    // Cancelled before the close: on Windows (under Wine at least) a close alone leaves a write
    // to a client that stopped reading pending, and with it the session, for good.
    ErrorCode ignored;
    beast::get_lowest_layer(ws_).socket().cancel(ignored);
    beast::get_lowest_layer(ws_).close();
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<WebSocket::Link> link_;
  WireRequest upgrade_;
  beast::flat_buffer read_buffer_;
  WebSocketCallbacks callbacks_;
  bool accepted_ = false;  // the opening handshake succeeded
  bool write_in_flight_ = false;
  bool closing_ = false;  // the closing handshake started or the socket is closed
};

}  // namespace

bool IsWebSocketUpgrade(const WireRequest& message) { return websocket::is_upgrade(message); }

std::optional<std::string> WebSocketHandshakeProblem(const WireRequest& message) {
  if (!websocket::is_upgrade(message)) return "is not a WebSocket handshake";
  if (message.version() != 11) return "needs HTTP/1.1";
  if (message[bhttp::field::host].empty()) return "has no Host header";
  const std::string_view key = message[bhttp::field::sec_websocket_key];
  // The key is 16 random bytes in base64: 24 characters.
  if (key.size() != 24) return "has no valid Sec-WebSocket-Key";
  if (message[bhttp::field::sec_websocket_version] != "13") {
    return "asks for a WebSocket version other than 13";
  }
  return std::nullopt;
}

void StartWebSocketSession(State& state, ConnectionSlot slot, tcp::socket socket,
                           std::string remote_address, WireRequest upgrade, ServerRequest request,
                           const WebSocketHandler* handler) {
  auto session = std::make_shared<WebSocketSession>(state, std::move(slot), std::move(socket),
                                                    std::move(remote_address));
  session->Run(std::move(upgrade), std::move(request), handler);
}

}  // namespace tarnix::http::detail
