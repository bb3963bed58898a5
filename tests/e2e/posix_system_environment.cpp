// The environment a POSIX user's programs get in the end-to-end tests.
#include "tests/e2e/harness.h"

namespace tarnix::e2e {

std::map<std::string, std::string> SystemEnvironment(const std::filesystem::path& home) {
  return {
      {"HOME", home.string()},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"TERM", "dumb"},
      {"LANG", "C.UTF-8"},
  };
}

}  // namespace tarnix::e2e
