// Home directory and executable path on Windows: the user's profile, "%USERPROFILE%".
#include <shlobj.h>

#include "platform/env.h"
#include "platform/paths.h"
#include "platform/windows_shared.h"

namespace tarnix::platform {

Result<std::filesystem::path> HomeDir() {
  if (auto profile = GetEnv("USERPROFILE"); profile && !profile->empty()) {
    return std::filesystem::path(windows::Widen(*profile));
  }
  // Without the variable (a service's stripped environment), the shell knows the profile.
  wchar_t profile[MAX_PATH] = {};
  if (SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, profile)) &&
      profile[0] != L'\0') {
    return std::filesystem::path(profile);
  }
  return Fail("%USERPROFILE% is not defined");
}

Result<std::filesystem::path> ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      return Fail("cannot determine executable path: {}", windows::ErrorText(::GetLastError()));
    }
    // A name that fills the buffer may have been cut short.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace tarnix::platform
