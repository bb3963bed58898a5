// File-system operations for self-maintenance on Windows. An OutputFile keeps a C runtime
// descriptor over the system handle, so the interface's descriptor serves both systems.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/windows_owner_only.h"
#include "platform/windows_shared.h"

namespace tarnix::platform {
namespace {

using windows::FailWith;
using windows::Handle;

using windows::kShareAll;

// WriteFile may write fewer bytes than asked, so the view is advanced by what was actually
// written. Each request is capped at 1 GiB to fit a DWORD; for example, 3 GiB goes out as three
// requests.
Status WriteAll(HANDLE file, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) {
      return FailWith("write", path, ::GetLastError());
    }
    data.remove_prefix(written);
  }
  return Ok();
}

// The handle still belongs to the descriptor, so closing the descriptor is what closes it.
HANDLE SystemHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Random characters for a temporary name, as mkstemp would choose them.
std::wstring RandomSuffix() {
  static constexpr std::wstring_view kLetters =
      L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // thread_local gives each thread its own engine, seeded once, so no engine is shared between
  // threads.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::wstring suffix(10, L'x');
  for (wchar_t& letter : suffix) letter = kLetters[random() % kLetters.size()];
  return suffix;
}

// The file and, for a directory, the flag without which it cannot be opened.
Handle OpenExisting(const std::filesystem::path& path, DWORD access) {
  // FILE_FLAG_BACKUP_SEMANTICS is what allows a directory to be opened. kShareAll lets the open
  // succeed while other handles hold the file.
  return Handle(::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Removes a file, or a directory (a link to one is removed as a directory, which leaves its target
// alone). Returns the system's code, ERROR_SUCCESS when it is gone.
DWORD RemoveEntry(const std::filesystem::path& path, DWORD attributes) {
  // RemoveDirectoryW only removes an empty directory, so RemoveAll empties it first.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    return ::RemoveDirectoryW(path.c_str()) ? ERROR_SUCCESS : ::GetLastError();
  }
  if (::DeleteFileW(path.c_str())) return ERROR_SUCCESS;
  const DWORD code = ::GetLastError();
  // A read-only file is removable on POSIX systems whenever its directory is writable.
  if (code == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) &&
      ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    // After clearing the read-only bit, deletion is tried again. If that also fails, the old
    // attributes are put back so the file is not left writable.
    if (::DeleteFileW(path.c_str())) return ERROR_SUCCESS;
    const DWORD again = ::GetLastError();
    ::SetFileAttributesW(path.c_str(), attributes);
    return again;
  }
  return code;
}

}  // namespace

// A non-empty TMPDIR comes first, and an empty one counts as unset. GetTempPathW returns the
// needed size when the buffer is too small, which the check below treats as failure.
std::filesystem::path TemporaryDirectory() {
  if (auto directory = GetEnv("TMPDIR"); directory && !directory->empty()) {
    return std::filesystem::path(windows::Widen(*directory));
  }
  wchar_t buffer[MAX_PATH + 2];
  const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
  if (length == 0 || length > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  // For example, "C:\Temp\" has no filename, so its parent_path "C:\Temp" is returned.
  std::filesystem::path directory(std::wstring(buffer, length));
  // GetTempPathW ends with a separator; the POSIX form has none.
  return directory.has_filename() ? directory : directory.parent_path();
}

Result<OutputFile> OutputFile::CreateTemporary(const std::filesystem::path& directory,
                                               std::string_view prefix,
                                               std::filesystem::perms mode) {
  // Built once, outside the loop, so every retry reuses the same security attributes.
  std::optional<windows::OwnerOnlySecurity> security;
  if (windows::IsPrivateMode(mode)) security = windows::OwnerOnlySecurity::Make(false);
  for (;;) {
    const std::filesystem::path path = directory / (windows::Widen(prefix) + RandomSuffix());
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                security ? security->attributes() : nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      // CREATE_NEW fails on an existing name, so another random name is tried. Any other error,
      // such as a missing directory, ends the loop.
      if (code == ERROR_FILE_EXISTS) continue;
      return FailWith("open", path, code);
    }
    // On success the descriptor owns the handle. On failure the handle is still ours, so it is
    // closed and the empty file removed rather than left behind.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_BINARY);
    if (fd < 0) {
      ::CloseHandle(file);
      ::DeleteFileW(path.c_str());
      return FailWith("open", path, ERROR_TOO_MANY_OPEN_FILES);
    }
    return OutputFile(fd, path);
  }
}

// The moved-from object gets -1, so its destructor and Close do nothing.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// The self check stops a self-move from closing the descriptor it keeps.
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::_close(fd_);
}

// Writes go straight to the system handle, bypassing the runtime's buffering, so Sync flushes
// everything written so far.
Status OutputFile::Write(std::string_view data) {
  if (fd_ < 0) return FailWith("write", path_, ERROR_INVALID_HANDLE);
  return WriteAll(SystemHandle(fd_), data, path_);
}

Status OutputFile::Sync() {
  if (fd_ < 0) return FailWith("sync", path_, ERROR_INVALID_HANDLE);
  if (!::FlushFileBuffers(SystemHandle(fd_))) return FailWith("sync", path_, ::GetLastError());
  return Ok();
}

Status OutputFile::Close() {
  if (fd_ < 0) return Ok();
  // The descriptor is set to -1 before the result is checked, so a failed close is not retried and
  // every later Close returns Ok.
  if (::_close(std::exchange(fd_, -1)) != 0) return FailWith("close", path_, ::GetLastError());
  return Ok();
}

Status CopyFile(const std::filesystem::path& source, const std::filesystem::path& destination) {
  Handle in(::CreateFileW(source.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!in.valid()) return FailWith("open", source, ::GetLastError());
  // CREATE_ALWAYS truncates an existing destination, so a longer old file leaves no tail behind.
  Handle out(::CreateFileW(destination.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.valid()) return FailWith("open", destination, ::GetLastError());
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return FailWith("read", source, ::GetLastError());
    }
    if (got == 0) break;
    if (auto written = WriteAll(out.get(), std::string_view(buffer.data(), got), destination);
        !written) {
      return written;
    }
  }
  // Closed explicitly so that a failing close is reported as an error.
  if (!::CloseHandle(out.release())) return FailWith("close", destination, ::GetLastError());
  return Ok();
}

// Windows keeps no permission bits. The owner's write bit is the read-only attribute; a private
// mode (nothing for group and others) is a DACL for the owner alone; other bits change nothing.
Status SetPermissions(const std::filesystem::path& path, std::filesystem::perms mode) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FailWith("chmod", path, ::GetLastError());
  // On a directory only the DACL part applies; its read-only attribute is left alone.
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!directory) {
    const bool writable =
        (mode & std::filesystem::perms::owner_write) != std::filesystem::perms::none;
    const DWORD wanted =
        writable ? (attributes & ~FILE_ATTRIBUTE_READONLY) : (attributes | FILE_ATTRIBUTE_READONLY);
    if (wanted != attributes && !::SetFileAttributesW(path.c_str(), wanted)) {
      return FailWith("chmod", path, ::GetLastError());
    }
  }
  if (windows::IsPrivateMode(mode)) {
    if (const DWORD code = windows::RestrictToOwner(path, directory); code != ERROR_SUCCESS) {
      return FailWith("chmod", path, code);
    }
  }
  return Ok();
}

// The owner's bits from the attributes (everything but write on a read-only file), the group's
// and others' from the DACL.
std::filesystem::perms SetCreationMask(std::filesystem::perms) {
  return std::filesystem::perms::none;
}

Result<std::filesystem::perms> GetPermissions(const std::filesystem::path& path) {
  using std::filesystem::perms;
  Handle file = OpenExisting(path, FILE_READ_ATTRIBUTES);
  if (!file.valid()) return FailWith("stat", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return FailWith("stat", path, ::GetLastError());
  }
  // The owner always gets read and execute, and write unless the file is read-only. For example, a
  // read-only file gives owner r-x plus whatever OthersAccess reports.
  perms mode = perms::owner_read | perms::owner_exec;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0) mode |= perms::owner_write;
  auto others = windows::OthersAccess(path);
  if (!others) return std::unexpected(others.error());
  return mode | *others;
}

Status RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // REPLACE_EXISTING gives POSIX rename's replacement of the target. WRITE_THROUGH returns only
  // once the move is on disk, which SyncDirectory relies on.
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail("rename {} {}: {}", windows::Narrow(from.native()), windows::Narrow(to.native()),
                windows::ErrorText(::GetLastError()));
  }
  return Ok();
}

Status RemoveFile(const std::filesystem::path& path) {
  // The attributes tell RemoveEntry whether this is a directory and whether it is read-only. A
  // missing path fails here already.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FailWith("remove", path, ::GetLastError());
  if (const DWORD code = RemoveEntry(path, attributes); code != ERROR_SUCCESS) {
    return FailWith("remove", path, code);
  }
  return Ok();
}

// A missing path is Ok, so repeating the call succeeds. Links, meaning reparse points, are not
// descended into and are removed as entries, so their targets survive.
Status RemoveAll(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Ok();
    return FailWith("lstat", path, code);
  }
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (directory && !link) {
    auto entries = ListDirectory(path);
    if (!entries) return std::unexpected(entries.error());
    for (const DirectoryEntry& entry : *entries) {
      // Names come back as UTF-8 and are widened again to build the child path. The first failure
      // stops the walk.
      if (auto removed = RemoveAll(path / windows::Widen(entry.name)); !removed) return removed;
    }
  }
  const DWORD code = RemoveEntry(path, attributes);
  // Not-found is accepted so that an entry which vanished between the listing and this step is no
  // error.
  if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
    return FailWith("unlinkat", path, code);
  }
  return Ok();
}

Status SyncFile(const std::filesystem::path& path) {
  // FlushFileBuffers needs a handle opened with write access.
  Handle file = OpenExisting(path, GENERIC_WRITE);
  if (!file.valid()) return FailWith("open", path, ::GetLastError());
  if (!::FlushFileBuffers(file.get())) return FailWith("sync", path, ::GetLastError());
  return Ok();
}

Status SyncDirectory(const std::filesystem::path& directory) {
  // Renames here are written through (MOVEFILE_WRITE_THROUGH); flushing a directory needs rights
  // an ordinary user may lack, so it is tried and its failure ignored once the directory is there.
  Handle handle = OpenExisting(directory, FILE_READ_ATTRIBUTES);
  if (!handle.valid()) return FailWith("open", directory, ::GetLastError());
  Handle writable = OpenExisting(directory, GENERIC_WRITE);
  if (writable.valid()) ::FlushFileBuffers(writable.get());
  return Ok();
}

Result<std::filesystem::path> ResolveSymlinks(const std::filesystem::path& path) {
  // Zero access is enough for GetFinalPathNameByHandleW. Opening without the reparse flag follows
  // links, so the target's path is returned.
  Handle file = OpenExisting(path, 0);
  if (!file.valid()) return FailWith("lstat", path, ::GetLastError());
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // Returns the length without the terminator on success, or the size needed with it. For
    // example, with 260 units and a 300-unit path it returns 301, the buffer grows to 302, and the
    // next call returns 300.
    const DWORD length = ::GetFinalPathNameByHandleW(
        file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return FailWith("lstat", path, ::GetLastError());
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(length + 1);
  }
  // "\\?\C:\x" for a drive, "\\?\UNC\server\share" for a network share.
  if (buffer.starts_with(L"\\\\?\\UNC\\")) {
    // Drops "\\?\UNC\" (8 units) and puts back the leading "\\", so "\\?\UNC\server\share" becomes
    // "\\server\share".
    buffer = L"\\\\" + buffer.substr(8);
  } else if (buffer.starts_with(L"\\\\?\\")) {
    // "\\?\C:\x" becomes "C:\x".
    buffer = buffer.substr(4);
  }
  return std::filesystem::path(buffer);
}

// Links are followed, so a link to a file counts; any non-directory that opens counts as regular.
bool IsRegularFile(const std::filesystem::path& path) {
  Handle file = OpenExisting(path, FILE_READ_ATTRIBUTES);
  BY_HANDLE_FILE_INFORMATION info{};
  return file.valid() && ::GetFileInformationByHandle(file.get(), &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsDirectory(const std::filesystem::path& path) {
  Handle file = OpenExisting(path, FILE_READ_ATTRIBUTES);
  BY_HANDLE_FILE_INFORMATION info{};
  return file.valid() && ::GetFileInformationByHandle(file.get(), &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<std::vector<DirectoryEntry>> ListDirectory(const std::filesystem::path& directory) {
  if (!IsDirectory(directory)) {
    const DWORD attributes = ::GetFileAttributesW(directory.c_str());
    // An existing path that is not a directory fails with ERROR_DIRECTORY, which is reported as
    // "not a directory".
    return FailWith("open", directory,
                    attributes == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : ERROR_DIRECTORY);
  }
  const std::wstring pattern = (directory / L"*").native();
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return FailWith("open", directory, ::GetLastError());
  std::vector<DirectoryEntry> entries;
  do {
    const std::wstring_view name = found.cFileName;
    // continue in a do-while jumps to the condition, so FindNextFileW still advances past "." and
    // "..".
    if (name == L"." || name == L"..") continue;
    bool is_directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A link's own attribute says nothing about its target, so it is checked again by following
    // it.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      is_directory = IsDirectory(directory / std::wstring(name));
    }
    entries.push_back({windows::Narrow(name), is_directory});
  } while (::FindNextFileW(search, &found));
  // A normal end of the listing leaves ERROR_NO_MORE_FILES; any other code means the listing
  // stopped early.
  const DWORD code = ::GetLastError();
  ::FindClose(search);
  if (code != ERROR_NO_MORE_FILES) return FailWith("readdirent", directory, code);
  // std::string compares bytes as unsigned, so "é-file" (lead byte 0xC3) sorts after "b-file".
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace tarnix::platform
