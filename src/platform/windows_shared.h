// Helpers the Windows files share: text as UTF-8 inside and UTF-16 at the system boundary, the
// system's error texts in the form "<operation> <path>: <system text>", and a handle closed on
// every way out.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h makes CopyFile a macro for CopyFileA or CopyFileW; the platform layer has a function of
// that name (file_system.h), which the macro would rename.
#undef CopyFile

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarnix::platform::windows {

// Readers and writers share everything, deletion included, as on POSIX systems, so that a rename
// over a file (an atomic replace, a log rotation) never fails because someone has it open.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// UTF-8 to UTF-16 for the system's wide functions. Bytes that are not UTF-8 become U+FFFD.
inline std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// UTF-16 from the system to UTF-8. A lone surrogate becomes U+FFFD.
inline std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size,
                        nullptr, nullptr);
  return narrow;
}

// The POSIX texts for the codes callers and users know by them ("no such file or directory"), so
// an error reads the same on every system; nullptr for the others.
inline const char* PortableErrorText(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "no such file or directory";
    case ERROR_ACCESS_DENIED:
      return "permission denied";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "file exists";
    case ERROR_DIRECTORY:
      return "not a directory";
    case ERROR_DIR_NOT_EMPTY:
      return "directory not empty";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "no space left on device";
    case ERROR_NOT_SAME_DEVICE:
      return "invalid cross-device link";
    // Sockets: the words other platforms and tools print for them.
    case WSAEADDRINUSE:
      return "address already in use";
    case WSAEADDRNOTAVAIL:
      return "cannot assign requested address";
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAECONNRESET:
      return "connection reset by peer";
    case WSAECONNABORTED:
      return "software caused connection abort";
    case WSAENETUNREACH:
      return "network is unreachable";
    case WSAEHOSTUNREACH:
      return "no route to host";
    case WSAETIMEDOUT:
      return "connection timed out";
    case WSAEACCES:
      return "permission denied";
    default:
      return nullptr;
  }
}

// The system's text for an error code, without the line break it ends with.
inline std::string ErrorText(DWORD code) {
  if (const char* portable = PortableErrorText(code)) return portable;
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length > 0 ? Narrow(std::wstring_view(buffer, length))
                                : "error " + std::to_string(static_cast<unsigned long>(code));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

inline std::unexpected<Error> FailWith(std::string_view operation,
                                       const std::filesystem::path& path, DWORD code) {
  return Fail("{} {}: {}", operation, Narrow(path.native()), ErrorText(code));
}

// Closes the handle when it goes out of scope, whichever way the function leaves. Both null and
// INVALID_HANDLE_VALUE mean "no handle".
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Asks process `pid` to end as a terminate signal would: sets the event that a process of this
// program with a live termination-signal subscription watches (a console break cannot reach a
// process without a console, such as the background node). False when the process has no such
// event, so the caller ends it another way. Defined in windows_signals.cpp.
bool RequestTermination(DWORD pid);

}  // namespace tarnix::platform::windows
