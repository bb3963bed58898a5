// Home directory and executable path on POSIX systems.
#include <pwd.h>
#include <unistd.h>

#include <system_error>

#include "platform/env.h"
#include "platform/paths.h"

namespace tarnix::platform {

Result<std::filesystem::path> HomeDir() {
  // A HOME that is set and not empty wins; an empty HOME falls through to the password entry of
  // the real user ID.
  if (auto home = GetEnv("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) {
    return std::filesystem::path(entry->pw_dir);
  }
  // Reached when HOME is unset or empty and there is no password entry with a non-empty home
  // directory.
  return Fail("$HOME is not defined");
}

Result<std::filesystem::path> ExecutablePath() {
  std::error_code error;
  // On Linux, /proc/self/exe links to the running program; if it cannot be read, the call fails.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return Fail("cannot determine executable path: {}", error.message());
  return path;
}

}  // namespace tarnix::platform
