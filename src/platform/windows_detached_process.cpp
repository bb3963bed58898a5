// Detached programs and process start times on Windows: a process with no console, in a group of
// its own, inheriting the null device alone, and the creation time the system keeps for each
// process.
#include <algorithm>

#include "platform/detached_process.h"
#include "platform/process.h"
#include "platform/windows_shared.h"
#include "platform/windows_spawn.h"

namespace tarnix::platform {
namespace {

using windows::AppendQuoted;
using windows::ErrorText;
using windows::NameOf;
using windows::SameName;
using windows::Widen;

// For each extra entry, every entry with the same name is removed and the new one is added at the
// end. With extras {"X=1", "X=2"}, the second removes the first, so only X=2 is left. What counts
// as the same name is decided by SameName.
std::wstring EnvironmentBlockWith(const std::vector<std::string>& extra) {
  std::vector<std::string> environment = CurrentEnvironment();
  for (const std::string& entry : extra) {
    std::erase_if(environment,
                  [&](const std::string& old) { return SameName(NameOf(old), NameOf(entry)); });
    environment.push_back(entry);
  }
  return windows::EnvironmentBlock(environment);
}

}  // namespace

Result<int> SpawnDetached(const DetachedOptions& options) {
  // An empty argv has no program to start.
  if (options.argv.empty()) return Fail("fork/exec: no program");
  const std::string& program = options.argv.front();
  std::wstring command_line;
  // Every argument, the program's name included, is quoted onto the one wide command line.
  for (const std::string& argument : options.argv) AppendQuoted(command_line, Widen(argument));
  std::wstring block = EnvironmentBlockWith(options.extra_environment);
  // The null device is the only handle the program inherits, as all three standard streams.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // The handle is made inheritable, which is needed for the handle list below.
  windows::Handle null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                     nullptr));
  if (!null.valid()) {
    return Fail("fork/exec {}: open NUL: {}", program, ErrorText(::GetLastError()));
  }
  HANDLE inherited = null.get();
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> memory(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return Fail("fork/exec {}: {}", program, ErrorText(::GetLastError()));
  }
  // Once the list is set up, every return from here on deletes it.
  struct Cleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Cleanup() { ::DeleteProcThreadAttributeList(list); }
  } cleanup{attributes};
  // Even though the creation below allows inheritance, this list limits it to the one null handle.
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    return Fail("fork/exec {}: {}", program, ErrorText(::GetLastError()));
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited;
  startup.StartupInfo.hStdOutput = inherited;
  startup.StartupInfo.hStdError = inherited;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  const std::wstring application = Widen(program);
  // With no console and a group of its own, the program stays apart from this process's console
  // and its console control events.
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                      EXTENDED_STARTUPINFO_PRESENT;
  // Out of this process's job where that allows it, so that ending the job does not end the
  // program; otherwise it starts where it is.
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        flags | CREATE_BREAKAWAY_FROM_JOB, block.data(), nullptr,
                        &startup.StartupInfo, &info) &&
      !::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        block.data(), nullptr, &startup.StartupInfo, &info)) {
    return Fail("fork/exec {}: {}", program, ErrorText(::GetLastError()));
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return static_cast<int>(info.dwProcessId);
}

std::optional<uint64_t> ProcessStartTime(int pid) {
  // Process ids of zero or below are never looked up.
  if (pid <= 0) return std::nullopt;
  windows::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                        static_cast<DWORD>(pid)));
  // An ended process whose handle can still be opened counts as absent, so that no stale time is
  // returned for it.
  if (!process.valid() || ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
    return std::nullopt;
  }
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  // The two FILETIME halves are joined into one 64-bit count of 100-nanosecond ticks.
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace tarnix::platform
