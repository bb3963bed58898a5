// The optional node API token: while "~/.tarnix/api-token" exists, guarded routes require it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "http/handler.h"
#include "http/log.h"

namespace tarnix::web {

// Whether two texts are equal, taking the same time whatever position they first differ at, so an
// attacker cannot find a token character by character from answer times.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Guards routes with the token in a file: while the file exists, a request passes only with the
// header "Authorization: Bearer <token>" and is otherwise answered 401 "Unauthorized"; without
// the file every request passes. The file is read on each guarded request, so creating, changing
// or removing it takes effect at once, without a restart.
//
// The file holds one line, the token, and must be readable by its owner alone (0600). A file that
// is empty, unreadable or readable by other users, a symbolic link to nothing, and a path that
// cannot be examined for any reason but the file's absence (a directory on the way that cannot be
// searched) refuse every guarded request (the owner may have asked for a guard; a broken one must
// not open the door) and say why in the diagnostic log, once per kind of fault.
//
// Copies share their state; Check and the wrapped handlers are safe from any thread.
class ApiTokenGuard {
 public:
  // Guards nothing: every request passes.
  ApiTokenGuard() = default;
  ApiTokenGuard(std::filesystem::path token_file, http::LogSink log);

  // nullopt when the request may pass, else the 401 answer.
  std::optional<http::Response> Check(const http::ServerRequest& request) const;

  // The handler behind the check.
  http::Handler Guard(http::Handler handler) const;
  http::StreamHandler Guard(http::StreamHandler handler) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The guard of this user's "~/.tarnix/api-token"; one that guards nothing when the home directory
// is unknown.
ApiTokenGuard DefaultApiTokenGuard(http::LogSink log);

}  // namespace tarnix::web
