// Run-time loading of DLLs with LoadLibraryW.
#include "platform/shared_library.h"
#include "platform/windows_shared.h"

namespace tarnix::platform {

// Tries the names in order and returns the first that loads; each failure appends "name: reason",
// joined by "; ", so two missing names give "cannot load shared library: a.dll: <text>; b.dll:
// <text>".
Result<std::unique_ptr<SharedLibrary>> SharedLibrary::Open(const std::vector<std::string>& names) {
  std::string reasons;
  for (const auto& name : names) {
    // No error dialog for a missing DLL: the next name is tried instead.
    const UINT previous = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = ::LoadLibraryW(windows::Widen(name).c_str());
    // Taken straight after the load and before the error mode is restored, so the reason recorded
    // is this name's.
    const DWORD code = ::GetLastError();
    ::SetErrorMode(previous);
    if (module != nullptr) return std::unique_ptr<SharedLibrary>(new SharedLibrary(module));
    reasons += (reasons.empty() ? "" : "; ") + name + ": " + windows::ErrorText(code);
  }
  return Fail("cannot load shared library: {}", reasons);
}

SharedLibrary::~SharedLibrary() { ::FreeLibrary(static_cast<HMODULE>(handle_)); }

Result<void*> SharedLibrary::Symbol(const std::string& name) const {
  FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), name.c_str());
  // The message names the symbol and nothing else; the test compares this exact text.
  if (address == nullptr) return Fail("missing symbol {} in shared library", name);
  return reinterpret_cast<void*>(address);
}

}  // namespace tarnix::platform
