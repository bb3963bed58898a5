// The process table from /proc, and signals by process ID, on Linux.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "common/strings.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/posix_shared.h"
#include "platform/process_table.h"

namespace tarnix::platform {
namespace {

using posix::SignalNumber;

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::optional<int> ParsePid(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// The state letter of /proc/<pid>/stat: the first field after the command name in parentheses,
// which may itself hold blanks and parentheses.
std::optional<char> StateOf(const std::filesystem::path& directory) {
  auto stat = ReadFile(directory / "stat");
  if (!stat) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return (*stat)[close + 2];
}

int64_t RealUidOf(const std::filesystem::path& directory) {
  auto status = ReadFile(directory / "status");
  if (!status) return -1;
  size_t at = status->find("\nUid:");
  if (at == std::string::npos) return -1;
  std::string_view rest = Trim(std::string_view(*status).substr(at + 5));
  int64_t uid = -1;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
  if (error != std::errc()) return -1;
  return uid;
}

}  // namespace

Result<std::vector<ProcessEntry>> ListProcesses(const std::filesystem::path& proc_root) {
  auto entries = ListDirectory(proc_root);
  if (!entries) return std::unexpected(entries.error());
  std::vector<ProcessEntry> processes;
  for (const DirectoryEntry& entry : *entries) {
    std::optional<int> pid = ParsePid(entry.name);
    if (!pid || !entry.is_directory) continue;
    const std::filesystem::path directory = proc_root / entry.name;
    std::optional<char> state = StateOf(directory);
    if (!state || *state == 'Z' || *state == 'X') continue;
    ProcessEntry process;
    process.pid = *pid;
    process.uid = RealUidOf(directory);
    if (auto name = ReadFile(directory / "comm")) process.name = TrimRight(*name, "\n");
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink(directory / "exe", error);
    if (!error) {
      std::string text = executable.string();
      if (text.ends_with(kDeletedSuffix)) {
        text.resize(text.size() - kDeletedSuffix.size());
        process.executable_deleted = true;
      }
      process.executable = text;
    }
    if (auto arguments = ReadFile(directory / "cmdline")) {
      std::string line = std::string(TrimRight(*arguments, std::string_view("\0", 1)));
      for (char& c : line) {
        if (c == '\0') c = ' ';
      }
      process.command_line = std::move(line);
    }
    processes.push_back(std::move(process));
  }
  std::sort(processes.begin(), processes.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return processes;
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

int64_t CurrentUserId() { return static_cast<int64_t>(::getuid()); }

Status SignalProcess(int pid, ProcessSignal signal) {
  if (pid <= 0) return Fail("signal {}: invalid process ID", pid);
  if (::kill(static_cast<pid_t>(pid), SignalNumber(signal)) != 0) {
    return Fail("signal {}: {}", pid, ErrnoText(errno));
  }
  return Ok();
}

bool ProcessRunning(int pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  std::optional<char> state = StateOf(std::filesystem::path("/proc") / std::to_string(pid));
  // Without a readable state the signal probe alone decides.
  return !state || (*state != 'Z' && *state != 'X');
}

}  // namespace tarnix::platform
