// The environment a Windows user's programs get in the end-to-end tests: the profile folder as
// the home, and the system folders a program's DLLs are found in.
#include "common/utf8.h"
#include "tests/e2e/harness.h"

namespace tarnix::e2e {

std::map<std::string, std::string> SystemEnvironment(const std::filesystem::path& home) {
  return {
      {"USERPROFILE", PathToUtf8(home)},
      {"SystemRoot", "C:\\windows"},
      {"windir", "C:\\windows"},
      {"PATH", "C:\\windows\\system32;C:\\windows"},
      {"TERM", "dumb"},
  };
}

}  // namespace tarnix::e2e
