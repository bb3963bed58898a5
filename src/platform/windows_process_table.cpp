// The process table from a Toolhelp snapshot, and process handles that signal one process alone,
// on Windows.
// First: the system headers below need windows.h before them.
#include "platform/windows_shared.h"
// clang-format off
#include <tlhelp32.h>
#include <sddl.h>
#include <winternl.h>
// clang-format on

#include <algorithm>
#include <utility>

#include "platform/detached_process.h"
#include "platform/process_table.h"
#include "platform/windows_spawn.h"

namespace tarnix::platform {
namespace {

using windows::ErrorText;
using windows::Handle;
using windows::kKilledExitCode;
using windows::Narrow;

std::optional<uint64_t> CreationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool Ended(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

std::optional<std::filesystem::path> ImagePath(HANDLE process) {
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(process, 0, path.data(), &size)) return std::nullopt;
  path.resize(size);
  return std::filesystem::path(path);
}

// A number for the user a process runs as, the same for every process of that user: the FNV-1a
// hash of the user's security identifier, kept positive. -1 when it cannot be read.
int64_t UserOf(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return -1;
  Handle token(raw_token);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return -1;
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return -1;
  uint64_t hash = 14695981039346656037ull;
  for (const wchar_t* c = text; *c != L'\0'; ++c) {
    hash ^= static_cast<uint64_t>(*c);
    hash *= 1099511628211ull;
  }
  ::LocalFree(text);
  return static_cast<int64_t>(hash & 0x7FFFFFFFFFFFFFFFull);
}

using QueryInformation = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

QueryInformation QueryProcess() {
  static const auto query = reinterpret_cast<QueryInformation>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  return query;
}

// The command line as the process keeps it in its own memory, for systems that do not hand it
// out directly; needs the right to read that memory.
std::string CommandLineFromMemory(int pid) {
  Handle process(
      ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return {};
  PROCESS_BASIC_INFORMATION basic{};
  if (QueryProcess()(process.get(), ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0) {
    return {};
  }
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!::ReadProcessMemory(process.get(), basic.PebBaseAddress, &peb, sizeof peb, nullptr) ||
      !::ReadProcessMemory(process.get(), peb.ProcessParameters, &parameters, sizeof parameters,
                           nullptr)) {
    return {};
  }
  std::wstring line(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!::ReadProcessMemory(process.get(), parameters.CommandLine.Buffer, line.data(),
                           parameters.CommandLine.Length, nullptr)) {
    return {};
  }
  return Narrow(line);
}

// The command line the process was started with: from the system (Windows 8.1 on), else from the
// process's memory; empty when neither can be read.
std::string CommandLineOf(int pid, HANDLE process) {
  constexpr ULONG kProcessCommandLineInformation = 60;
  const QueryInformation query = QueryProcess();
  if (query == nullptr) return {};
  ULONG size = 0;
  query(process, kProcessCommandLineInformation, nullptr, 0, &size);
  if (size >= sizeof(UNICODE_STRING)) {
    std::vector<char> buffer(size);
    if (query(process, kProcessCommandLineInformation, buffer.data(), size, &size) >= 0) {
      const auto* line = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
      if (line->Buffer != nullptr) {
        return Narrow(std::wstring_view(line->Buffer, line->Length / sizeof(wchar_t)));
      }
    }
  }
  return CommandLineFromMemory(pid);
}

Handle OpenForQuery(int pid) {
  return Handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                              static_cast<DWORD>(pid)));
}

}  // namespace

std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path) {
  Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return FileIdentity{
      .device = info.dwVolumeSerialNumber,
      .inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The process file system root of the POSIX form has no counterpart here: the table always comes
// from the system.
Result<std::vector<ProcessEntry>> ListProcesses(const std::filesystem::path& /*proc_root*/) {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return Fail("open process table: {}", ErrorText(::GetLastError()));
  std::vector<ProcessEntry> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == 0) continue;  // the idle process is no program
    ProcessEntry process;
    process.pid = static_cast<int>(entry.th32ProcessID);
    process.name = Narrow(entry.szExeFile);
    Handle handle = OpenForQuery(process.pid);
    if (handle.valid()) {
      if (Ended(handle.get())) continue;
      process.start_time = CreationTime(handle.get()).value_or(0);
      process.executable = ImagePath(handle.get());
      if (process.executable) process.executable_identity = IdentityOf(*process.executable);
      process.executable_deleted =
          process.executable.has_value() && !process.executable_identity.has_value();
      process.uid = UserOf(handle.get());
      process.command_line = CommandLineOf(process.pid, handle.get());
    }
    processes.push_back(std::move(process));
  }
  std::sort(processes.begin(), processes.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return processes;
}

int CurrentProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

int64_t CurrentUserId() { return UserOf(::GetCurrentProcess()); }

namespace {

// Windows has no signals for another program. The interrupt and terminate signals ask a copy of
// this program to end through its termination request (windows::RequestTermination), which it
// answers as it would the signal; any other process, and the kill signal, end at once.
Status EndProcess(int pid, HANDLE process, ProcessSignal signal) {
  if (signal == ProcessSignal::kHangUp) return Fail("signal {}: not supported by windows", pid);
  if (Ended(process)) return Fail("signal {}: no such process", pid);
  if (signal != ProcessSignal::kKill && windows::RequestTermination(static_cast<DWORD>(pid))) {
    return Ok();
  }
  if (!::TerminateProcess(process, kKilledExitCode)) {
    return Fail("signal {}: {}", pid, ErrorText(::GetLastError()));
  }
  return Ok();
}

}  // namespace

Status SignalProcess(int pid, ProcessSignal signal) {
  if (pid <= 0) return Fail("signal {}: invalid process ID", pid);
  Handle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_INVALID_PARAMETER) return Fail("signal {}: no such process", pid);
    return Fail("signal {}: {}", pid, ErrorText(error));
  }
  return EndProcess(pid, process.get(), signal);
}

bool ProcessRunning(int pid) {
  if (pid <= 0) return false;
  Handle process = OpenForQuery(pid);
  // Access denied still means there is such a process.
  if (!process.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;
  return !Ended(process.get());
}

Result<ProcessHandle> ProcessHandle::Open(int pid, uint64_t start_time, bool system_handle) {
  if (pid <= 0) return Fail("open process {}: invalid process ID", pid);
  intptr_t held = -1;
  if (system_handle) {
    HANDLE process =
        ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                      static_cast<DWORD>(pid));
    if (process == nullptr) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_INVALID_PARAMETER) return Fail("process {} is gone", pid);
      return Fail("open process {}: {}", pid, ErrorText(error));
    }
    held = reinterpret_cast<intptr_t>(process);
  }
  ProcessHandle handle(pid, start_time, held);
  // Checked after taking hold: had the ID passed to another process before, that one started
  // later, and the handle would hold the wrong process.
  std::optional<uint64_t> started =
      held >= 0 ? CreationTime(reinterpret_cast<HANDLE>(held)) : ProcessStartTime(pid);
  if (started != start_time || (held >= 0 && Ended(reinterpret_cast<HANDLE>(held)))) {
    return Fail("process {} is gone", pid);
  }
  return handle;
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), start_time_(other.start_time_), handle_(std::exchange(other.handle_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    pid_ = other.pid_;
    start_time_ = other.start_time_;
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (handle_ >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Status ProcessHandle::Signal(ProcessSignal signal) const {
  if (handle_ >= 0) return EndProcess(pid_, reinterpret_cast<HANDLE>(handle_), signal);
  // Without a handle a reused ID shows in the start time.
  if (ProcessStartTime(pid_) != start_time_) return Fail("signal {}: no such process", pid_);
  return SignalProcess(pid_, signal);
}

bool ProcessHandle::Running() const {
  if (handle_ >= 0) return !Ended(reinterpret_cast<HANDLE>(handle_));
  return ProcessStartTime(pid_) == start_time_;
}

}  // namespace tarnix::platform
