// Environment access on POSIX systems.
#include <cstdlib>

#include "platform/env.h"

namespace tarnix::platform {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // An unset variable gives nullopt, while a variable set to an empty value gives an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string GetEnvOr(const std::string& name, const std::string& fallback) {
  return GetEnv(name).value_or(fallback);
}

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  // argv[0], the program's own name, is dropped; with argc 0 the result is empty.
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace tarnix::platform
