// Program look-up on the search path and the environment a child inherits, on POSIX systems.
#include <unistd.h>

#include "platform/process.h"

extern char** environ;

namespace tarnix::platform {

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

Result<std::filesystem::path> FindExecutable(const std::string& name,
                                             const std::string& search_path) {
  if (name.find('/') != std::string::npos) return std::filesystem::path(name);
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string directory = search_path.substr(start, end - start);
    if (directory.empty()) directory = ".";
    std::filesystem::path candidate = std::filesystem::path(directory) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
      return candidate;
    }
    start = end + 1;
  }
  return Fail("exec: \"{}\": executable file not found in $PATH", name);
}

}  // namespace tarnix::platform
