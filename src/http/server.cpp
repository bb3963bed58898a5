// The server core on Boost.Beast and Asio: listener, HTTP sessions, streamed answers, WebSockets.
#include "http/server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "console/format.h"
#include "http/text.h"
#include "http/websocket_link.h"
#include "http/worker_pool.h"
#include "platform/files.h"

namespace tarnix::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ErrorCode = beast::error_code;
using Done = std::function<void(ErrorCode)>;

// After an answer that ends the connection, what the client still sends is read and discarded for
// this long before the socket closes: closing with unread data resets the connection, and the
// reset can destroy the answer before the client has read it.
constexpr std::chrono::milliseconds kLingerTimeout{500};
// After a failed accept (no file descriptors left, say) the listener waits this long before it
// accepts again, instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

std::string ErrorText(const ErrorCode& error) {
  if (error.category() == boost::system::system_category()) {
    return platform::ErrnoText(error.value());
  }
  return error.message();
}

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

std::string EndpointText(const tcp::endpoint& endpoint) {
  net::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

class Session;

// What every connection of one server shares. Outlives all sessions: the server destroys the
// executor (and with it the last sessions) before this.
struct State {
  State(Router router, ServerOptions options)
      : options(std::move(options)),
        router(std::move(router)),
        log(this->options.log ? this->options.log : StandardErrorLog()),
        pool(this->options.max_handler_threads, this->options.handler_thread_linger) {}

  // False once shutdown began: the session then closes at once.
  bool Register(Session* session) {
    std::lock_guard lock(mu);
    if (shutting_down) return false;
    sessions.insert(session);
    return true;
  }
  void Deregister(Session* session) {
    std::lock_guard lock(mu);
    sessions.erase(session);
    if (sessions.empty()) sessions_ended.notify_all();
  }

  const ServerOptions options;
  const Router router;
  const LogSink log;
  WorkerPool pool;

  // Lock order: a WebSocket link's mutex may be held when this one is taken (a connection can end
  // in a sender's thread), never the other way round.
  std::mutex mu;
  std::condition_variable sessions_ended;
  std::unordered_set<Session*> sessions;  // guarded by mu: every open connection
  bool shutting_down = false;             // guarded by mu
};

// One connection. Lives exactly while an operation of it is pending (shared_from_this); every
// member is touched only on the connection's strand unless its comment says otherwise.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(State& state) : state_(state) {}
  virtual ~Session() {
    if (registered_) state_.Deregister(this);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Both may be called from any thread; they post to the strand.
  // Graceful: finish the running request, then close; WebSockets send "going away".
  virtual void BeginShutdown() = 0;
  // At once: cut the connection and request the running handler's stop token.
  virtual void Abort() = 0;

 protected:
  bool Register() {
    registered_ = state_.Register(this);
    return registered_;
  }
  void Log(std::string_view line) const { state_.log(line); }

  State& state_;

 private:
  // Set once before the first asynchronous operation; read by the destructor.
  bool registered_ = false;
};

Response CallHandler(const State& state, const Handler& handler, const ServerRequest& request) {
  try {
    return handler(request);
  } catch (const std::exception& exception) {
    state.log(fmt::format("handler for {} {} failed: {}", request.method, request.path,
                          exception.what()));
  } catch (...) {
    state.log(fmt::format("handler for {} {} failed", request.method, request.path));
  }
  return TextError(500, "Internal Server Error");
}

class StreamWriter;

class HttpSession final : public Session {
 public:
  HttpSession(State& state, tcp::socket socket) : Session(state), stream_(std::move(socket)) {}

  // Called once by the listener, on the listener's strand: the session's own work starts on its
  // strand, where shutdown requests for it also run.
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
    bhttp::request<bhttp::string_body> message = parser_->release();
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
      bool submitted = state_.pool.Submit([self = Self(), handler, request = std::move(request)] {
        Response response = CallHandler(self->state_, *handler, request);
        net::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
          self->Answer(std::move(response));
        });
      });
      if (!submitted) stream_.close();
    } else if (const auto* handler = std::get_if<StreamHandler>(&route.handler)) {
      RunStream(handler, std::move(request));
    } else {
      Upgrade(std::move(message), std::move(request), &std::get<WebSocketHandler>(route.handler));
    }
  }

  void RunStream(const StreamHandler* handler, ServerRequest request);
  void Upgrade(bhttp::request<bhttp::string_body> message, ServerRequest request,
               const WebSocketHandler* handler);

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
  bool submitted = state_.pool.Submit([self = Self(), handler, request = std::move(request)] {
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
  if (!submitted) stream_.close();
}

class WebSocketSession final : public Session, public WebSocketTransport {
 public:
  WebSocketSession(State& state, tcp::socket socket, std::string remote)
      : Session(state),
        ws_(std::move(socket)),
        link_(std::make_shared<WebSocket::Link>(state.options.websocket_queue_limit,
                                                std::move(remote))) {}

  void Run(bhttp::request<bhttp::string_body> upgrade, ServerRequest request,
           const WebSocketHandler* handler) {
    if (!Register()) return;
    websocket::stream_base::timeout timeouts{};
    // Bounds the opening and the closing handshake; an open connection has no idle limit.
    timeouts.handshake_timeout = state_.options.websocket_close_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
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
        state_.pool.Submit([self = Self(), request = std::move(request), handler, handle] {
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
    if (!submitted) Cut();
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
    // callbacks_ is set before the first read and never changes afterwards, so the handler
    // thread may read it.
    bool submitted = state_.pool.Submit([self = Self(), message = std::move(message)] {
      try {
        self->callbacks_.on_message(message);
      } catch (const std::exception& exception) {
        self->Log(fmt::format("WebSocket message handler failed: {}", exception.what()));
      }
      net::post(self->ws_.get_executor(), [self] { self->ReadFrame(); });
    });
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
      state_.pool.Submit([on_close = callbacks_.on_close, &state = state_] {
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
    beast::get_lowest_layer(ws_).close();
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<WebSocket::Link> link_;
  bhttp::request<bhttp::string_body> upgrade_;
  beast::flat_buffer read_buffer_;
  WebSocketCallbacks callbacks_;
  bool accepted_ = false;  // the opening handshake succeeded
  bool write_in_flight_ = false;
  bool closing_ = false;  // the closing handshake started or the socket is closed
};

// Why `message` is no valid WebSocket opening handshake, or nothing when it is one. Checked before
// the handshake is handed to Beast, which would answer a bad one in its own form.
std::optional<std::string> HandshakeProblem(const bhttp::request<bhttp::string_body>& message) {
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

void HttpSession::Upgrade(bhttp::request<bhttp::string_body> message, ServerRequest request,
                          const WebSocketHandler* handler) {
  if (auto problem = HandshakeProblem(message)) {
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
  // The socket moves to the WebSocket session; this session ends with this call.
  auto session = std::make_shared<WebSocketSession>(state_, stream_.release_socket(), remote_);
  session->Run(std::move(message), std::move(request), handler);
}

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(State& state, net::io_context& io)
      : state_(state), io_(io), acceptor_(net::make_strand(io)), retry_(acceptor_.get_executor()) {}

  // On the owner's thread, before Run.
  Status Open(const std::string& address, int port) {
    auto fail = [&](const ErrorCode& error) {
      ErrorCode ignored;
      acceptor_.close(ignored);
      return Fail("listen tcp {}:{}: {}", address, port, ErrorText(error));
    };
    ErrorCode error;
    tcp::endpoint endpoint;
    if (address.empty()) {
      // One dual-stack socket serves IPv6 and IPv4; hosts without IPv6 get an IPv4 one.
      endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
      acceptor_.open(endpoint.protocol(), error);
      if (!error) acceptor_.set_option(net::ip::v6_only(false), error);
      if (error) {
        ErrorCode ignored;
        acceptor_.close(ignored);
        endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
        error = {};
        acceptor_.open(endpoint.protocol(), error);
      }
    } else {
      net::ip::address ip = net::ip::make_address(address, error);
      if (error) return Fail("listen tcp {}:{}: invalid address", address, port);
      endpoint = tcp::endpoint(ip, static_cast<unsigned short>(port));
      acceptor_.open(endpoint.protocol(), error);
    }
    if (error) return fail(error);
    acceptor_.set_option(net::socket_base::reuse_address(true), error);
    if (error) return fail(error);
    acceptor_.bind(endpoint, error);
    if (error) return fail(error);
    acceptor_.listen(net::socket_base::max_listen_connections, error);
    if (error) return fail(error);
    port_ = acceptor_.local_endpoint(error).port();
    return Ok();
  }

  int port() const { return port_; }

  void Run() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->Accept(); });
  }

  // Closes the port and waits until it is closed, so a new server can bind it at once.
  void Close() {
    std::promise<void> closed;
    std::future<void> done = closed.get_future();
    net::post(acceptor_.get_executor(), [self = shared_from_this(), &closed] {
      ErrorCode ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
      closed.set_value();
    });
    done.wait();
  }

 private:
  void Accept() {
    acceptor_.async_accept(net::make_strand(io_),
                           [self = shared_from_this()](ErrorCode error, tcp::socket socket) {
                             self->OnAccept(error, std::move(socket));
                           });
  }

  void OnAccept(ErrorCode error, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (error) {
      if (error == net::error::operation_aborted) return;
      state_.log(fmt::format("accept error: {}; retrying in {}", ErrorText(error),
                             console::FormatDuration(kAcceptRetryDelay)));
      retry_.expires_after(kAcceptRetryDelay);
      retry_.async_wait([self = shared_from_this()](ErrorCode error) {
        if (!error) self->Accept();
      });
      return;
    }
    std::make_shared<HttpSession>(state_, std::move(socket))->Start();
    Accept();
  }

  State& state_;
  net::io_context& io_;
  tcp::acceptor acceptor_;   // on its strand
  net::steady_timer retry_;  // on the acceptor's strand
  int port_ = 0;             // written by Open before the network threads start
};

}  // namespace

struct Server::Impl {
  Impl(Router router, ServerOptions options) : state(std::move(router), std::move(options)) {}

  ~Impl() {
    if (!io) return;
    std::vector<std::weak_ptr<Session>> sessions = BeginStopping();
    if (listener) listener->Close();
    for (const auto& weak : sessions) {
      if (auto session = weak.lock()) session->Abort();
    }
    // Handlers return once their writes fail or their stop token is requested; the network
    // threads keep running meanwhile so their writes do fail rather than hang.
    state.pool.Stop();
    work.reset();
    io->stop();
    threads.clear();
    listener.reset();
    // Destroys the handlers still queued and with them the last sessions, while `state` lives.
    io.reset();
  }

  std::vector<std::weak_ptr<Session>> BeginStopping() {
    std::lock_guard lock(state.mu);
    state.shutting_down = true;
    std::vector<std::weak_ptr<Session>> sessions;
    for (Session* session : state.sessions) sessions.push_back(session->weak_from_this());
    return sessions;
  }

  State state;
  std::optional<net::io_context> io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::shared_ptr<Listener> listener;
  std::vector<std::jthread> threads;
  int port = 0;
};

Server::Server(Router router, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(options))) {}

Server::~Server() = default;

Status Server::Start() {
  if (impl_->io) return Fail("server already started");
  {
    std::lock_guard lock(impl_->state.mu);
    if (impl_->state.shutting_down) return Fail("server was shut down");
  }
  int threads = std::max(1, impl_->state.options.network_threads);
  impl_->io.emplace(threads);
  impl_->listener = std::make_shared<Listener>(impl_->state, *impl_->io);
  if (auto opened = impl_->listener->Open(impl_->state.options.address, impl_->state.options.port);
      !opened) {
    impl_->listener.reset();
    impl_->io.reset();
    return opened;
  }
  impl_->port = impl_->listener->port();
  impl_->work.emplace(impl_->io->get_executor());
  for (int i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] {
      // A handler that throws leaves run(); the loop goes on with the next one.
      while (true) {
        try {
          impl->io->run();
          return;
        } catch (const std::exception& exception) {
          impl->state.log(fmt::format("network thread: {}", exception.what()));
        }
      }
    });
  }
  impl_->listener->Run();
  return Ok();
}

int Server::port() const { return impl_->port; }

Status Server::Shutdown(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  if (!impl_->io) return Ok();
  std::vector<std::weak_ptr<Session>> sessions = impl_->BeginStopping();
  if (impl_->listener) impl_->listener->Close();
  for (const auto& weak : sessions) {
    if (auto session = weak.lock()) session->BeginShutdown();
  }
  std::unique_lock lock(impl_->state.mu);
  if (impl_->state.sessions_ended.wait_until(lock, until,
                                             [&] { return impl_->state.sessions.empty(); })) {
    return Ok();
  }
  size_t open = impl_->state.sessions.size();
  return Fail("deadline of {} passed with {} {} still open", console::FormatDuration(deadline),
              open, open == 1 ? "connection" : "connections");
}

}  // namespace tarnix::http
