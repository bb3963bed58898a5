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

// Starts from the whole current environment and, for each extra "NAME=value" entry, erases every
// inherited entry that begins with "NAME=" before appending the new one, so the extra value wins.
// For example, an extra "HOME=/x" replaces an inherited "HOME=/root".
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> environment = CurrentEnvironment();
  for (const std::string& entry : extra) {
    // The name keeps its '=' so that "PATH=" does not also match "PATHEXT=...".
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
  // One read-write /dev/null descriptor serves as the child's input, output and error.
  // FileDescriptor closes this process's copy when SpawnDetached returns.
  const posix::FileDescriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.get() < 0) return Fail("fork/exec {}: open /dev/null: {}", program, ErrnoText(errno));
  // new_session puts the child in a session and process group of its own; the test checks both
  // through /proc.
  return posix::Spawn({.program = program,
                       .argv = options.argv,
                       .environment = EnvironmentWith(options.extra_environment),
                       .input = null.get(),
                       .output = null.get(),
                       .error = null.get(),
                       .new_session = true});
}

std::optional<uint64_t> ProcessStartTime(int pid) {
  // Zero and negative pids are rejected before any /proc path is built.
  if (pid <= 0) return std::nullopt;
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // A process that has ended has no /proc entry, so it gets no start time rather than an error.
  if (!stat) return std::nullopt;
  return posix::StartTimeInStat(*stat);
}

}  // namespace tarnix::platform
