// Error values: every fallible operation returns Result<T> or Status instead of throwing.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tarnix {

// The failures a caller must tell apart from all others, whatever layer wrapped them. Add a kind
// only when some caller acts on it; everything else is kUnknown and told apart by nobody.
enum class ErrorKind {
  kUnknown,
  // An answer's status line and headers arrived but its body broke off (http::Send); callers
  // report a failure to read the answer rather than to send the request.
  kBodyReadFailed,
  // The operation stopped because its caller asked it to (a stop token), not because it failed.
  kCancelled,
  // The tunnel's configuration could not be fetched from the Device API or written to its files;
  // the registration tells the user to check the connection.
  kTunnelConfig,
  // cloudflared could not be found or started, or did not stay up.
  kTunnelProcess,
  // An address to listen on is not one of this host's (::1 where IPv6 is off); such an extra
  // address is left out.
  kAddressUnavailable,
};

// A failure described by its text, starting in lower case, wrapped by each caller with the action
// that failed ("failed to load config: <cause>"), and by its kind, which wrapping keeps. Cheap to
// copy; safe to pass between threads.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kUnknown)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kUnknown;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// A Status that carries no error.
inline Status Ok() { return {}; }

// An error to return from a function returning Result<T> or Status; of kind kUnknown unless
// given one.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

template <typename... Args>
std::unexpected<Error> Fail(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...), kind));
}

// "<action>: <cause>", the way every layer adds what it was doing to the error of the layer below;
// the cause's kind stays.
inline std::unexpected<Error> Wrap(const Error& cause, std::string_view action) {
  return Fail(cause.kind(), "{}: {}", action, cause.message());
}

// The same, giving the error `kind`, unless the cause was cancelled: a stop stays a stop.
inline std::unexpected<Error> Wrap(ErrorKind kind, const Error& cause, std::string_view action) {
  return Fail(cause.kind() == ErrorKind::kCancelled ? ErrorKind::kCancelled : kind, "{}: {}",
              action, cause.message());
}

}  // namespace tarnix

template <>
struct fmt::formatter<tarnix::Error> : fmt::formatter<std::string_view> {
  auto format(const tarnix::Error& error, format_context& context) const {
    return fmt::formatter<std::string_view>::format(error.message(), context);
  }
};
