// Detached programs and process start times on Linux: posix_spawn into a new session, and field 22
// of /proc/<pid>/stat.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "platform/detached_process.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tarnix::platform {
namespace {

std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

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
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return Fail("fork/exec {}: open /dev/null: {}", program, ErrnoText(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int setup = 0;
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (setup == 0) setup = posix_spawn_file_actions_adddup2(&actions, null, stream);
  }
  if (setup == 0) setup = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all_signals, no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

  std::vector<std::string> arguments = options.argv;
  std::vector<std::string> environment = EnvironmentWith(options.extra_environment);
  auto argv = PointersTo(arguments);
  auto envp = PointersTo(environment);
  pid_t pid = -1;
  int spawned = setup;
  if (spawned == 0) {
    spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(null);
  if (spawned != 0) return Fail("fork/exec {}: {}", program, ErrnoText(spawned));
  return static_cast<int>(pid);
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
