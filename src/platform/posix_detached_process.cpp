// Detached programs and process start times on Linux: a child in a new session, and field 22 of
// /proc/<pid>/stat.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "platform/detached_process.h"
#include "platform/files.h"
#include "platform/posix_shared.h"
#include "platform/process.h"

namespace tarnix::platform {
namespace {

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> environment = CurrentEnvironment();
  for (const std::string& entry : extra) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(environment, [&](const std::string& old) { return old.starts_with(name); });
    environment.push_back(entry);
  }
  return environment;
}

}  // namespace

Result<int> SpawnDetached(const DetachedOptions& options) {
  if (options.argv.empty()) return Fail("fork/exec: no program");
  const std::string& program = options.argv.front();
  const posix::FileDescriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.get() < 0) return Fail("fork/exec {}: open /dev/null: {}", program, ErrnoText(errno));
  return posix::Spawn({.program = program,
                       .argv = options.argv,
                       .environment = EnvironmentWith(options.extra_environment),
                       .input = null.get(),
                       .output = null.get(),
                       .error = null.get(),
                       .new_session = true});
}

std::optional<uint64_t> ProcessStartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold blanks; the fields count from the state letter,
  // field 3, after its closing parenthesis.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // A zombie has ended; only reaping is left.
  if (rest.starts_with(" Z")) return std::nullopt;
  for (int field = 2; field < 22; ++field) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    size_t end = rest.find(' ', start);
    if (field == 21) {
      std::string_view text = rest.substr(start, end == std::string_view::npos ? end : end - start);
      uint64_t value = 0;
      auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || last != text.data() + text.size()) return std::nullopt;
      return value;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest = rest.substr(end);
  }
  return std::nullopt;
}

}  // namespace tarnix::platform
