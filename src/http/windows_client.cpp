// The HTTP client on WinHTTP: asynchronous sessions shared by every request (one per proxy), one
// request handle per hop, and every wait on Send's own thread, so a stop or a time-out ends a
// request at once.
#include "http/client.h"
#include "platform/windows_shared.h"
// windows.h first: winhttp.h needs its types.
#include <winhttp.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include "common/strings.h"
#include "console/format.h"
#include "http/text.h"
#include "platform/env.h"

namespace tarnix::http {
namespace {

using Clock = std::chrono::steady_clock;
using platform::windows::Narrow;
using platform::windows::Widen;

// Written in place of a password when a URL appears in an error text.
constexpr std::string_view kRedactedPasswordText = "xxxxx";
// Redirects followed before the request fails, as browsers and most clients do.
constexpr int kMaxRedirectHops = 10;
// An answer larger than this is refused rather than held in memory (the largest expected answer is
// a release archive of some tens of MiB).
constexpr size_t kMaxBodyBytes = size_t{512} << 20;
// How much of the body one read asks WinHTTP for.
constexpr size_t kReadPieceBytes = size_t{64} << 10;
// WinHTTP's own time-outs stand behind the request's deadline, which Send watches itself: they
// are set this much later, so the deadline is what a caller sees run out.
constexpr std::chrono::milliseconds kTransportTimeoutMargin{2000};

// "POST" -> "Post", the way error texts name the operation.
std::string OperationNameOf(std::string_view method) {
  std::string name = AsciiLower(method);
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 32);
  return name;
}

// The URL as error texts show it: a password inside it never reaches a log.
std::string UrlWithoutPassword(const std::string& text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed || !parsed->has_password()) return text;
  boost::urls::url url = *parsed;
  url.set_password(kRedactedPasswordText);
  return std::string(url.buffer());
}

// Where a redirect's Location leads, resolved against the address that answered with it; the
// Location itself when either cannot be parsed, which no check then takes for a safe address.
std::string ResolveLocation(const std::string& current, std::string_view location) {
  auto base = boost::urls::parse_uri(current);
  auto reference = boost::urls::parse_uri_reference(location);
  if (!base || !reference) return std::string(location);
  boost::urls::url target;
  if (!boost::urls::resolve(*base, *reference, target)) return std::string(location);
  return std::string(target.buffer());
}

// The pieces of `text` between the separators, empty ones included.
std::vector<std::string_view> SplitAt(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const size_t end = text.find(separator);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

// A Content-Length value; nullopt when it is no plain decimal number.
std::optional<uint64_t> DecimalNumber(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// Credentials of a URL ("user:password@host") as the Basic authorization they stand for.
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size())
      group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// WinHTTP's text for one of its error codes, which live in winhttp.dll rather than the system's
// table.
std::string WinHttpErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length > 0
                         ? Narrow(std::wstring_view(buffer, length))
                         : "WinHTTP error " + std::to_string(static_cast<unsigned long>(code));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] + 32);
  }
  return text;
}

// Closes a WinHTTP handle when it goes out of scope.
class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() { reset(); }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(HINTERNET handle = nullptr) {
    if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HINTERNET handle_ = nullptr;
};

// What one request handle's asynchronous operations report back, shared between Send's thread and
// the WinHTTP threads that call OnStatus. It outlives Send when a stop or a time-out leaves an
// operation pending: the handle's context holds it until WinHTTP reports the handle closed.
struct Exchange {
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex.
  bool completed = false;  // the operation last started has finished (or failed)
  DWORD error = 0;         // its failure, 0 when it succeeded
  DWORD bytes = 0;         // what a read delivered
  bool stopped = false;    // Request::stop was requested
  // When the connection (and its TLS handshake) stood and sending began, when the request had
  // gone out, when the answer's headers had arrived.
  std::optional<Clock::time_point> set_up_at;
  std::optional<Clock::time_point> sent_at;
  std::optional<Clock::time_point> headers_at;
  // Owned by the operation in flight: the request body being sent, the buffer being read into.
  std::string body;
  std::vector<char> buffer = std::vector<char>(kReadPieceBytes);
};

// The context WinHTTP hands back with each notification: one reference to the exchange, dropped
// when the handle closes.
using ExchangeReference = std::shared_ptr<Exchange>;

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information,
                       DWORD length) {
  if (context == 0) return;
  auto* reference = reinterpret_cast<ExchangeReference*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete reference;
    return;
  }
  Exchange& exchange = **reference;
  std::lock_guard lock(exchange.mutex);
  switch (status) {
    // These two only move the deadlines on, and wake Send to look at them again.
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      exchange.set_up_at = Clock::now();
      exchange.changed.notify_all();
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
      exchange.sent_at = Clock::now();
      exchange.changed.notify_all();
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      exchange.headers_at = Clock::now();
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      exchange.bytes = *static_cast<DWORD*>(information);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      exchange.bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      exchange.error = static_cast<WINHTTP_ASYNC_RESULT*>(information)->dwError;
      if (exchange.error == 0) exchange.error = ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    default:
      return;
  }
  exchange.completed = true;
  exchange.changed.notify_all();
}

// NO_PROXY ("example.com,.internal,10.0.0.1") as WinHTTP's bypass list: a name covers itself and
// every name below it, as other tools read it.
std::wstring BypassList(std::string_view no_proxy) {
  std::string list;
  for (std::string_view entry : SplitAt(no_proxy, ',')) {
    entry = Trim(entry);
    if (entry.empty()) continue;
    if (entry == "*") return L"*";
    while (entry.starts_with('.') || entry.starts_with('*')) entry.remove_prefix(1);
    list += fmt::format("{};*.{};", entry, entry);
  }
  return Widen(list);
}

// The proxy a hop goes through: the environment's when it names one, none for this computer
// itself, the system's settings otherwise (automatic detection and the user's settings on Windows
// 8.1 and later, the machine's WinHTTP setting before).
struct ProxyChoice {
  enum class Kind { kSystem, kDirect, kNamed } kind = Kind::kSystem;
  std::wstring proxy;   // kNamed: "host:port"
  std::wstring bypass;  // kNamed: from NO_PROXY
};

Result<ProxyChoice> ChooseProxy(const std::string& url, bool local) {
  if (local) return ProxyChoice{.kind = ProxyChoice::Kind::kDirect};
  std::optional<std::string> proxy = ProxyFromEnvironment(url);
  if (!proxy) return ProxyChoice{};
  auto parsed = boost::urls::parse_uri(*proxy);
  std::string address = *proxy;
  if (parsed) {
    if (!EqualFold(parsed->scheme(), "http")) {
      return Fail("proxy {} not supported: WinHTTP reaches HTTP proxies only",
                  UrlWithoutPassword(*proxy));
    }
    address = std::string(parsed->encoded_host_and_port());
  }
  ProxyChoice choice{.kind = ProxyChoice::Kind::kNamed, .proxy = Widen(address)};
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (auto value = platform::GetEnv(name); value && !value->empty()) {
      choice.bypass = BypassList(*value);
      break;
    }
  }
  return choice;
}

// The asynchronous sessions requests share, one per proxy choice, opened at first use with the
// notifications OnStatus takes, and kept for the life of the process (a program meets one or two
// proxies). A session's proxy is its own, so each choice gets one.
class Sessions {
 public:
  Result<HINTERNET> For(const ProxyChoice& choice) {
    const std::wstring key =
        std::to_wstring(static_cast<int>(choice.kind)) + L"|" + choice.proxy + L"|" + choice.bypass;
    std::lock_guard lock(mutex_);
    if (auto found = sessions_.find(key); found != sessions_.end()) return found->second;
    HINTERNET session = nullptr;
    const DWORD flags = WINHTTP_FLAG_ASYNC;
    switch (choice.kind) {
      case ProxyChoice::Kind::kSystem:
        session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, flags);
        if (session == nullptr) {
          session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, flags);
        }
        break;
      case ProxyChoice::Kind::kDirect:
        session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, flags);
        break;
      case ProxyChoice::Kind::kNamed:
        session = ::WinHttpOpen(
            nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, choice.proxy.c_str(),
            choice.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : choice.bypass.c_str(), flags);
        break;
    }
    if (session == nullptr) return Fail(WinHttpErrorText(::GetLastError()));
    const DWORD notifications = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_FLAG_SEND_REQUEST;
    if (::WinHttpSetStatusCallback(session, OnStatus, notifications, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
      const DWORD error = ::GetLastError();
      ::WinHttpCloseHandle(session);
      return Fail(WinHttpErrorText(error));
    }
    sessions_.emplace(key, session);
    return session;
  }

 private:
  std::mutex mutex_;
  std::map<std::wstring, HINTERNET> sessions_;  // guarded by mutex_
};

Sessions& SharedSessions() {
  static Sessions* sessions = new Sessions;  // never destroyed: requests may run at exit
  return *sessions;
}

// An address taken apart for WinHttpConnect and WinHttpOpenRequest.
struct Target {
  std::string url;
  bool https = false;
  bool local = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query, as sent
  std::string user_info;
};

Result<Target> ParseTarget(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Fail("URL using bad/illegal format or missing URL");
  Target target{.url = text};
  const std::string scheme = AsciiLower(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    return Fail("protocol \"{}\" not supported", parsed->scheme());
  }
  target.https = scheme == "https";
  // This computer itself, by the rule IsHttpsOrLocal applies to plain addresses.
  boost::urls::url plain = *parsed;
  plain.set_scheme("http");
  target.local = IsHttpsOrLocal(plain.buffer());
  std::string host;
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    host = "[" + parsed->host_ipv6_address().to_string() + "]";
  } else {
    host = parsed->host();
  }
  if (host.empty()) return Fail("URL using bad/illegal format or missing URL");
  target.host = Widen(host);
  if (parsed->has_port()) {
    if (parsed->port_number() == 0) return Fail("port number out of range");
    target.port = parsed->port_number();
  } else {
    target.port = target.https ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  }
  std::string path(parsed->encoded_path());
  if (path.empty()) path = "/";
  if (parsed->has_query()) path += "?" + std::string(parsed->encoded_query());
  target.path = Widen(path);
  if (parsed->has_userinfo()) target.user_info = std::string(parsed->userinfo());
  return target;
}

// Whether two addresses name the same server: credentials go to that server only.
bool SameOrigin(const Target& a, const Target& b) {
  return a.https == b.https && a.port == b.port && _wcsicmp(a.host.c_str(), b.host.c_str()) == 0;
}

// How a wait for an operation ended: done, stopped, or which limit ran out.
enum class Outcome { kCompleted, kStopped, kOverall, kHandshake, kHeaders };

// The limits that apply while an operation is pending; each is nullopt when it does not.
struct Limits {
  std::optional<Clock::time_point> overall;
  std::optional<std::chrono::milliseconds> handshake;  // from `started` until sending begins
  std::optional<std::chrono::milliseconds> headers;    // from the request sent to its headers
  Clock::time_point started;
};

// One request handle and the exchange its notifications go to.
class Hop {
 public:
  Hop() : exchange_(std::make_shared<Exchange>()) {}
  ~Hop() { request_.reset(); }

  Status Open(HINTERNET connection, const std::wstring& method, const Target& target) {
    const DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                        (target.https ? WINHTTP_FLAG_SECURE : 0);
    request_.reset(::WinHttpOpenRequest(connection, method.c_str(), target.path.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request_) return Fail(WinHttpErrorText(::GetLastError()));
    auto* reference = new ExchangeReference(exchange_);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(reference);
    if (!::WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context,
                            sizeof(context))) {
      const DWORD error = ::GetLastError();
      delete reference;
      return Fail(WinHttpErrorText(error));
    }
    context_ = context;
    return {};
  }

  HINTERNET get() const { return request_.get(); }
  // The handle's context, which WinHttpSendRequest sets once more.
  DWORD_PTR context() const { return context_; }
  Exchange& exchange() { return *exchange_; }

  // Before starting an operation.
  void Arm() {
    std::lock_guard lock(exchange_->mutex);
    exchange_->completed = false;
    exchange_->error = 0;
    exchange_->bytes = 0;
  }

  // Waits until the operation finishes, the stop is requested or a limit runs out; on the latter
  // two the handle is closed, which cancels what is pending.
  Outcome Wait(const std::stop_token& stop, const Limits& limits) {
    // Registered before the lock is taken: a stop already requested runs the callback here.
    std::stop_callback wake(stop, [this] {
      std::lock_guard stopped(exchange_->mutex);
      exchange_->stopped = true;
      exchange_->changed.notify_all();
    });
    std::unique_lock lock(exchange_->mutex);
    Outcome outcome = Outcome::kCompleted;
    while (true) {
      if (exchange_->stopped) {
        outcome = Outcome::kStopped;
        break;
      }
      if (exchange_->completed) break;
      // The earliest limit in force now; the callbacks wake this wait when one moves.
      std::optional<Clock::time_point> until;
      Outcome reason = Outcome::kOverall;
      auto consider = [&](std::optional<Clock::time_point> limit, Outcome why) {
        if (limit && (!until || *limit < *until)) {
          until = limit;
          reason = why;
        }
      };
      consider(limits.overall, Outcome::kOverall);
      if (limits.handshake && !exchange_->set_up_at) {
        consider(limits.started + *limits.handshake, Outcome::kHandshake);
      }
      if (limits.headers && exchange_->sent_at && !exchange_->headers_at) {
        consider(*exchange_->sent_at + *limits.headers, Outcome::kHeaders);
      }
      if (!until) {
        exchange_->changed.wait(lock);
      } else if (exchange_->changed.wait_until(lock, *until) == std::cv_status::timeout &&
                 Clock::now() >= *until && !exchange_->completed && !exchange_->stopped) {
        outcome = reason;
        break;
      }
    }
    lock.unlock();
    if (outcome != Outcome::kCompleted) request_.reset();
    return outcome;
  }

  DWORD error() {
    std::lock_guard lock(exchange_->mutex);
    return exchange_->error;
  }
  DWORD bytes() {
    std::lock_guard lock(exchange_->mutex);
    return exchange_->bytes;
  }
  bool set_up() {
    std::lock_guard lock(exchange_->mutex);
    return exchange_->set_up_at.has_value();
  }
  Clock::time_point headers_at() {
    std::lock_guard lock(exchange_->mutex);
    return exchange_->headers_at.value_or(Clock::now());
  }

 private:
  std::shared_ptr<Exchange> exchange_;
  InternetHandle request_;
  DWORD_PTR context_ = 0;
};

// A failure with what the caller needs to report it: whether the final answer's headers had
// arrived (kBodyReadFailed), or a stop (kCancelled).
struct Failure {
  std::string cause;
  ErrorKind kind = ErrorKind::kUnknown;
};

std::unexpected<Failure> Failed(std::string cause, ErrorKind kind = ErrorKind::kUnknown) {
  return std::unexpected(Failure{std::move(cause), kind});
}

// The parts of a request that change from hop to hop.
struct Leg {
  std::string method;
  std::string body;
  Headers headers;  // canonical names
};

struct Answer {
  Response response;
  std::optional<std::string> location;  // a redirect to follow
};

class Transfer {
 public:
  explicit Transfer(const Request& request) : request_(request) {
    if (request.timeout) deadline_ = Clock::now() + *request.timeout;
  }

  std::expected<Response, Failure> Run() {
    auto first = ParseTarget(request_.url);
    if (!first) return Failed(first.error().message());
    Target target = std::move(*first);
    Leg leg{request_.method, request_.body, {}};
    for (const auto& [name, value] : request_.headers) {
      leg.headers.emplace_back(CanonicalHeaderName(name), value);
    }
    const Target origin = target;
    for (int hop = 0;; ++hop) {
      auto answer = RunHop(target, leg);
      if (!answer) return std::unexpected(answer.error());
      if (!answer->location) return std::move(answer->response);
      if (hop == kMaxRedirectHops) {
        return Failed(fmt::format("maximum ({}) redirects followed", kMaxRedirectHops));
      }
      std::string next = ResolveLocation(target.url, *answer->location);
      if (request_.https_only_redirects && !IsHttpsOrLocal(next)) {
        return Failed(
            fmt::format("redirect to {} refused: it leaves https", UrlWithoutPassword(next)));
      }
      auto parsed = ParseTarget(next);
      if (!parsed) return Failed(parsed.error().message());
      // See other, and the older two for a POST, go on as a GET without the body, as browsers do.
      const int status = answer->response.status;
      if ((status == 303 && leg.method != "HEAD") ||
          ((status == 301 || status == 302) && leg.method == "POST")) {
        leg.method = "GET";
        leg.body.clear();
        std::erase_if(leg.headers, [](const auto& header) {
          return header.first == "Content-Type" || header.first == "Content-Length";
        });
      }
      // Credentials meant for one server do not travel to another.
      if (!SameOrigin(*parsed, origin)) {
        std::erase_if(leg.headers, [](const auto& header) {
          return header.first == "Authorization" || header.first == "Cookie";
        });
      }
      target = std::move(*parsed);
    }
  }

 private:
  std::expected<Answer, Failure> RunHop(const Target& target, const Leg& leg) {
    auto proxy = ChooseProxy(target.url, target.local);
    if (!proxy) return Failed(proxy.error().message());
    auto session = SharedSessions().For(*proxy);
    if (!session) return Failed(session.error().message());
    InternetHandle connection(::WinHttpConnect(*session, target.host.c_str(), target.port, 0));
    if (!connection) return Failed(CauseOf(::GetLastError(), false));
    Hop hop;
    if (Status opened = hop.Open(connection.get(), Widen(leg.method), target); !opened) {
      return Failed(opened.error().message());
    }
    if (auto set = Configure(hop, target, leg); !set) return std::unexpected(set.error());

    // Send: connect, TLS handshake, request. WinHTTP may report the send complete only once the
    // answer begins (Wine's does), so the wait for the headers can start in here already.
    Limits limits{
        .overall = deadline_, .headers = request_.response_header_timeout, .started = Clock::now()};
    if (request_.tls_handshake_timeout &&
        (!request_.timeout || *request_.tls_handshake_timeout < *request_.timeout)) {
      limits.handshake = request_.tls_handshake_timeout;
    }
    hop.Arm();
    Exchange& exchange = hop.exchange();
    exchange.body = leg.body;
    if (!::WinHttpSendRequest(
            hop.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
            exchange.body.empty() ? WINHTTP_NO_REQUEST_DATA : exchange.body.data(),
            static_cast<DWORD>(exchange.body.size()), static_cast<DWORD>(exchange.body.size()),
            hop.context())) {
      return Failed(CauseOf(::GetLastError(), false));
    }
    if (auto done = Await(hop, limits, false); !done) return std::unexpected(done.error());

    // The answer's status line and headers.
    hop.Arm();
    if (!::WinHttpReceiveResponse(hop.get(), nullptr)) {
      return Failed(CauseOf(::GetLastError(), true));
    }
    if (auto done = Await(hop, limits, false); !done) return std::unexpected(done.error());
    Answer answer;
    Response& response = answer.response;
    response.status = QueryStatus(hop.get());
    response.headers = QueryHeaders(hop.get());
    const std::string location{Trim(response.Header("Location").value_or(""))};
    if (response.status >= 300 && response.status < 400 && !location.empty()) {
      answer.location = location;
      return answer;
    }
    // WinHTTP skips interim answers itself; one that comes through anyway (Wine's WinHTTP passes a
    // 103 on) would leave the final answer to be read as its body.
    if (response.status >= 100 && response.status < 200 && response.status != 101) {
      return Failed(
          fmt::format("interim answer {} where the final answer was expected", response.status));
    }
    response.headers_received_at = hop.headers_at();

    // The body: ask what has arrived, then read exactly that, so no read waits for more than the
    // network has given (a read for more blocks inside WinHTTP, where a stop cannot reach it).
    limits.headers.reset();
    limits.handshake.reset();
    std::optional<uint64_t> expected_length;
    const bool bodiless = leg.method == "HEAD" || response.status == 204 ||
                          response.status == 304 || response.status < 200;
    if (auto length = response.Header("Content-Length"); length && !bodiless) {
      expected_length = DecimalNumber(Trim(*length));
    }
    uint64_t received = 0;
    while (true) {
      hop.Arm();
      if (!::WinHttpQueryDataAvailable(hop.get(), nullptr)) {
        return Failed(CauseOf(::GetLastError(), true, true), ErrorKind::kBodyReadFailed);
      }
      if (auto done = Await(hop, limits, true); !done) return std::unexpected(done.error());
      const DWORD available = std::min<DWORD>(hop.bytes(), static_cast<DWORD>(kReadPieceBytes));
      if (available == 0) break;
      hop.Arm();
      if (!::WinHttpReadData(hop.get(), exchange.buffer.data(), available, nullptr)) {
        return Failed(CauseOf(::GetLastError(), true, true), ErrorKind::kBodyReadFailed);
      }
      if (auto done = Await(hop, limits, true); !done) return std::unexpected(done.error());
      const DWORD count = hop.bytes();
      if (count == 0) break;
      received += count;
      const std::string_view piece(exchange.buffer.data(), count);
      if (request_.body_sink) {
        if (!request_.body_sink(response, piece)) {
          return Failed("body refused by the receiver", ErrorKind::kBodyReadFailed);
        }
      } else {
        if (response.body.size() + piece.size() > kMaxBodyBytes) {
          return Failed(fmt::format("response body larger than {} MiB", kMaxBodyBytes >> 20),
                        ErrorKind::kBodyReadFailed);
        }
        response.body.append(piece);
      }
    }
    // WinHTTP ends a body cut short by a closed connection like a whole one.
    if (expected_length && received < *expected_length) {
      return Failed(fmt::format("transfer closed with {} bytes remaining to read",
                                *expected_length - received),
                    ErrorKind::kBodyReadFailed);
    }
    return answer;
  }

  std::expected<void, Failure> Configure(Hop& hop, const Target& target, const Leg& leg) {
    HINTERNET handle = hop.get();
    auto set_dword = [&](DWORD option, DWORD value) -> std::expected<void, Failure> {
      if (!::WinHttpSetOption(handle, option, &value, sizeof(value))) {
        return Failed(WinHttpErrorText(::GetLastError()));
      }
      return {};
    };
    if (!request_.ca_file.empty()) {
      return Failed(
          "a private certificate authority (ca_file) is not supported by the Windows client");
    }
    // Redirects are followed here, where the https-only rule and the hop limit apply; cookies are
    // not kept between requests, as the other client keeps none.
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    if (request_.disable_keep_alive) disabled |= WINHTTP_DISABLE_KEEP_ALIVE;
    if (auto set = set_dword(WINHTTP_OPTION_DISABLE_FEATURE, disabled); !set) return set;
    // WinHTTP's own limits (its receive limit is 30 s by default) only back up the limits watched
    // here; a request without a time-out waits as long as the connection lives.
    int transport = 0;  // no limit
    if (request_.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
      transport =
          static_cast<int>(std::max<int64_t>(left.count(), 1) + kTransportTimeoutMargin.count());
    }
    if (!::WinHttpSetTimeouts(handle, transport, transport, transport, transport)) {
      return Failed(WinHttpErrorText(::GetLastError()));
    }
    if (auto set = set_dword(WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                             transport == 0 ? INFINITE : static_cast<DWORD>(transport));
        !set) {
      return set;
    }
    std::wstring lines;
    bool has_authorization = false;
    for (const auto& [name, value] : leg.headers) {
      has_authorization = has_authorization || name == "Authorization";
      lines += Widen(name + ": " + value + "\r\n");
    }
    if (!target.user_info.empty() && !has_authorization) {
      auto parsed = boost::urls::parse_uri(target.url);
      if (parsed) {
        lines += Widen("Authorization: Basic " +
                       Base64(std::string(parsed->user()) + ":" + std::string(parsed->password())) +
                       "\r\n");
      }
    }
    if (request_.disable_keep_alive) lines += L"Connection: close\r\n";
    if (!lines.empty() &&
        !::WinHttpAddRequestHeaders(handle, lines.c_str(), static_cast<DWORD>(lines.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD)) {
      return Failed(WinHttpErrorText(::GetLastError()));
    }
    return {};
  }

  // Waits for the operation started on the hop.
  std::expected<void, Failure> Await(Hop& hop, const Limits& limits, bool reading_body) {
    const ErrorKind kind = reading_body ? ErrorKind::kBodyReadFailed : ErrorKind::kUnknown;
    switch (hop.Wait(request_.stop, limits)) {
      case Outcome::kStopped:
        return Failed("request cancelled", ErrorKind::kCancelled);
      case Outcome::kHandshake:
        return Failed(HandshakeTimedOut());
      case Outcome::kHeaders:
        return Failed(fmt::format("timed out awaiting response headers after {}",
                                  console::FormatDuration(*request_.response_header_timeout)));
      case Outcome::kOverall:
        return Failed(TimedOut(), kind);
      case Outcome::kCompleted:
        break;
    }
    if (DWORD error = hop.error(); error != 0) {
      if (error == ERROR_WINHTTP_TIMEOUT && !reading_body && !hop.set_up() &&
          request_.tls_handshake_timeout) {
        return Failed(HandshakeTimedOut());
      }
      return Failed(CauseOf(error, hop.set_up(), reading_body), kind);
    }
    return {};
  }

  std::string HandshakeTimedOut() const {
    return fmt::format("connection and TLS handshake timed out after {}",
                       console::FormatDuration(*request_.tls_handshake_timeout));
  }

  std::string TimedOut() const {
    if (request_.timeout) {
      return fmt::format("request timed out after {}", console::FormatDuration(*request_.timeout));
    }
    return "request timed out";
  }

  // The cause of a failure WinHTTP reported, in the words the other client uses where they mean
  // the same.
  std::string CauseOf(DWORD error, bool sent, bool reading_body = false) const {
    switch (error) {
      case ERROR_WINHTTP_TIMEOUT:
        return TimedOut();
      // WinHTTP does not tell a refused connection from an unreachable host; on the addresses
      // this program talks to, a refusal (nothing listening) is what it nearly always is.
      case ERROR_WINHTTP_CANNOT_CONNECT:
        return "connection refused";
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return "could not resolve host";
      case ERROR_WINHTTP_OPERATION_CANCELLED:
        return "request cancelled";
      case ERROR_WINHTTP_SECURE_FAILURE:
      case ERROR_WINHTTP_SECURE_INVALID_CA:
      case ERROR_WINHTTP_SECURE_INVALID_CERT:
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        return "TLS connection or server certificate verification failed: " +
               WinHttpErrorText(error);
      case ERROR_WINHTTP_CONNECTION_ERROR:
        if (reading_body) return "connection broke off while reading the body";
        return sent ? "empty reply from server" : "connection reset by peer";
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return "invalid server response";
      default:
        return WinHttpErrorText(error);
    }
  }

  static int QueryStatus(HINTERNET handle) {
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!::WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX)) {
      return 0;
    }
    return static_cast<int>(status);
  }

  // The answer's header lines in the order they came, the status line left out.
  static Headers QueryHeaders(HINTERNET handle) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (size == 0) return {};
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                               raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      return {};
    }
    raw.resize(size / sizeof(wchar_t));
    Headers headers;
    bool status_line = true;
    const std::string text = Narrow(raw);
    for (std::string_view line : SplitAt(text, '\n')) {
      if (status_line) {
        status_line = false;
        continue;
      }
      if (line.ends_with('\r')) line.remove_suffix(1);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) continue;
      headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(Trim(line.substr(colon + 1))));
    }
    return headers;
  }

  const Request& request_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace

Result<Response> Send(const Request& request) {
  auto fail = [&](std::string_view cause, ErrorKind kind = ErrorKind::kUnknown) {
    return Fail(kind, "{} \"{}\": {}", OperationNameOf(request.method),
                UrlWithoutPassword(request.url), cause);
  };
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return fail(fmt::format("invalid header field name \"{}\"", name));
    }
    if (!IsValidHeaderValue(value)) {
      return fail(fmt::format("invalid header field value for \"{}\"", name));
    }
  }
  if (request.method.empty() ||
      !std::all_of(request.method.begin(), request.method.end(), IsTokenChar)) {
    return fail(fmt::format("invalid method \"{}\"", request.method));
  }
  if (request.stop.stop_requested()) return fail("request cancelled", ErrorKind::kCancelled);
  Transfer transfer(request);
  auto finished = transfer.Run();
  if (!finished) {
    if (finished.error().kind == ErrorKind::kBodyReadFailed) {
      return Fail(ErrorKind::kBodyReadFailed, std::move(finished.error().cause));
    }
    return fail(finished.error().cause, finished.error().kind);
  }
  return std::move(*finished);
}

}  // namespace tarnix::http
