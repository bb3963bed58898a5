// The test Git host: `git http-backend` run per request as a CGI program, behind the TLS front.
#include "tests/support/fake_git_host.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "http/server.h"
#include "platform/process.h"
#include "tests/support/fake_tls_front.h"
#include "tests/support/temp_home.h"

namespace tarnix::testing {
namespace {

// How long WaitForHeldRequest waits for a request to reach the hold before giving up.
constexpr std::chrono::seconds kPatience{10};

// Standard Base64 with '=' padding, used to build the expected Basic credential; each started
// group of three bytes becomes four characters, so a 4-byte input gives 8 characters ending in
// "==".
std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    // Packs up to three bytes into a 24-bit number, missing ones as zero; the last two characters
    // become '=' where their bytes are missing.
    uint32_t n = uint32_t(uint8_t(data[i])) << 16;
    if (i + 1 < data.size()) n |= uint32_t(uint8_t(data[i + 1])) << 8;
    if (i + 2 < data.size()) n |= uint32_t(uint8_t(data[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Runs git in `directory` and throws with git's combined output on a launch failure or a nonzero
// exit, so a failed setup step stops the test at once.
void Git(const std::vector<std::string>& arguments, const std::filesystem::path& directory) {
  platform::ProcessOptions process;
  // The -c settings give commits an identity and name the first branch "main" without relying on
  // the machine's git configuration.
  process.argv = {"git",
                  "-c",
                  "user.name=Test",
                  "-c",
                  "user.email=test@example.invalid",
                  "-c",
                  "init.defaultBranch=main"};
  process.argv.insert(process.argv.end(), arguments.begin(), arguments.end());
  process.working_directory = directory;
  process.merge_error_into_output = true;
  auto result = platform::RunProcess(process);
  if (!result || result->exit_code != 0) {
    throw std::runtime_error("git failed: " + (result ? result->output : result.error().message()));
  }
}

}  // namespace

struct GitHost::Impl {
  TempDir root;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<FakeTlsFront> front;

  mutable std::mutex mu;
  // Signalled when a request starts waiting and on Release; Serve waits on it for the hold to end
  // and WaitForHeldRequest for a waiter to appear.
  std::condition_variable_any changed;
  std::map<std::string, std::string> tokens;     // guarded by mu: repository name -> token
  std::map<std::string, std::string> redirects;  // guarded by mu: repository name -> target
  std::vector<std::string> authorizations;       // guarded by mu
  bool held = false;                             // guarded by mu
  // Number of requests currently inside the hold wait.
  int waiting = 0;                               // guarded by mu

  http::Response Serve(const http::ServerRequest& request) {
    const std::string authorization = request.Header("Authorization").value_or("");
    // The first path segment: "/repo.git/info/refs" gives "repo.git", then "repo" below; with no
    // second slash, find returns npos and substr takes the rest of the path.
    std::string repository = request.path.substr(1, request.path.find('/', 1) - 1);
    if (repository.ends_with(".git")) repository.resize(repository.size() - 4);
    std::optional<std::string> token;
    std::optional<std::string> redirect;
    {
      std::unique_lock lock(mu);
      // Logged before the hold, so authorizations() includes requests still being held.
      authorizations.push_back(authorization);
      ++waiting;
      changed.notify_all();
      // Waits while held; request.stop also ends the wait when the server shuts down, and the
      // request is then served anyway.
      changed.wait(lock, request.stop, [&] { return !held; });
      --waiting;
      // Looked up after the hold, so a token or redirect set while a request was held applies to
      // it.
      if (auto found = tokens.find(repository); found != tokens.end()) token = found->second;
      if (auto found = redirects.find(repository); found != redirects.end()) {
        redirect = found->second;
      }
    }
    // Redirects are checked before tokens, so a redirected repository never asks for credentials.
    if (redirect) {
      const size_t rest = request.target.find(".git") + 4;
      http::Response moved{.status = 302,
                           .headers = {{"Location", *redirect + request.target.substr(rest)}}};
      moved.body = "moved\n";
      return moved;
    }
    // git sends the token as user name with an empty password, so the expected header is "Basic "
    // plus Base64 of "<token>:"; a missing header arrives here as "" and gets 401.
    if (token && authorization != "Basic " + Base64(*token + ":")) {
      http::Response denied{.status = 401,
                            .headers = {{"WWW-Authenticate", "Basic realm=\"git\""}}};
      denied.body = "authentication required\n";
      return denied;
    }
    const size_t question = request.target.find('?');
    const std::string query =
        question == std::string::npos ? "" : request.target.substr(question + 1);
    platform::ProcessOptions process;
    process.argv = {"git", "http-backend"};
    process.input = request.body;
    // The CGI variables git http-backend reads; GIT_HTTP_EXPORT_ALL lets it serve every repository
    // under the root without a per-repository export marker.
    process.extra_environment = {
        "GIT_PROJECT_ROOT=" + root.path().string(),
        "GIT_HTTP_EXPORT_ALL=1",
        "REQUEST_METHOD=" + request.method,
        "PATH_INFO=" + request.path,
        "QUERY_STRING=" + query,
        "CONTENT_TYPE=" + request.Header("Content-Type").value_or(""),
        "CONTENT_LENGTH=" + std::to_string(request.body.size()),
        "HTTP_CONTENT_ENCODING=" + request.Header("Content-Encoding").value_or(""),
        "GIT_PROTOCOL=" + request.Header("Git-Protocol").value_or(""),
        "REMOTE_ADDR=127.0.0.1",
    };
    auto result = platform::RunProcess(process);
    // Only a process that cannot run gives 500; the exit code is not checked, and the output is
    // parsed as it stands.
    if (!result) return http::TextError(500, result.error().message());
    // CGI: header lines, a blank line, the body.
    const std::string& output = result->output;
    // Tries the CRLF separator first and falls back to bare newlines; skip is the separator's
    // length, used to find where the body starts.
    size_t split = output.find("\r\n\r\n");
    size_t skip = 4;
    if (split == std::string::npos) {
      split = output.find("\n\n");
      skip = 2;
    }
    if (split == std::string::npos) return http::TextError(500, "no CGI headers");
    // 200 unless the CGI output carries a Status line.
    http::Response response{.status = 200};
    std::string_view headers(output.data(), split);
    while (!headers.empty()) {
      size_t end = headers.find('\n');
      std::string_view line = headers.substr(0, end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::string value(line.substr(colon + 1));
        value.erase(0, value.find_first_not_of(' '));
        // "Status: 404 Not Found" sets the status through stoi, which reads the leading 404; other
        // headers pass through, and lines without a colon are dropped.
        if (name == "Status") {
          response.status = std::stoi(value);
        } else {
          response.headers.emplace_back(std::move(name), std::move(value));
        }
      }
      if (end == std::string_view::npos) break;
      headers.remove_prefix(end + 1);
    }
    response.body = output.substr(split + skip);
    return response;
  }
};

GitHost::GitHost() : impl_(std::make_unique<Impl>()) {
  http::Router router;
  // Captures this and reaches impl_ at call time; one prefix route on "/" sends every request to
  // Serve.
  router.Handle("", "/", [this](const http::ServerRequest& r) { return impl_->Serve(r); },
                {.prefix = true, .origin = http::OriginPolicy::kAnyOrigin});
  http::ServerOptions options;
  options.address = "127.0.0.1";
  // Discards the server's log lines.
  options.log = [](std::string_view) {};
  impl_->server = std::make_unique<http::Server>(std::move(router), options);
  if (auto started = impl_->server->Start(); !started) {
    throw std::runtime_error(started.error().message());
  }
  // Made only after the server started, since the front relays to the server's port.
  impl_->front = std::make_unique<FakeTlsFront>(impl_->server->port());
}

GitHost::~GitHost() {
  // Release first so held requests go on instead of waiting on the hold; then the front, whose
  // relays feed the server, and the server last.
  Release();
  impl_->front.reset();
  impl_->server.reset();
}

void GitHost::AddRepository(const std::string& name,
                            const std::map<std::string, std::string>& files,
                            std::optional<std::string> token) {
  TempDir work;
  Git({"init", "-q", work.path().string()}, work.path());
  for (const auto& [path, content] : files) WriteText(work.path() / path, content);
  Git({"add", "-A"}, work.path());
  Git({"commit", "-q", "-m", "first"}, work.path());
  // Bare clone into the served root as "<name>.git"; the temporary work tree is deleted when
  // `work` goes out of scope.
  Git({"clone", "-q", "--bare", work.path().string(), name + ".git"}, impl_->root.path());
  // Registered after the repository exists; without a token the repository answers anyone.
  if (token) {
    std::lock_guard lock(impl_->mu);
    impl_->tokens[name] = *token;
  }
}

void GitHost::Redirect(const std::string& name, const std::string& target) {
  std::lock_guard lock(impl_->mu);
  impl_->redirects[name] = target;
}

std::string GitHost::plain_url(const std::string& name) const {
  // Straight to the server's own port, bypassing the TLS front.
  return fmt::format("http://127.0.0.1:{}/{}.git", impl_->server->port(), name);
}

std::string GitHost::url(const std::string& name) const {
  return fmt::format("{}/{}.git", impl_->front->url(), name);
}

const std::filesystem::path& GitHost::certificate_file() const {
  return impl_->front->certificate_file();
}

void GitHost::Hold() {
  std::lock_guard lock(impl_->mu);
  // Only requests reaching the wait from now on are held; nothing needs notifying because no
  // waiter wakes on a hold starting.
  impl_->held = true;
}

void GitHost::Release() {
  std::lock_guard lock(impl_->mu);
  impl_->held = false;
  impl_->changed.notify_all();
}

bool GitHost::WaitForHeldRequest() {
  std::unique_lock lock(impl_->mu);
  // The predicate is checked first, so a request already waiting returns true at once; otherwise
  // false after kPatience.
  return impl_->changed.wait_for(lock, kPatience, [&] { return impl_->waiting > 0; });
}

std::vector<std::string> GitHost::authorizations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->authorizations;
}

}  // namespace tarnix::testing
