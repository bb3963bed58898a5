// STUB until the WinHTTP client exists: the Windows build has no libcurl, so every request fails
// with the reason (the commands that reach the Device API, and the server tests that send with
// the client, wait for it). The client's Windows implementation replaces this file.
#include "http/client.h"

namespace tarnix::http {

Result<Response> Send(const Request& request) {
  return Fail("{} \"{}\": no HTTP client in the Windows build yet", request.method, request.url);
}

}  // namespace tarnix::http
