// The node API token check.
#include "web/api_token.h"

#include <mutex>
#include <string>

#include "common/strings.h"
#include "config/paths.h"
#include "http/text.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace tarnix::web {
namespace {

// Builds the refusal each failed check returns: status 401 with body text "Unauthorized" and a
// "WWW-Authenticate: Bearer" header naming the scheme the client must use.
http::Response Unauthorized() {
  http::Response response = http::TextError(401, "Unauthorized");
  response.headers.emplace_back("WWW-Authenticate", "Bearer");
  return response;
}

}  // namespace

// Shared by every copy of a guard: the file's path, the log sink and the kind of fault logged
// last. The mutex guards only last_logged, so concurrent checks cannot both log the same fault.
struct ApiTokenGuard::State {
  enum class Fault { kNone, kUnexaminable, kDangling, kUnreadable, kExposed, kEmpty };

  std::filesystem::path file;
  http::LogSink log;
  std::mutex mu;
  Fault last_logged = Fault::kNone;  // guarded by mu

  // Logs a fault of the file unless the last one logged was of the same kind.
  void Report(Fault fault, const std::string& line) {
    {
      std::lock_guard lock(mu);
      // A repeated fault is logged once. A healthy check stores kNone, so a fault that comes back
      // after a good read is logged again: kEmpty, kEmpty logs one line, while kEmpty, kNone,
      // kEmpty logs two.
      if (last_logged == fault) return;
      last_logged = fault;
    }
    // The sink is called after the lock is released, so a slow or blocking sink does not hold up
    // other checks. kNone only resets the memory and never writes.
    if (log && fault != Fault::kNone) log(line);
  }
};

// The loop runs over b's length alone, so its time depends on the expected text and not on where a
// differs. A length mismatch sets differ before the loop starts, and positions past a's end
// compare as 0.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Walk the expected text's length whatever the other's length is.
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < b.size(); ++i) {
    // Example: with a="tok" and b="token", positions 3 and 4 compare 0 with 'e' and 'n'. differ is
    // already 1 from the length test, so the result is false either way.
    const unsigned char left = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    differ |= static_cast<unsigned char>(left ^ static_cast<unsigned char>(b[i]));
  }
  return differ == 0;
}

ApiTokenGuard::ApiTokenGuard(std::filesystem::path token_file, http::LogSink log)
    : state_(std::make_shared<State>()) {
  state_->file = std::move(token_file);
  state_->log = std::move(log);
}

std::optional<http::Response> ApiTokenGuard::Check(const http::ServerRequest& request) const {
  // A default-constructed guard, such as the one DefaultApiTokenGuard makes without a home
  // directory, has no state and lets every request through.
  if (!state_) return std::nullopt;
  using Fault = State::Fault;
  const std::string path = state_->file.string();
  // Only a file that is surely absent leaves the routes open: a look that failed for another
  // reason (a directory on the way that cannot be searched, a loop of links) may hide a token.
  auto present = platform::EntryExists(state_->file);
  if (!present) {
    state_->Report(Fault::kUnexaminable, "API token file " + path +
                                             " cannot be examined: " + present.error().message() +
                                             "; guarded routes refuse every request");
    return Unauthorized();
  }
  // Only a confirmed absence opens the routes. This is also the result when a directory on the
  // path is missing.
  if (!*present) return std::nullopt;
  auto mode = platform::GetPermissions(state_->file);
  // The entry exists, yet neither its permissions nor its target can be reached through it: this
  // is taken as a symbolic link whose target is gone.
  if (!mode && !platform::Exists(state_->file)) {
    state_->Report(Fault::kDangling, "API token file " + path +
                                         " is a symbolic link to nothing; guarded routes refuse "
                                         "every request");
    return Unauthorized();
  }
  // The file is read only when its permissions were obtained. Either failure then produces the
  // same "cannot be read" refusal, whose message carries the error that occurred first.
  auto content = mode ? platform::ReadFile(state_->file) : Result<std::string>();
  if (!mode || !content) {
    state_->Report(Fault::kUnreadable, "API token file " + path + " cannot be read: " +
                                           (!mode ? mode.error() : content.error()).message() +
                                           "; guarded routes refuse every request");
    return Unauthorized();
  }
  using std::filesystem::perms;
  // Any group or other bit fails the check even when the token would match. For example, 0644 is
  // refused because of its group and other read bits, while 0600 passes.
  if ((*mode & (perms::group_all | perms::others_all)) != perms::none) {
    state_->Report(Fault::kExposed, "API token file " + path +
                                        " is open to other users; make it 0600 (guarded routes "
                                        "refuse every request until then)");
    return Unauthorized();
  }
  // When there is no newline, find returns npos and the whole content is kept. For example, "
  // s3cret-token \nsecond" becomes "s3cret-token" after Trim.
  const std::string_view first_line = std::string_view(*content).substr(0, content->find('\n'));
  const std::string_view token = Trim(first_line);
  if (token.empty()) {
    state_->Report(Fault::kEmpty,
                   "API token file " + path + " is empty; guarded routes refuse every request");
    return Unauthorized();
  }
  // Reaching here means the file is sound, so the fault memory is cleared and a later fault will
  // be logged again.
  state_->Report(Fault::kNone, "");
  const std::optional<std::string> header = request.Header("Authorization");
  if (!header) return Unauthorized();
  const std::string_view value = Trim(*header);
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme is compared without regard to case and includes its space. "bearer x" passes this
  // test, while "Bearer" alone (6 bytes, shorter than 7) is refused here.
  if (value.size() < kScheme.size() || !http::EqualFold(value.substr(0, kScheme.size()), kScheme)) {
    return Unauthorized();
  }
  // The token part is trimmed too, so the double space in " Bearer  s3cret-token " still matches.
  // The file's token goes in as b, which fixes the comparison's length.
  if (!ConstantTimeEquals(Trim(value.substr(kScheme.size())), token)) return Unauthorized();
  return std::nullopt;
}

http::Handler ApiTokenGuard::Guard(http::Handler handler) const {
  // The guard is copied into the lambda. Because copies share state_, the wrapped handler keeps
  // the same fault memory and file as the guard it came from.
  return [guard = *this, handler = std::move(handler)](const http::ServerRequest& request) {
    if (auto refusal = guard.Check(request)) return std::move(*refusal);
    return handler(request);
  };
}

http::StreamHandler ApiTokenGuard::Guard(http::StreamHandler handler) const {
  return [guard = *this, handler = std::move(handler)](const http::ServerRequest& request,
                                                       http::ResponseWriter& writer) {
    if (auto refusal = guard.Check(request)) {
      (void)writer.Send(std::move(*refusal));
      return;
    }
    handler(request, writer);
  };
}

ApiTokenGuard DefaultApiTokenGuard(http::LogSink log) {
  // Without a home directory there is no token path, so every route is left open instead of
  // failing.
  if (!platform::HomeDir()) return ApiTokenGuard();
  return ApiTokenGuard(config::AgentPath(config::kApiTokenFile), std::move(log));
}

}  // namespace tarnix::web
