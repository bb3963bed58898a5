// STUB until the WinHTTP client exists: the Windows build has no libcurl, so every request fails
// with the reason. Only the server core's tests link it (for their own requests); the client's
// Windows implementation replaces this file.
#include "http/client.h"
#include "http/text.h"

namespace tarnix::http {

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

Result<Response> Send(const Request& request) {
  return Fail("{} \"{}\": no HTTP client in the Windows build yet", request.method, request.url);
}

}  // namespace tarnix::http
