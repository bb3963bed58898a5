// The HTTP client on libcurl, loaded at first use: one easy handle per request, errors in the form
// callers print.
#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <memory>
#include <stop_token>
#include <type_traits>

#include "common/strings.h"
#include "console/format.h"
#include "http/text.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/shared_library.h"

namespace tarnix::http {
namespace {

using Clock = std::chrono::steady_clock;

// Written in place of a password when a URL appears in an error text.
constexpr std::string_view kRedactedPassword = "xxxxx";
// Redirects followed before the request fails, as browsers and most clients do.
constexpr long kMaxRedirects = 10;
// TCP keep-alive probes find a peer that vanished, also for requests without a time-out: the first
// after this much silence, then one per interval.
constexpr long kKeepAliveIdleSeconds = 30;
constexpr long kKeepAliveIntervalSeconds = 30;
// An answer larger than this is refused rather than held in memory (the largest expected answer is
// a release archive of some tens of MiB).
constexpr size_t kMaxResponseBodyBytes = size_t{512} << 20;
// The longest a transfer waits for the network before libcurl looks at its timers again (libcurl
// shortens the wait to its own next deadline, and a stop request ends it at once).
constexpr int kLongestWaitMs = 1000;

// libcurl and what it loads (TLS, HTTP/2, IDN, ...) would cost every command start-up time; it
// is loaded when the first request is sent. The library's ABI name first; the unversioned name
// serves development installs.
const std::vector<std::string> kLibraryNames = {"libcurl.so.4", "libcurl.so"};

struct Curl {
  std::unique_ptr<platform::SharedLibrary> library;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) setopt = nullptr;
  decltype(&::curl_easy_getinfo) getinfo = nullptr;
  decltype(&::curl_easy_strerror) strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_easy_option_by_id) option_by_id = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
};

Result<Curl> LoadCurl() {
  auto library = platform::SharedLibrary::Open(kLibraryNames);
  if (!library) return std::unexpected(library.error());
  Curl curl;
  const platform::SharedLibrary& lib = **library;
  for (Status resolved : {lib.Resolve("curl_global_init", curl.global_init),
                          lib.Resolve("curl_easy_init", curl.easy_init),
                          lib.Resolve("curl_easy_cleanup", curl.easy_cleanup),
                          lib.Resolve("curl_easy_setopt", curl.setopt),
                          lib.Resolve("curl_easy_getinfo", curl.getinfo),
                          lib.Resolve("curl_easy_strerror", curl.strerror),
                          lib.Resolve("curl_slist_append", curl.slist_append),
                          lib.Resolve("curl_slist_free_all", curl.slist_free_all),
                          lib.Resolve("curl_easy_option_by_id", curl.option_by_id),
                          lib.Resolve("curl_multi_init", curl.multi_init),
                          lib.Resolve("curl_multi_cleanup", curl.multi_cleanup),
                          lib.Resolve("curl_multi_add_handle", curl.multi_add_handle),
                          lib.Resolve("curl_multi_remove_handle", curl.multi_remove_handle),
                          lib.Resolve("curl_multi_perform", curl.multi_perform),
                          lib.Resolve("curl_multi_poll", curl.multi_poll),
                          lib.Resolve("curl_multi_wakeup", curl.multi_wakeup),
                          lib.Resolve("curl_multi_info_read", curl.multi_info_read),
                          lib.Resolve("curl_multi_strerror", curl.multi_strerror)}) {
    if (!resolved) return std::unexpected(resolved.error());
  }
  if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return Fail("failed to initialise libcurl");
  curl.library = std::move(*library);
  return curl;
}

// Loaded and initialised once for the life of the process: curl_global_init is not thread-safe
// itself, and a function-local static runs it exactly once even when the first requests start on
// several threads at the same time. A failure is remembered, as retrying cannot help.
const Result<Curl>& LoadedCurl() {
  static const Result<Curl> curl = LoadCurl();
  return curl;
}

struct EasyDeleter {
  const Curl* curl;
  void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};
struct HeaderListDeleter {
  const Curl* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};
struct MultiDeleter {
  const Curl* curl;
  void operator()(CURLM* multi) const { curl->multi_cleanup(multi); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// An easy handle added to a multi handle, taken out again before either is cleaned up.
class Attachment {
 public:
  Attachment(const Curl& curl, CURLM* multi, CURL* handle)
      : curl_(curl), multi_(multi), handle_(handle) {}
  ~Attachment() { curl_.multi_remove_handle(multi_, handle_); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  const Curl& curl_;
  CURLM* multi_;
  CURL* handle_;
};

// "POST" -> "Post", the way error texts name the operation.
std::string OperationName(std::string_view method) {
  std::string name = AsciiLower(method);
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 32);
  return name;
}

// The URL as error texts show it: a password inside it never reaches a log.
std::string RedactedUrl(const std::string& text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed || !parsed->has_password()) return text;
  boost::urls::url url = *parsed;
  url.set_password(kRedactedPassword);
  return std::string(url.buffer());
}

// libcurl's message as a cause: "Could not resolve host: x" -> "could not resolve host: x", while
// "SSL ..." keeps its capitals.
std::string CauseText(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// "CURLOPT_URL" for CURLOPT_URL, the name a developer finds in libcurl's documentation.
std::string OptionName(const Curl& curl, CURLoption option) {
  const curl_easyoption* described = curl.option_by_id(option);
  if (described == nullptr || described->name == nullptr) {
    return fmt::format("#{}", static_cast<int>(option));
  }
  return fmt::format("CURLOPT_{}", described->name);
}

// Sets the options of one handle and keeps the first refusal: a request goes out with every
// setting it asked for or not at all, never without a protocol restriction or a certificate check
// that libcurl did not take.
class OptionSetter {
 public:
  OptionSetter(const Curl& curl, CURL* handle) : curl_(curl), handle_(handle) {}

  // Does nothing once an option was refused. The value travels through libcurl's variable
  // arguments, which read exactly a long, a curl_off_t or a pointer.
  template <typename T>
  void Set(CURLoption option, T value) {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>);
    if (failure_) return;
    CURLcode code = curl_.setopt(handle_, option, value);
    if (code != CURLE_OK) {
      failure_ = fmt::format("failed to set libcurl option {}: {}", OptionName(curl_, option),
                             CauseText(curl_.strerror(code)));
    }
  }

  // The cause of the first refusal; nullopt while every option was taken.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  const Curl& curl_;
  CURL* handle_;
  std::optional<std::string> failure_;
};

// "HTTP/1.1 302 Found" -> 302; 0 when the line carries no status.
int StatusOfLine(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  int status = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// What the callbacks collect during one transfer. Only the thread running the transfer (inside
// curl_multi_perform) touches it.
struct Transfer {
  const Curl* curl = nullptr;
  CURL* handle = nullptr;
  Response response;
  bool got_status = false;  // a status line arrived, of an interim answer or a redirect too
  int block_status = 0;     // the status of the header block being read
  // The header block of the final answer ended: neither an interim answer (1xx) nor a redirect
  // that libcurl goes on to follow. From here a failure is one of reading the body.
  bool got_headers = false;
  std::optional<std::chrono::milliseconds> response_header_timeout;
  std::optional<Clock::time_point> request_sent_at;
  bool response_header_timed_out = false;
  bool body_too_large = false;
  const std::function<bool(const Response&, std::string_view)>* body_sink = nullptr;
  bool body_refused = false;
  bool https_only_redirects = false;
  // The address of a redirect that was not followed (https_only_redirects).
  std::optional<std::string> refused_redirect;
};

// Where a redirect's Location leads, resolved against the address that answered with it; the
// Location itself when either cannot be parsed, which no check then takes for a safe address.
std::string RedirectTarget(const char* current, std::string_view location) {
  auto base = boost::urls::parse_uri(current == nullptr ? "" : current);
  auto reference = boost::urls::parse_uri_reference(location);
  if (!base || !reference) return std::string(location);
  boost::urls::url target;
  if (!boost::urls::resolve(*base, *reference, target)) return std::string(location);
  return std::string(target.buffer());
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->body_sink != nullptr) {
    transfer->response.status = transfer->block_status;
    if (!(*transfer->body_sink)(transfer->response, std::string_view(data, size * count))) {
      transfer->body_refused = true;
      return 0;
    }
    return size * count;
  }
  if (transfer->response.body.size() + size * count > kMaxResponseBodyBytes) {
    transfer->body_too_large = true;
    return 0;  // anything short of the whole piece makes libcurl stop
  }
  transfer->response.body.append(data, size * count);
  return size * count;
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new header block: a redirect or an interim answer came before; only the last one counts.
    transfer->got_status = true;
    transfer->block_status = StatusOfLine(line);
    transfer->response.headers.clear();
    return size * count;
  }
  if (Trim(line).empty()) {
    // The end of a header block (or of the trailers after a chunked body, which change nothing).
    // libcurl follows every 3xx that names a Location, and reads on past every 1xx.
    const int status = transfer->block_status;
    const bool interim = status >= 100 && status < 200;
    const std::string location{Trim(transfer->response.Header("Location").value_or(""))};
    const bool followed = status >= 300 && status < 400 && !location.empty();
    if (followed && transfer->https_only_redirects) {
      // Checked here, before libcurl goes on to the next address; the transfer then ends with a
      // write error that Cause() explains.
      const char* current = nullptr;
      transfer->curl->getinfo(transfer->handle, CURLINFO_EFFECTIVE_URL, &current);
      std::string target = RedirectTarget(current, location);
      if (!IsHttpsOrLocal(target)) {
        transfer->refused_redirect = std::move(target);
        return 0;
      }
    }
    if (transfer->got_status && !transfer->got_headers && !interim && !followed) {
      transfer->got_headers = true;
      transfer->response.headers_received_at = Clock::now();
    }
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * count;
  transfer->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                          std::string(Trim(line.substr(colon + 1))));
  return size * count;
}

// libcurl has no limit for the wait between sending the request and the first response line, so
// it is checked here. libcurl calls this at least once a second while it waits, which is the
// resolution of that limit.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t upload_now) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->response_header_timeout || transfer->got_status) return 0;
  if (!transfer->request_sent_at) {
    curl_off_t pretransfer = 0;
    transfer->curl->getinfo(transfer->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer <= 0 || upload_now < upload_total) return 0;
    transfer->request_sent_at = Clock::now();
    return 0;
  }
  if (Clock::now() - *transfer->request_sent_at < *transfer->response_header_timeout) return 0;
  transfer->response_header_timed_out = true;
  return 1;
}

long Milliseconds(std::chrono::milliseconds duration) {
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(duration.count(), 1));
}

// The cause part of a transport error, as short as the user needs it.
std::string Cause(const Curl& curl, CURL* handle, CURLcode code, const char* error_buffer,
                  const Request& request, const Transfer& transfer) {
  if (code == CURLE_WRITE_ERROR && transfer.body_too_large) {
    return fmt::format("response body larger than {} MiB", kMaxResponseBodyBytes >> 20);
  }
  if (code == CURLE_WRITE_ERROR && transfer.body_refused) return "body refused by the receiver";
  if (code == CURLE_WRITE_ERROR && transfer.refused_redirect) {
    return fmt::format("redirect to {} refused: it leaves https",
                       RedactedUrl(*transfer.refused_redirect));
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.response_header_timed_out) {
    return fmt::format("timed out awaiting response headers after {}",
                       console::FormatDuration(*transfer.response_header_timeout));
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // Two limits can have run out: the connect limit (which includes the TLS handshake) while the
    // connection was being set up, or the overall one.
    curl_off_t connected = 0;
    curl_off_t secured = 0;
    const char* scheme = nullptr;
    curl.getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
    curl.getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &secured);
    curl.getinfo(handle, CURLINFO_SCHEME, &scheme);
    bool https = scheme != nullptr && EqualFold(scheme, "https");
    bool set_up = connected > 0 && (!https || secured > 0);
    if (request.tls_handshake_timeout && !set_up &&
        (!request.timeout || *request.tls_handshake_timeout < *request.timeout)) {
      return fmt::format("connection and TLS handshake timed out after {}",
                         console::FormatDuration(*request.tls_handshake_timeout));
    }
    if (request.timeout) {
      return fmt::format("request timed out after {}", console::FormatDuration(*request.timeout));
    }
    return "request timed out";
  }
  if (code == CURLE_COULDNT_CONNECT) {
    long os_error = 0;
    curl.getinfo(handle, CURLINFO_OS_ERRNO, &os_error);
    if (os_error != 0) return platform::ErrnoText(static_cast<int>(os_error));
  }
  if (error_buffer[0] != '\0') return CauseText(error_buffer);
  return CauseText(curl.strerror(code));
}

// Runs the transfer of `handle` to its end, or until `stop` is requested: the wait for the network
// is woken at once from the thread that requests the stop, so cancelling takes only as long as
// closing the connection. Returns libcurl's result of the transfer; an error only when it was
// cancelled (kCancelled) or could not be run at all.
Result<CURLcode> Perform(const Curl& curl, CURL* handle, const std::stop_token& stop) {
  if (stop.stop_requested()) return Fail(ErrorKind::kCancelled, "request cancelled");
  MultiHandle multi(curl.multi_init(), MultiDeleter{&curl});
  if (!multi) return Fail("failed to create a libcurl handle");
  if (CURLMcode added = curl.multi_add_handle(multi.get(), handle); added != CURLM_OK) {
    return Fail(CauseText(curl.multi_strerror(added)));
  }
  Attachment attachment(curl, multi.get(), handle);
  // libcurl allows curl_multi_wakeup from any thread. Should it fail, the stop is still seen
  // within kLongestWaitMs.
  std::stop_callback wake(stop, [&curl, multi = multi.get()] { curl.multi_wakeup(multi); });
  int running = 1;
  while (true) {
    CURLMcode code = curl.multi_perform(multi.get(), &running);
    if (code != CURLM_OK) return Fail(CauseText(curl.multi_strerror(code)));
    if (running == 0) break;
    if (stop.stop_requested()) return Fail(ErrorKind::kCancelled, "request cancelled");
    code = curl.multi_poll(multi.get(), nullptr, 0, kLongestWaitMs, nullptr);
    if (code != CURLM_OK) return Fail(CauseText(curl.multi_strerror(code)));
  }
  int queued = 0;
  while (CURLMsg* message = curl.multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == handle) return message->data.result;
  }
  return Fail("transfer ended without a result");
}

}  // namespace

Result<Response> Send(const Request& request) {
  auto fail = [&](std::string_view cause, ErrorKind kind = ErrorKind::kUnknown) {
    return Fail(kind, "{} \"{}\": {}", OperationName(request.method), RedactedUrl(request.url),
                cause);
  };
  const Result<Curl>& loaded = LoadedCurl();
  if (!loaded) return fail(loaded.error().message());
  const Curl& curl = *loaded;
  EasyHandle easy(curl.easy_init(), EasyDeleter{&curl});
  if (!easy) return fail("failed to create a libcurl handle");
  CURL* handle = easy.get();

  HeaderList header_list(nullptr, HeaderListDeleter{&curl});
  auto add_header = [&](const std::string& line) {
    // On failure the old list stays whole and owned by header_list.
    curl_slist* grown = curl.slist_append(header_list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)header_list.release();
    header_list.reset(grown);
    return true;
  };
  bool has_content_type = false;
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return fail(fmt::format("invalid header field name \"{}\"", name));
    }
    if (!IsValidHeaderValue(value)) {
      return fail(fmt::format("invalid header field value for \"{}\"", name));
    }
    std::string canonical = CanonicalHeaderName(name);
    has_content_type = has_content_type || canonical == "Content-Type";
    has_accept = has_accept || canonical == "Accept";
    // "Name;" is libcurl's way to send a header with an empty value; "Name:" would remove it.
    if (!add_header(value.empty() ? canonical + ";" : canonical + ": " + value)) {
      return fail("out of memory");
    }
  }
  // libcurl adds these on its own; a request carries only what its caller asked for.
  if (!has_content_type && !add_header("Content-Type:")) return fail("out of memory");
  if (!has_accept && !add_header("Accept:")) return fail("out of memory");
  // Waiting for "100 Continue" would only add a round trip.
  if (!add_header("Expect:")) return fail("out of memory");
  if (request.disable_keep_alive && !add_header("Connection: close")) return fail("out of memory");

  Transfer transfer;
  transfer.curl = &curl;
  transfer.handle = handle;
  transfer.response_header_timeout = request.response_header_timeout;
  if (request.body_sink) transfer.body_sink = &request.body_sink;
  transfer.https_only_redirects = request.https_only_redirects;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  OptionSetter options(curl, handle);
  options.Set(CURLOPT_URL, request.url.c_str());
  options.Set(CURLOPT_ERRORBUFFER, error_buffer.data());
  // Signals cannot be used for time-outs in a threaded program.
  options.Set(CURLOPT_NOSIGNAL, 1L);
  options.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  options.Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  options.Set(CURLOPT_FOLLOWLOCATION, 1L);
  options.Set(CURLOPT_MAXREDIRS, kMaxRedirects);
  options.Set(CURLOPT_SSL_VERIFYPEER, 1L);
  options.Set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) {
    options.Set(CURLOPT_CAINFO, request.ca_file.c_str());
    options.Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  options.Set(CURLOPT_HTTPHEADER, header_list.get());
  // libcurl on its own ignores HTTP_PROXY and would send requests for this computer to a proxy;
  // the proxy is chosen here instead, and "" turns libcurl's own choice off.
  const std::optional<std::string> proxy = ProxyFromEnvironment(request.url);
  options.Set(CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  options.Set(CURLOPT_WRITEFUNCTION, OnBody);
  options.Set(CURLOPT_WRITEDATA, &transfer);
  options.Set(CURLOPT_HEADERFUNCTION, OnHeaderLine);
  options.Set(CURLOPT_HEADERDATA, &transfer);
  if (request.response_header_timeout) {
    options.Set(CURLOPT_XFERINFOFUNCTION, OnProgress);
    options.Set(CURLOPT_XFERINFODATA, &transfer);
    options.Set(CURLOPT_NOPROGRESS, 0L);
  }
  // A cancelled request does not wait for a name lookup still running; the lookup's thread ends on
  // its own.
  options.Set(CURLOPT_QUICK_EXIT, 1L);
  options.Set(CURLOPT_TCP_KEEPALIVE, 1L);
  options.Set(CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  options.Set(CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  // libcurl reads 0 as "no limit"; a limit of zero or less here means "none left".
  if (request.timeout) {
    options.Set(CURLOPT_TIMEOUT_MS, Milliseconds(*request.timeout));
  }
  // libcurl's connection phase includes the TLS handshake, so this bounds both together.
  if (request.tls_handshake_timeout) {
    options.Set(CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(*request.tls_handshake_timeout));
  }
  if (request.disable_keep_alive) {
    options.Set(CURLOPT_FRESH_CONNECT, 1L);
    options.Set(CURLOPT_FORBID_REUSE, 1L);
  }

  if (request.method == "GET" && request.body.empty()) {
    options.Set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    options.Set(CURLOPT_NOBODY, 1L);
  } else {
    if (request.method.empty() ||
        !std::all_of(request.method.begin(), request.method.end(), IsTokenChar)) {
      return fail(fmt::format("invalid method \"{}\"", request.method));
    }
    if (request.method != "POST") {
      options.Set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "POST" || !request.body.empty()) {
      options.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      options.Set(CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  if (options.failure()) return fail(*options.failure());

  Result<CURLcode> finished = Perform(curl, handle, request.stop);
  if (!finished) return fail(finished.error().message(), finished.error().kind());
  if (*finished != CURLE_OK) {
    std::string cause = Cause(curl, handle, *finished, error_buffer.data(), request, transfer);
    if (transfer.got_headers) return Fail(ErrorKind::kBodyReadFailed, std::move(cause));
    return fail(cause);
  }
  long status = 0;
  curl.getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  // Every answer libcurl accepts has a header block; should one come without, it arrived whole.
  if (!transfer.got_headers) transfer.response.headers_received_at = Clock::now();
  return std::move(transfer.response);
}

}  // namespace tarnix::http
