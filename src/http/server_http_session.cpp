// The HTTP session: reading requests, dispatching them to their lane, answers whole and streamed.
#include "http/server_http_session.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <optional>

#include "http/host_allow_list.h"
#include "http/server_websocket_session.h"
#include "http/text.h"

namespace tarnix::http::detail {
namespace {

using Done = std::function<void(ErrorCode)>;

// After an answer that ends the connection, what the client still sends is read and discarded for
// this long before the socket closes: closing with unread data resets the connection, and the
// reset can destroy the answer before the client has read it.
constexpr std::chrono::milliseconds kLingerTimeout{500};

bool IsParseError(const ErrorCode& error) {
  return error.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

// The Date header's value, "Tue, 15 Dec 2026 04:22:01 GMT".
std::string HttpDate() {
  return fmt::format(
      "{:%a, %d %b %Y %H:%M:%S} GMT",
      fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
}

std::string Text(beast::string_view text) { return std::string(text.data(), text.size()); }

Response ServerBusy() { return TextError(503, "server busy"); }

class StreamWriter;

// One connection while it speaks HTTP: reads a request, hands it to its lane (the network thread
// for inline routes, a handler thread, a stream thread) and reads the next one once the answer is
// written. One request at a time, so a connection holds at most one handler's work. Ends when the
// connection closes or becomes a WebSocket session.
class HttpSession final : public Session {
 public:
  HttpSession(State& state, ConnectionSlot slot, tcp::socket socket)
      : Session(state, std::move(slot)), stream_(std::move(socket)) {}

  // Called once, by the listener on its own strand: the session's work starts on its strand,
  // where shutdown requests for it also run.
  void Start() {
    net::post(stream_.get_executor(), [self = Self()] { self->Run(); });
  }

  void BeginShutdown() override {
    net::post(stream_.get_executor(), [self = Self()] {
      self->closing_ = true;
      if (!self->busy_) self->stream_.close();
    });
  }

  void Abort() override {
    net::post(stream_.get_executor(), [self = Self()] {
      self->closing_ = true;
      self->stop_.request_stop();
      self->stream_.close();
    });
  }

 private:
  friend class StreamWriter;

  std::shared_ptr<HttpSession> Self() {
    return std::static_pointer_cast<HttpSession>(shared_from_this());
  }

  void Run() {
    if (!Register()) return;
    ErrorCode ignored;
    stream_.socket().set_option(tcp::no_delay(true), ignored);
    tcp::endpoint remote = stream_.socket().remote_endpoint(ignored);
    remote_ = EndpointText(remote);
    ReadRequest();
  }

  void ReadRequest() {
    if (closing_) {
      CloseGracefully();
      return;
    }
    version_ = 11;
    keep_alive_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(state_.options.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(state_.options.max_body_bytes);
    stream_.expires_after(state_.options.header_read_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = Self()](ErrorCode error, std::size_t) { self->OnHeader(error); });
  }

  void OnHeader(ErrorCode error) {
    if (error) {
      OnReadError(error);
      return;
    }
    const auto& request = parser_->get();
    version_ = request.version();
    auto expect = request[bhttp::field::expect];
    if (!parser_->is_done() &&
        EqualFold(std::string_view(expect.data(), expect.size()), "100-continue")) {
      auto interim = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                          request.version());
      stream_.expires_after(state_.options.write_timeout);
      bhttp::async_write(stream_, *interim, [self = Self(), interim](ErrorCode error, std::size_t) {
        if (error) {
          self->stream_.close();
          return;
        }
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_after(state_.options.body_read_timeout);
    bhttp::async_read(stream_, buffer_, *parser_, [self = Self()](ErrorCode error, std::size_t) {
      if (error) {
        self->OnReadError(error);
        return;
      }
      self->Dispatch();
    });
  }

  void OnReadError(const ErrorCode& error) {
    if (error == bhttp::error::header_limit) {
      Reject(TextError(431, "Request Header Fields Too Large"));
    } else if (error == bhttp::error::body_limit) {
      Reject(TextError(413, "Request Entity Too Large"));
    } else if (IsParseError(error) && error != bhttp::error::end_of_stream &&
               error != bhttp::error::partial_message) {
      Reject(TextError(400, "Bad Request"));
    } else {
      // The client closed, broke the connection or was too slow: nobody to answer.
      stream_.close();
    }
  }

  // An answer to a request that was not read whole; the connection cannot carry another.
  void Reject(Response response) {
    busy_ = true;
    keep_alive_ = false;
    Write(std::move(response),
          [self = Self()](ErrorCode error, bool) { self->OnAnswered(error, true); });
  }

  void Dispatch() {
    WireRequest message = parser_->release();
    parser_.reset();
    busy_ = true;
    stream_.expires_never();
    keep_alive_ = message.keep_alive();
    head_ = message.method() == bhttp::verb::head;

    ServerRequest request;
    request.method = Text(message.method_string());
    request.target = Text(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(Text(field.name_string()), Text(field.value()));
    }
    request.body = std::move(message.body());
    request.remote_address = remote_;
    stop_ = std::stop_source();
    request.stop = stop_.get_token();

    auto target = ParseTarget(request.target);
    if (!target || (version_ >= 11 && !request.Header("Host"))) {
      keep_alive_ = false;
      Answer(TextError(400, "Bad Request"));
      return;
    }
    if (!HostAllowed(request)) {
      if (IsWebSocketUpgrade(message)) {
        Log(fmt::format("WebSocket upgrade error: host {} not allowed",
                        request.Header("Host").value_or("")));
      }
      Answer(TextError(403, "Forbidden"));
      return;
    }
    request.path = std::move(target->path);
    request.query = std::move(target->query);

    Router::Match match = state_.router.Find(request.method, target->segments);
    if (match.outcome == Router::Outcome::kNotFound) {
      Answer(NotFound());
      return;
    }
    if (match.outcome == Router::Outcome::kMethodNotAllowed) {
      Answer(Response{.status = 405});
      return;
    }
    request.path_values = std::move(match.path_values);
    const Router::Route& route = *match.route;
    bool websocket_route = std::holds_alternative<WebSocketHandler>(route.handler);
    if (!OriginAllowed(route.options.origin, request)) {
      if (websocket_route) {
        Log(fmt::format("WebSocket upgrade error: origin {} not allowed for host {}",
                        request.Header("Origin").value_or(request.Header("Referer").value_or("")),
                        request.Header("Host").value_or("")));
      }
      Answer(TextError(403, "Forbidden"));
      return;
    }

    if (const auto* handler = std::get_if<Handler>(&route.handler)) {
      if (route.options.runs_inline) {
        Answer(CallHandler(state_, *handler, request));
        return;
      }
      bool submitted = state_.handlers.Submit([self = Self(), handler,
                                               request = std::move(request)] {
        Response response = CallHandler(self->state_, *handler, request);
        net::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
          self->Answer(std::move(response));
        });
      });
      if (!submitted) Answer(ServerBusy());
    } else if (const auto* handler = std::get_if<StreamHandler>(&route.handler)) {
      RunStream(handler, std::move(request));
    } else {
      Upgrade(std::move(message), std::move(request), &std::get<WebSocketHandler>(route.handler));
    }
  }

  // Whether the Host header names a host options.allowed_host allows; a request without one
  // names none.
  bool HostAllowed(const ServerRequest& request) const {
    if (!state_.options.allowed_host) return true;
    std::optional<std::string> host = HostFromHeader(request.Header("Host").value_or(""));
    return host && state_.options.allowed_host(*host);
  }

  void RunStream(const StreamHandler* handler, ServerRequest request);
  void Upgrade(WireRequest message, ServerRequest request, const WebSocketHandler* handler);

  // Writes a whole answer; `done` gets the write's result and whether the connection must close.
  void Write(Response response, std::function<void(ErrorCode, bool)> done) {
    auto message = std::make_shared<bhttp::response<bhttp::string_body>>();
    message->version(version_);
    message->result(response.status >= 100 && response.status <= 999
                        ? static_cast<unsigned>(response.status)
                        : 500u);
    AddHeaders(*message, response.headers);
    bool close = !keep_alive_ || closing_;
    message->keep_alive(!close);
    message->body() = std::move(response.body);
    message->prepare_payload();
    // A HEAD answer announces the length of the body it leaves out.
    if (head_) message->body().clear();
    stream_.expires_after(state_.options.write_timeout);
    bhttp::async_write(stream_, *message,
                       [message, close, done = std::move(done)](ErrorCode error, std::size_t) {
                         done(error, close);
                       });
  }

  void Answer(Response response) {
    Write(std::move(response),
          [self = Self()](ErrorCode error, bool close) { self->OnAnswered(error, close); });
  }

  template <typename Message>
  void AddHeaders(Message& message, const Headers& headers) {
    for (const auto& [name, value] : headers) {
      if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar) ||
          !IsValidHeaderValue(value)) {
        Log(fmt::format("dropped invalid response header \"{}\"", name));
        continue;
      }
      message.insert(name, value);
    }
    if (message.find(bhttp::field::date) == message.end()) {
      message.set(bhttp::field::date, HttpDate());
    }
  }

  // The answer is written (or failed): take the next request or end the connection.
  void OnAnswered(ErrorCode error, bool close) {
    busy_ = false;
    if (error) {
      stream_.close();
    } else if (close || closing_) {
      CloseGracefully();
    } else {
      ReadRequest();
    }
  }

  void CloseGracefully() {
    ErrorCode error;
    stream_.socket().shutdown(tcp::socket::shutdown_send, error);
    if (error) {
      stream_.close();
      return;
    }
    stream_.expires_after(kLingerTimeout);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(net::buffer(drain_buffer_),
                            [self = Self()](ErrorCode error, std::size_t) {
                              if (error) {
                                self->stream_.close();
                                return;
                              }
                              self->Drain();
                            });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::array<char, 4096> drain_buffer_{};
  std::string remote_;
  unsigned version_ = 11;    // of the current request
  bool keep_alive_ = false;  // the current request allows another on this connection
  bool head_ = false;        // the current request is HEAD
  bool busy_ = false;        // a request is being answered
  bool closing_ = false;     // shutdown began: close after the current answer
  // The current request's; request_stop is also called from its handler's thread.
  std::stop_source stop_;
  // For a streamed answer: chunked encoding is used, and the connection closes at its end.
  bool chunked_ = false;
  bool close_after_stream_ = false;
};

// The ResponseWriter of one streamed answer. Its calls come from the handler's thread; each posts
// the write to the session's strand and waits for it. Network threads never wait for handler
// threads, so this cannot deadlock.
class StreamWriter final : public ResponseWriter {
 public:
  explicit StreamWriter(std::shared_ptr<HttpSession> session) : session_(std::move(session)) {}

  Status Send(Response response) override {
    if (phase_ != Phase::kNone) return Unusable();
    phase_ = Phase::kSent;
    return Run([response = std::move(response)](HttpSession& session, Done done) mutable {
      session.Write(std::move(response),
                    [done = std::move(done), &session](ErrorCode error, bool close) {
                      session.close_after_stream_ = close;
                      done(error);
                    });
    });
  }

  Status Start(int status, Headers headers) override {
    if (phase_ != Phase::kNone) return Unusable();
    phase_ = Phase::kStarted;
    return Run([status, headers = std::move(headers)](HttpSession& session, Done done) {
      auto message = std::make_shared<bhttp::response<bhttp::empty_body>>();
      message->version(session.version_);
      message->result(status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500u);
      session.AddHeaders(*message, headers);
      bool close = !session.keep_alive_ || session.closing_;
      // HTTP/1.0 has no chunks: the body runs until the connection closes.
      session.chunked_ = session.version_ >= 11;
      if (!session.chunked_) close = true;
      session.close_after_stream_ = close;
      message->keep_alive(!close);
      if (session.chunked_) message->chunked(true);
      auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*message);
      session.stream_.expires_after(session.state_.options.write_timeout);
      bhttp::async_write_header(
          session.stream_, *serializer,
          [message, serializer, done](ErrorCode error, std::size_t) { done(error); });
    });
  }

  Status Write(std::string_view data) override {
    if (phase_ == Phase::kNone) {
      if (auto started = Start(200, {}); !started) return started;
    }
    if (phase_ != Phase::kStarted) return Unusable();
    // An empty chunk would end the body.
    if (data.empty()) return Ok();
    return Run([data](HttpSession& session, Done done) {
      session.stream_.expires_after(session.state_.options.write_timeout);
      auto on_written = [done](ErrorCode error, std::size_t) { done(error); };
      if (session.chunked_) {
        net::async_write(session.stream_,
                         bhttp::make_chunk(net::const_buffer(data.data(), data.size())),
                         on_written);
      } else {
        net::async_write(session.stream_, net::const_buffer(data.data(), data.size()), on_written);
      }
    });
  }

  // After the handler returned: completes the answer and hands the connection back to the
  // session. `handler_failed` cuts a started answer short so the client sees it is incomplete.
  void Finish(bool handler_failed) {
    if (phase_ == Phase::kNone) {
      (void)Send(handler_failed ? TextError(500, "Internal Server Error")
                                : Response{.status = 200});
    } else if (phase_ == Phase::kStarted && !handler_failed) {
      (void)Run([](HttpSession& session, Done done) {
        if (!session.chunked_) {
          done({});
          return;
        }
        session.stream_.expires_after(session.state_.options.write_timeout);
        net::async_write(session.stream_, bhttp::make_chunk_last(),
                         [done](ErrorCode error, std::size_t) { done(error); });
      });
    }
    bool failed = phase_ == Phase::kFailed || handler_failed;
    net::post(session_->stream_.get_executor(), [session = session_, failed] {
      if (failed) {
        session->busy_ = false;
        session->stream_.close();
        return;
      }
      session->OnAnswered({}, session->close_after_stream_);
    });
  }

 private:
  enum class Phase { kNone, kSent, kStarted, kFailed };

  Status Unusable() {
    if (phase_ == Phase::kFailed) return Fail("connection closed");
    return Fail("answer already sent");
  }

  Status Run(std::function<void(HttpSession&, Done)> operation) {
    auto promise = std::make_shared<std::promise<ErrorCode>>();
    std::future<ErrorCode> future = promise->get_future();
    net::post(session_->stream_.get_executor(),
              [session = session_, operation = std::move(operation), promise] {
                if (session->closing_ && !session->stream_.socket().is_open()) {
                  promise->set_value(net::error::operation_aborted);
                  return;
                }
                operation(*session, [promise](ErrorCode error) { promise->set_value(error); });
              });
    ErrorCode error;
    try {
      error = future.get();
    } catch (const std::future_error&) {
      error = net::error::operation_aborted;
    }
    if (!error) return Ok();
    phase_ = Phase::kFailed;
    session_->stop_.request_stop();
    return Fail("failed to write response: {}", ErrorText(error));
  }

  std::shared_ptr<HttpSession> session_;
  Phase phase_ = Phase::kNone;
};

void HttpSession::RunStream(const StreamHandler* handler, ServerRequest request) {
  bool submitted = state_.streams.Submit([self = Self(), handler, request = std::move(request)] {
    StreamWriter writer(self);
    bool failed = false;
    try {
      (*handler)(request, writer);
    } catch (const std::exception& exception) {
      failed = true;
      self->Log(fmt::format("handler for {} {} failed: {}", request.method, request.path,
                            exception.what()));
    } catch (...) {
      failed = true;
      self->Log(fmt::format("handler for {} {} failed", request.method, request.path));
    }
    writer.Finish(failed);
  });
  if (!submitted) Answer(ServerBusy());
}
void HttpSession::Upgrade(WireRequest message, ServerRequest request,
                          const WebSocketHandler* handler) {
  if (auto problem = WebSocketHandshakeProblem(message)) {
    Log(fmt::format("WebSocket upgrade error: {} {} {}", request.method, request.path, *problem));
    keep_alive_ = false;
    Response answer = TextError(400, "Bad Request");
    // Tells a client speaking another version which one this server speaks.
    answer.headers.emplace_back("Sec-WebSocket-Version", "13");
    Answer(std::move(answer));
    return;
  }
  if (closing_) {
    stream_.close();
    return;
  }
  // The socket and the connection's place move to the WebSocket session; this session ends with
  // this call.
  StartWebSocketSession(state_, TakeSlot(), stream_.release_socket(), remote_, std::move(message),
                        std::move(request), handler);
}

}  // namespace

void StartHttpSession(State& state, ConnectionSlot slot, tcp::socket socket) {
  std::make_shared<HttpSession>(state, std::move(slot), std::move(socket))->Start();
}

}  // namespace tarnix::http::detail
