// Timing a TCP connection: resolve a host, connect within a time-out, close again.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "common/error.h"

namespace tarnix::platform {

// Resolves `host` (a name or an IPv4 or IPv6 literal without brackets) with the system resolver,
// connects to `port` (a number or a service name) on the addresses it gives, one after another,
// and closes the connection as soon as it is established. Returns the time from the call until
// the connection was up, name resolution included. The whole call, resolution included, returns
// within `timeout` (plus scheduling slack): a resolver still busy then is left to finish on its
// own thread and its answer is discarded. A refused connection fails at once.
// A stop requested on `stop` ends the call at once, at any stage, with an error of kind
// ErrorKind::kCancelled.
// Errors: "resolve <host>: <cause>", "connect <host>:<port>: <cause>", "connect <host>:<port>:
// timed out after <timeout>", "resolve <host>: cancelled", "connect <host>:<port>: cancelled".
// Safe to call from several threads at once.
Result<std::chrono::nanoseconds> TimeTcpConnect(const std::string& host, const std::string& port,
                                                std::chrono::milliseconds timeout,
                                                std::stop_token stop = {});

}  // namespace tarnix::platform
