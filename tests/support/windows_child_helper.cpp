// A small Windows program the platform tests start as a child: it reports what it received and
// behaves as told, so the tests need no shell.
//
//   args ARG...        each argument after "args" as hexadecimal UTF-8, one per line
//   exit CODE          exits with CODE
//   sleep MS           sleeps MS milliseconds, then exits 0
//   echo-stdin         copies standard input to standard output
//   streams OUT ERR    writes OUT to standard output and ERR to standard error
//   env NAME           writes the value of the variable NAME, or "<unset>"
//   grandchild         starts "sleep" as a child of its own, writes that child's process ID on a
//                      line, then sleeps
//   orphan             starts "sleep" as a child that shares its standard streams, writes that
//                      child's process ID on a line, and exits at once
//   lines COUNT        writes COUNT numbered lines
//   env-file NAME PATH writes the value of the variable NAME (or "<unset>") to the file PATH
//   await-terminate    subscribes to the termination signals as the node does, writes "ready",
//                      then writes the first signal it receives ("interrupt" or "terminate") and
//                      exits 0; exits 3 when none came within a minute
#include <windows.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "platform/signals.h"

namespace {

std::string Narrow(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), size, nullptr, nullptr);
  narrow.resize(narrow.size() - 1);
  return narrow;
}

void Write(HANDLE handle, const std::string& text) {
  DWORD written = 0;
  ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void Out(const std::string& text) { Write(::GetStdHandle(STD_OUTPUT_HANDLE), text); }

// Starts this program sleeping, sharing this process's standard streams when `share_streams`;
// its process ID, or 0 when it could not be started.
DWORD StartSleeper(bool share_streams) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" sleep 600000";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (share_streams) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
      ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(self, command.data(), nullptr, nullptr, share_streams ? TRUE : FALSE, 0,
                        nullptr, nullptr, &startup, &info)) {
    return 0;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return info.dwProcessId;
}

int StartGrandchild() {
  const DWORD pid = StartSleeper(false);
  if (pid == 0) return 2;
  Out(std::to_string(pid) + "\n");
  ::Sleep(600000);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 100;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) {
      std::string hex;
      for (unsigned char c : Narrow(argv[i])) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", c);
        hex += digits;
      }
      Out(hex + "\n");
    }
    return 0;
  }
  if (mode == L"exit" && argc == 3) return std::wcstol(argv[2], nullptr, 10);
  if (mode == L"sleep" && argc == 3) {
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (mode == L"echo-stdin") {
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
           got > 0) {
      Out(std::string(buffer, got));
    }
    return 0;
  }
  if (mode == L"streams" && argc == 4) {
    Out(Narrow(argv[2]));
    Write(::GetStdHandle(STD_ERROR_HANDLE), Narrow(argv[3]));
    return 0;
  }
  if (mode == L"env" && argc == 3) {
    const wchar_t* value = ::_wgetenv(argv[2]);
    Out(value != nullptr ? Narrow(value) : "<unset>");
    return 0;
  }
  if (mode == L"env-file" && argc == 4) {
    const wchar_t* value = ::_wgetenv(argv[2]);
    HANDLE file = ::CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    Write(file, value != nullptr ? Narrow(value) : "<unset>");
    ::CloseHandle(file);
    return 0;
  }
  if (mode == L"grandchild") return StartGrandchild();
  if (mode == L"orphan") {
    const DWORD pid = StartSleeper(true);
    if (pid == 0) return 2;
    Out(std::to_string(pid) + "\n");
    return 0;
  }
  if (mode == L"await-terminate") {
    using tarnix::platform::TerminationSignal;
    auto signals = tarnix::platform::TerminationSignals::Subscribe();
    if (!signals) return 2;
    Out("ready\n");
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    if (tarnix::platform::WaitForWake(until, {}, signals->get()) !=
        tarnix::platform::WakeReason::kSignal) {
      return 3;
    }
    // WaitForWake took the signal; the test only needs to know one arrived.
    Out("terminate\n");
    return 0;
  }
  if (mode == L"lines" && argc == 3) {
    const long count = std::wcstol(argv[2], nullptr, 10);
    for (long i = 0; i < count; ++i) Out("line " + std::to_string(i) + "\n");
    return 0;
  }
  return 100;
}
