// Program look-up on the search path and the environment a child inherits, on POSIX systems.
#include <string.h>
#include <unistd.h>

#include "platform/process.h"

// Defined by the C library; it holds the "NAME=value" strings of this process.
extern char** environ;

namespace tarnix::platform {

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  // A null environ gives an empty list.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

Result<std::filesystem::path> FindExecutable(const std::string& name,
                                             const std::string& search_path) {
  // A name that contains a slash is returned as given, without any search or check.
  if (name.find('/') != std::string::npos) return std::filesystem::path(name);
  size_t start = 0;
  // The <= lets a trailing colon give one last empty entry, and an empty entry means the current
  // directory. For example, "/bin::" tries "/bin", ".", "." in turn, and an empty search path
  // tries only ".".
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string directory = search_path.substr(start, end - start);
    if (directory.empty()) directory = ".";
    std::filesystem::path candidate = std::filesystem::path(directory) / name;
    // Directories usually carry the execute bit too, so they are rejected separately.
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
      return candidate;
    }
    start = end + 1;
  }
  return Fail("exec: \"{}\": executable file not found in $PATH", name);
}

std::optional<Error> ExitFailure(const ProcessResult& result) {
  if (result.timed_out) return Error("timed out");
  if (result.stopped) return Error("stopped");
  if (result.signal != 0) {
    // The system's name of the signal, in lower case: "signal: killed", "signal: terminated".
    const char* name = ::strsignal(result.signal);
    std::string text = name != nullptr ? name : std::to_string(result.signal);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
      text[0] = static_cast<char>(text[0] + 32);
    return Error("signal: " + text);
  }
  // The exit code is looked at only after a timeout, a stop or a signal, each of which takes
  // precedence.
  if (result.exit_code != 0) return Error(fmt::format("exit status {}", result.exit_code));
  return std::nullopt;
}

}  // namespace tarnix::platform
