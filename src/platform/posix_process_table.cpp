// The process table from /proc, and signals by process ID, on Linux.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include "common/strings.h"
#include "platform/detached_process.h"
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
std::optional<char> StateIn(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

std::optional<char> StateOf(const std::filesystem::path& directory) {
  auto stat = ReadFile(directory / "stat");
  if (!stat) return std::nullopt;
  return StateIn(*stat);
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

std::optional<FileIdentity> IdentityOfStat(const struct stat& info) {
  return FileIdentity{.device = static_cast<uint64_t>(info.st_dev),
                      .inode = static_cast<uint64_t>(info.st_ino)};
}

// The kernel's process handles (Linux 5.3 on); called directly, since the C library may predate
// them.
int OpenPidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int SendThroughPidfd(int fd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

// The errors of pidfd_open that mean this system offers no process handles (an old kernel, or a
// sandbox that filters the call), so the start-time checks have to do.
bool PidfdUnsupported(int error_number) {
  return error_number == ENOSYS || error_number == EPERM || error_number == EINVAL;
}

}  // namespace

std::optional<uint64_t> posix::StartTimeInStat(std::string_view stat) {
  // The command name in parentheses may hold blanks; the fields count from the state letter,
  // field 3, after its closing parenthesis.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // A zombie has ended; only reaping is left.
  if (rest.starts_with(" Z")) return std::nullopt;
  for (int field = 2; field < 22; ++field) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    size_t end = rest.find(' ', start);
    if (field == 21) {
      std::string_view text = rest.substr(start, end == std::string_view::npos ? end : end - start);
      text = TrimRight(text, "\n");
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

std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return IdentityOfStat(info);
}

Result<std::vector<ProcessEntry>> ListProcesses(const std::filesystem::path& proc_root) {
  auto entries = ListDirectory(proc_root);
  if (!entries) return std::unexpected(entries.error());
  std::vector<ProcessEntry> processes;
  for (const DirectoryEntry& entry : *entries) {
    std::optional<int> pid = ParsePid(entry.name);
    if (!pid || !entry.is_directory) continue;
    const std::filesystem::path directory = proc_root / entry.name;
    auto stat = ReadFile(directory / "stat");
    if (!stat) continue;
    std::optional<char> state = StateIn(*stat);
    if (!state || *state == 'Z' || *state == 'X') continue;
    ProcessEntry process;
    process.pid = *pid;
    process.start_time = posix::StartTimeInStat(*stat).value_or(0);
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
    // The link leads to the running file itself, even a removed one.
    process.executable_identity = IdentityOf(directory / "exe");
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

Result<ProcessHandle> ProcessHandle::Open(int pid, uint64_t start_time, bool system_handle) {
  if (pid <= 0) return Fail("open process {}: invalid process ID", pid);
  int fd = -1;
  if (system_handle) {
    fd = OpenPidfd(pid);
    if (fd < 0 && errno == ESRCH) return Fail("process {} is gone", pid);
    if (fd < 0 && !PidfdUnsupported(errno)) {
      return Fail("open process {}: {}", pid, ErrnoText(errno));
    }
  }
  ProcessHandle handle(pid, start_time, fd);
  // Checked after taking hold: had the ID passed to another process before, that one started
  // later, and the handle would hold the wrong process.
  if (ProcessStartTime(pid) != start_time) return Fail("process {} is gone", pid);
  return handle;
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), start_time_(other.start_time_), handle_(std::exchange(other.handle_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    pid_ = other.pid_;
    start_time_ = other.start_time_;
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Status ProcessHandle::Signal(ProcessSignal signal) const {
  if (handle_ >= 0) {
    if (SendThroughPidfd(static_cast<int>(handle_), SignalNumber(signal)) != 0) {
      return Fail("signal {}: {}", pid_, ErrnoText(errno));
    }
    return Ok();
  }
  // Without a handle a reused ID shows in the start time; what is left is the moment between
  // this look and the signal, instead of the whole time since the table was read.
  if (ProcessStartTime(pid_) != start_time_) return Fail("signal {}: {}", pid_, ErrnoText(ESRCH));
  if (::kill(static_cast<pid_t>(pid_), SignalNumber(signal)) != 0) {
    return Fail("signal {}: {}", pid_, ErrnoText(errno));
  }
  return Ok();
}

bool ProcessHandle::Running() const {
  if (handle_ >= 0) {
    // The handle becomes readable once the process has ended.
    pollfd entry{.fd = static_cast<int>(handle_), .events = POLLIN, .revents = 0};
    int ready;
    do {
      ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
  }
  return ProcessStartTime(pid_) == start_time_;
}

}  // namespace tarnix::platform
