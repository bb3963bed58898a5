// The fake outside program of the Windows tests (see tool_fakes.h): copied to "<name>.exe", it
// behaves as tests/support/bin/fake-tool does under that name.
//
// It appends the call to "%FAKE_TOOLS_DIR%\calls.log" as the shell fake does (the name and the
// arguments as CommandLineToArgvW gives them back, separated by tabs, in UTF-8, one write per
// call). When the test scripted the tool ("<name>.sh"), or the tool is docker, whose checks live in
// the shell fake, it has the shell fake answer: a Windows program cannot run a shell script, so it
// starts /bin/sh through Wine's Unix side. Wine neither passes a Unix program's exit status back
// nor lets anyone wait for it, and gives it no standard stream that is a pipe; so a wrapper
// script runs the shell fake with its streams in files, then writes the status to a file (written
// under another name, then renamed into place). This program waits for that file, copies the
// streams to its own and exits with the status. The script's standard input is empty.
//
// With "<name>.daemon" it is the long-running daemon instead, as a native process, so the program
// under test starts, watches and ends it with the system's calls: it writes its environment to
// "<name>.env.<pid>", appends its process ID to "<name>.pids", prints "<name> (fake) running as
// <pid>" and sleeps until it is ended, or, as "<name>.exit-after" holds ("<seconds> <status>"),
// ends by itself (after 0 seconds: before the line).
#include "platform/windows_shared.h"
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

namespace {

// How long the shell's answer may take; beyond it the script counts as hung.
constexpr DWORD kScriptLimitMs = 120000;
// How often the status file is looked for: the Unix process cannot be waited on.
constexpr DWORD kStatusLookMs = 5;
// The exit statuses of the fake's own failures, outside what the scripts use.
constexpr int kNoToolsDir = 97;
constexpr int kFakeFailed = 98;

using tarnix::platform::windows::Narrow;
using tarnix::platform::windows::Widen;

void WriteAll(HANDLE handle, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

void Complain(const std::string& text) { WriteAll(::GetStdHandle(STD_ERROR_HANDLE), text); }

bool Exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::string> ReadAll(const std::wstring& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char buffer[8192];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    text.append(buffer, got);
  ::CloseHandle(file);
  return text;
}

// Writes (`append`: adds at the end of) the file in one write, so a reader meanwhile never sees
// part of it.
bool WriteWhole(const std::wstring& path, std::string_view text, bool append) {
  HANDLE file = ::CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              append ? OPEN_ALWAYS : CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool whole =
      ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
      written == text.size();
  ::CloseHandle(file);
  return whole;
}

// The path Wine's Unix side knows the file by: Wine's own translation where there is one, else
// drive Z: as the Unix root.
std::string UnixPath(const std::wstring& path) {
  using Translate = char*(CDECL*)(const wchar_t*);
  static const auto translate = reinterpret_cast<Translate>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (translate != nullptr) {
    if (char* unix_path = translate(path.c_str()); unix_path != nullptr) {
      std::string result = unix_path;
      ::HeapFree(::GetProcessHeap(), 0, unix_path);
      return result;
    }
  }
  std::string result = Narrow(path);
  if (result.size() >= 2 && (result[0] == 'Z' || result[0] == 'z') && result[1] == ':') {
    result.erase(0, 2);
  }
  for (char& c : result) {
    if (c == '\\') c = '/';
  }
  return result;
}

// One word for the shell, whatever it holds.
std::string ShellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Runs the shell fake as `tool` with the arguments through Wine's Unix side; its exit status.
int AnswerThroughShell(const std::wstring& tool, const std::vector<std::wstring>& arguments,
                       const std::wstring& tools_dir, const std::wstring& working_dir) {
  const DWORD pid = ::GetCurrentProcessId();
  const std::wstring run_dir = tools_dir + L"\\.run-" + tool + L"-" + std::to_wstring(pid);
  ::CreateDirectoryW(run_dir.c_str(), nullptr);
  const std::string unix_run = UnixPath(run_dir);
  // A caller that merged the two streams gave this program one handle for both: so does the
  // script, which keeps the order of what it wrote.
  const bool merged = ::GetStdHandle(STD_OUTPUT_HANDLE) == ::GetStdHandle(STD_ERROR_HANDLE);

  std::string command = "cd " + ShellQuoted(UnixPath(working_dir)) +
                        " 2>/dev/null\nFAKE_TOOL_NAME=" + ShellQuoted(Narrow(tool)) +
                        " FAKE_TOOL_RECORDED=1 FAKE_TOOLS_DIR=" + ShellQuoted(UnixPath(tools_dir)) +
                        " sh " + ShellQuoted(TARNIX_SHELL_FAKE_TOOL);
  for (const std::wstring& argument : arguments) command += " " + ShellQuoted(Narrow(argument));
  command += " </dev/null >" + ShellQuoted(unix_run + "/out") +
             (merged ? " 2>&1" : " 2>" + ShellQuoted(unix_run + "/err"));
  const std::string wrapper = command + "\necho $? >" + ShellQuoted(unix_run + "/status.part") +
                              " && mv " + ShellQuoted(unix_run + "/status.part") + " " +
                              ShellQuoted(unix_run + "/status") + "\n";
  const std::wstring wrapper_path = run_dir + L"\\run.sh";
  if (!WriteWhole(wrapper_path, wrapper, false)) {
    Complain(Narrow(tool) + " (fake): cannot write " + Narrow(wrapper_path) + "\n");
    return kFakeFailed;
  }

  std::wstring line = L"/bin/sh \"" + Widen(UnixPath(wrapper_path)) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    Complain(Narrow(tool) + " (fake): cannot start /bin/sh: error " +
             std::to_string(::GetLastError()) + "\n");
    return kFakeFailed;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);

  const std::wstring status_path = run_dir + L"\\status";
  const ULONGLONG deadline = ::GetTickCount64() + kScriptLimitMs;
  while (!Exists(status_path)) {
    if (::GetTickCount64() >= deadline) {
      Complain(Narrow(tool) + " (fake): the script did not end\n");
      return kFakeFailed;
    }
    ::Sleep(kStatusLookMs);
  }
  WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE), ReadAll(run_dir + L"\\out").value_or(""));
  if (!merged) WriteAll(::GetStdHandle(STD_ERROR_HANDLE), ReadAll(run_dir + L"\\err").value_or(""));
  const int status = std::atoi(ReadAll(status_path).value_or("").c_str());
  for (const wchar_t* name : {L"\\out", L"\\err", L"\\status", L"\\run.sh"}) {
    ::DeleteFileW((run_dir + name).c_str());
  }
  ::RemoveDirectoryW(run_dir.c_str());
  return status;
}

int RunDaemon(const std::wstring& tool, const std::wstring& tools_dir) {
  const DWORD pid = ::GetCurrentProcessId();
  const std::wstring prefix = tools_dir + L"\\" + tool;
  std::string environment;
  if (wchar_t* block = ::GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      // The hidden per-drive working directories ("=C:=C:\work") are no variables.
      if (entry[0] != L'=') environment += Narrow(entry) + "\n";
    }
    ::FreeEnvironmentStringsW(block);
  }
  // The environment first: a test that sees the process ID may read it at once.
  WriteWhole(prefix + L".env." + std::to_wstring(pid), environment, false);
  WriteWhole(prefix + L".pids", std::to_string(pid) + "\n", true);
  long after = -1;
  int status = 1;
  if (auto control = ReadAll(prefix + L".exit-after")) {
    if (std::sscanf(control->c_str(), "%ld %d", &after, &status) < 1) after = -1;
  }
  if (after == 0) return status;
  WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE),
           Narrow(tool) + " (fake) running as " + std::to_string(pid) + "\n");
  if (after > 0) {
    ::Sleep(static_cast<DWORD>(after) * 1000);
    return status;
  }
  ::Sleep(INFINITE);
  return 0;
}

}  // namespace

int wmain() {
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring tool(self, length);
  tool = tool.substr(tool.find_last_of(L"\\/") + 1);
  if (tool.size() > 4 && ::_wcsicmp(tool.c_str() + tool.size() - 4, L".exe") == 0) {
    tool.resize(tool.size() - 4);
  }

  // The arguments as the system's own rules read the command line, which is what the program
  // under test has to get right.
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::wstring> arguments;
  for (int i = 1; words != nullptr && i < count; ++i) arguments.emplace_back(words[i]);
  ::LocalFree(words);

  const wchar_t* dir = ::_wgetenv(L"FAKE_TOOLS_DIR");
  if (dir == nullptr || *dir == L'\0') {
    Complain(Narrow(tool) + " (fake): FAKE_TOOLS_DIR is not set\n");
    return kNoToolsDir;
  }
  const std::wstring tools_dir = dir;
  // Under Wine a directory cannot be removed while a process has it as its working directory,
  // which a process keeps a moment beyond its end, and tests remove theirs as soon as they end.
  // So this program leaves its working directory at once; the script gets it back.
  std::wstring working_dir(MAX_PATH, L'\0');
  working_dir.resize(::GetCurrentDirectoryW(MAX_PATH, working_dir.data()));
  wchar_t windows_dir[MAX_PATH];
  const UINT windows_length = ::GetWindowsDirectoryW(windows_dir, MAX_PATH);
  if (windows_length > 0 && windows_length < MAX_PATH) ::SetCurrentDirectoryW(windows_dir);

  std::string record = Narrow(tool);
  for (const std::wstring& argument : arguments) record += "\t" + Narrow(argument);
  record += "\n";
  WriteWhole(tools_dir + L"\\calls.log", record, true);

  if (Exists(tools_dir + L"\\" + tool + L".daemon")) return RunDaemon(tool, tools_dir);
  if (Exists(tools_dir + L"\\" + tool + L".sh") || tool == L"docker") {
    return AnswerThroughShell(tool, arguments, tools_dir, working_dir);
  }
  return 0;
}
