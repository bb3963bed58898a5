// Error values: every fallible operation returns Result<T> or Status instead of throwing.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tarnix {

// A failure described by its text, starting in lower case, wrapped by each caller with the action
// that failed ("failed to load config: <cause>"). A module may tag the errors a caller must tell
// apart with a code of its own (documented where it is produced); 0 means untagged, and wrapping
// drops the tag. Cheap to copy; safe to pass between threads.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  int code() const { return code_; }

 private:
  std::string message_;
  int code_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// A Status that carries no error.
inline Status Ok() { return {}; }

// An error to return from a function returning Result<T> or Status.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// "<action>: <cause>", the way every layer adds what it was doing to the error of the layer below.
inline std::unexpected<Error> Wrap(const Error& cause, std::string_view action) {
  return Fail(fmt::format("{}: {}", action, cause.message()));
}

}  // namespace tarnix

template <>
struct fmt::formatter<tarnix::Error> : fmt::formatter<std::string_view> {
  auto format(const tarnix::Error& error, format_context& context) const {
    return fmt::formatter<std::string_view>::format(error.message(), context);
  }
};
