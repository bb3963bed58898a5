// Environment access on Windows: names and values are UTF-8 inside the program and UTF-16 in the
// system's environment block, which child processes inherit.
#include <stdlib.h>

#include "platform/env.h"
#include "platform/windows_shared.h"

// After windows.h, whose types it uses.
#include <shellapi.h>

namespace tarnix::platform {

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wide_name = windows::Widen(name);
  std::wstring value(128, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
    if (length == 0) {
      // Zero is both "empty" and "unset"; only the error code tells them apart.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return windows::Narrow(value);
    }
    value.resize(length);  // the size needed, terminator included
  }
}

std::string GetEnvOr(const std::string& name, const std::string& fallback) {
  return GetEnv(name).value_or(fallback);
}

// The C runtime keeps its own copy, which getenv in libraries reads; both are kept the same.
void SetEnv(const std::string& name, const std::string& value) {
  const std::wstring wide_name = windows::Widen(name);
  const std::wstring wide_value = windows::Widen(value);
  // The runtime removes a variable given an empty value; the system block can hold one.
  ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
  ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
}

void UnsetEnv(const std::string& name) {
  const std::wstring wide_name = windows::Widen(name);
  ::_wputenv_s(wide_name.c_str(), L"");
  ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    // Out of memory only; the runtime's reading is the best there is then.
    return argc < 1 ? std::vector<std::string>() : std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(windows::Narrow(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

}  // namespace tarnix::platform
