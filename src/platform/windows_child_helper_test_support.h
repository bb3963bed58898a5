// What the Windows platform tests share about the helper program they start as a child
// (tests/support/windows_child_helper.cpp, built beside their test program).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/windows_shared.h"

namespace tarnix::platform::windows {

// Only proves a wait did not hang; never a speed measure.
inline constexpr DWORD kNoHangMs = 10000;

// This test program's own path.
inline std::filesystem::path TestProgramPath() {
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, length));
}

// The helper program: TARNIX_CHILD_HELPER, else beside this test program.
inline std::string ChildHelper() {
  if (const char* named = std::getenv("TARNIX_CHILD_HELPER"); named != nullptr && *named != 0) {
    return named;
  }
  return Narrow((TestProgramPath().parent_path() / L"tarnix_child_helper.exe").native());
}

}  // namespace tarnix::platform::windows
