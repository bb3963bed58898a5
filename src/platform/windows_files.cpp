// File operations on Windows: wide-character calls, write-through renames, and owner-only
// security descriptors where the POSIX build uses modes 0600 and 0700.
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "common/strings.h"
#include "platform/files.h"
#include "platform/windows_owner_only.h"
#include "platform/windows_shared.h"

namespace tarnix::platform {
namespace {

using windows::FailWith;
using windows::Handle;
using windows::IsPrivateMode;
using windows::OwnerOnlySecurity;

using windows::kShareAll;

std::wstring TemporaryPrefix(const std::filesystem::path& path) {
  return L"." + path.filename().native() + L".tmp-";
}

// TemporaryPrefix, then the writer's pid, then what keeps names of one process apart.
std::wstring TemporaryName(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return TemporaryPrefix(path) + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter++) + L"-" + std::to_wstring(random() % 1000000);
}

// Whether the pid names a running process. One that may not be looked at runs too.
bool ProcessRuns(DWORD pid) {
  Handle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return ::GetLastError() != ERROR_INVALID_PARAMETER;
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

uint64_t Ticks(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Removes the temporary files that writers of `path` which no longer run left in `directory`
// (see WriteFileAtomic). Best effort: whatever cannot be read or removed stays.
void RemoveLeftovers(const std::filesystem::path& directory, const std::filesystem::path& path) {
  const std::wstring prefix = TemporaryPrefix(path);
  const std::wstring pattern = (directory / (prefix + L"*")).native();
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  FILETIME now_time{};
  ::GetSystemTimeAsFileTime(&now_time);
  const uint64_t now = Ticks(now_time);
  constexpr uint64_t kTicksPerSecond = 10'000'000;
  const DWORD own_pid = ::GetCurrentProcessId();
  do {
    const std::wstring_view name = found.cFileName;
    if (!name.starts_with(prefix)) continue;
    const std::string rest = windows::Narrow(name.substr(prefix.size()));
    unsigned long pid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (error != std::errc() || end == rest.data() || pid == 0 || *end != '-') continue;
    if (pid == own_pid || ProcessRuns(static_cast<DWORD>(pid))) continue;
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    const uint64_t modified = Ticks(found.ftLastWriteTime);
    if (now < modified ||
        now - modified < static_cast<uint64_t>(kTemporaryLeftoverAge.count()) * kTicksPerSecond) {
      continue;
    }
    ::DeleteFileW((directory / std::wstring(name)).c_str());
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

// Writes everything with as many calls as the size needs. On failure returns the failed
// operation's name and the system's code.
std::pair<const char*, DWORD> WriteAll(HANDLE file, std::string_view content) {
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, content.data(), chunk, &written, nullptr)) {
      return {"write", ::GetLastError()};
    }
    content.remove_prefix(written);
  }
  return {nullptr, 0};
}

// Creates a new file for writing, private from its creation when the mode says so.
HANDLE CreateForWriting(const std::filesystem::path& path, std::filesystem::perms mode,
                        DWORD access, DWORD disposition) {
  std::optional<OwnerOnlySecurity> security;
  if (IsPrivateMode(mode)) {
    security = OwnerOnlySecurity::Make(false);
    if (!security) {
      ::SetLastError(ERROR_INVALID_SECURITY_DESCR);
      return INVALID_HANDLE_VALUE;
    }
  }
  return ::CreateFileW(path.c_str(), access, kShareAll, security ? security->attributes() : nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

Result<Handle> OpenForReading(const std::filesystem::path& path) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return FailWith("open", path, ::GetLastError());
  return file;
}

// Reads up to `count` bytes into `buffer` from where the handle stands (or from `offset`).
Result<size_t> ReadSome(HANDLE file, char* buffer, size_t count, std::optional<uint64_t> offset,
                        const std::filesystem::path& path) {
  OVERLAPPED position{};
  if (offset) {
    position.Offset = static_cast<DWORD>(*offset);
    position.OffsetHigh = static_cast<DWORD>(*offset >> 32);
  }
  DWORD got = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count, 1u << 30));
  if (!::ReadFile(file, buffer, chunk, &got, offset ? &position : nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    return FailWith("read", path, code);
  }
  return got;
}

// The nearest existing ancestor of a path that was reported missing names a file, not a
// directory: the path cannot exist, and saying it is absent would hide why.
bool FileOnTheWay(const std::filesystem::path& path) {
  for (std::filesystem::path above = path.parent_path();
       !above.empty() && above != above.parent_path(); above = above.parent_path()) {
    const DWORD attributes = ::GetFileAttributesW(above.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }
  return false;
}

// The code a failed open stands for: a path through a file is "not a directory", as on POSIX.
DWORD Explained(const std::filesystem::path& path, DWORD code) {
  if (code == ERROR_PATH_NOT_FOUND && FileOnTheWay(path)) return ERROR_DIRECTORY;
  return code;
}

// Renames the open file over `to` with POSIX semantics (Windows 10 1607 on): the name moves even
// while readers have the old file open, as a rename does on Linux. Returns the system's code;
// ERROR_INVALID_PARAMETER or ERROR_NOT_SUPPORTED where the system or file system lacks it.
DWORD ReplaceByHandle(HANDLE file, const std::filesystem::path& to) {
  constexpr DWORD kReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
  constexpr DWORD kPosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS
  // FileRenameInfoEx, which older headers do not name; its record is FILE_RENAME_INFO with the
  // flags where ReplaceIfExists stands.
  constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  const std::wstring& name = to.native();
  const size_t size = offsetof(FILE_RENAME_INFO, FileName) + (name.size() + 1) * sizeof(wchar_t);
  std::vector<std::byte> buffer(size);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  const DWORD flags = kReplaceIfExists | kPosixSemantics;
  std::memcpy(info, &flags, sizeof flags);
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  if (::SetFileInformationByHandle(file, kRenameInfoEx, info, static_cast<DWORD>(size))) {
    return ERROR_SUCCESS;
  }
  return ::GetLastError();
}

// Windows refuses to rename over a file that is open, even to readers that share deletion; a
// reader holds the file only for the moment it takes to read it, so the rename is tried again.
constexpr int kReplaceAttempts = 100;
constexpr DWORD kReplaceRetryMilliseconds = 10;

// Renames `from` over `to`, written through to the disk. Returns the system's code.
DWORD ReplaceWithRetries(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return ERROR_SUCCESS;
    }
    const DWORD code = ::GetLastError();
    const bool busy = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
    // A directory in the way is "access denied" too, and stays there.
    const DWORD target = ::GetFileAttributesW(to.c_str());
    const bool directory =
        target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!busy || directory || attempt == kReplaceAttempts) return code;
    ::Sleep(kReplaceRetryMilliseconds);
  }
}

}  // namespace

std::string ErrnoText(int error_number) { return LowerFirst(std::strerror(error_number)); }

std::string SystemErrorText(int code) { return windows::ErrorText(static_cast<DWORD>(code)); }

Result<std::string> ReadFile(const std::filesystem::path& path) {
  auto file = OpenForReading(path);
  if (!file) return std::unexpected(file.error());
  std::string content;
  char buffer[65536];
  for (;;) {
    auto got = ReadSome(file->get(), buffer, sizeof buffer, std::nullopt, path);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    content.append(buffer, *got);
  }
  return content;
}

Result<std::string> ReadFileAt(const std::filesystem::path& path, uint64_t offset,
                               size_t max_bytes) {
  auto file = OpenForReading(path);
  if (!file) return std::unexpected(file.error());
  std::string content(max_bytes, '\0');
  size_t filled = 0;
  while (filled < max_bytes) {
    auto got =
        ReadSome(file->get(), content.data() + filled, max_bytes - filled, offset + filled, path);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  content.resize(filled);
  return content;
}

Status CreateDirectories(const std::filesystem::path& path, std::filesystem::perms mode) {
  if (path.empty()) return Ok();
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Ok();
    return FailWith("mkdir", path, ERROR_DIRECTORY);
  }
  if (path.has_relative_path() && path.parent_path() != path) {
    if (auto parent = CreateDirectories(path.parent_path(), mode); !parent) return parent;
  }
  std::optional<OwnerOnlySecurity> security;
  if (IsPrivateMode(mode)) security = OwnerOnlySecurity::Make(true);
  if (!::CreateDirectoryW(path.c_str(), security ? security->attributes() : nullptr)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return FailWith("mkdir", path, Explained(path, code));
  }
  return Ok();
}

void NarrowToOwner(const std::filesystem::path& directory) {
  auto others = windows::OthersAccess(directory);
  if (others && *others != std::filesystem::perms::none) {
    (void)windows::RestrictToOwner(directory, true);
  }
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content,
                       std::filesystem::perms mode, const AtomicWriteOptions& options) {
  // Windows offers no file without a name: every write takes the named way.
  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";
  auto probe = [&](AtomicWriteStep step) { return options.probe ? options.probe(step) : Ok(); };
  RemoveLeftovers(directory, path);

  const std::filesystem::path temporary = directory / TemporaryName(path);
  Handle file(CreateForWriting(temporary, mode, GENERIC_WRITE | DELETE, CREATE_NEW));
  if (!file.valid()) {
    const DWORD code = ::GetLastError();
    return FailWith("open", path, Explained(temporary, code));
  }
  auto abandon = [&](std::string_view operation, DWORD code) {
    file.reset();
    ::DeleteFileW(temporary.c_str());
    return FailWith(operation, path, code);
  };
  if (auto [failed, code] = WriteAll(file.get(), content); failed) return abandon(failed, code);
  if (!::FlushFileBuffers(file.get())) return abandon("sync", ::GetLastError());

  if (auto probed = probe(AtomicWriteStep::kNamed); !probed) {
    file.reset();
    ::DeleteFileW(temporary.c_str());
    return probed;
  }
  DWORD code = ReplaceByHandle(file.get(), path);
  if (code == ERROR_SUCCESS) {
    // The rename is metadata of this file's volume; flushing the file writes it through.
    ::FlushFileBuffers(file.get());
    return Ok();
  }
  file.reset();
  // Systems without the POSIX rename: the classic one, which waits for readers to let go.
  code = ReplaceWithRetries(temporary, path);
  if (code != ERROR_SUCCESS) return abandon("rename", code);
  return Ok();
}

Status AppendToLog(const std::filesystem::path& path, std::string_view text,
                   std::filesystem::perms mode, std::optional<uint64_t> rotate_at) {
  // Append-only access: the system puts each write at the end as one piece, whoever else writes.
  constexpr DWORD kAccess = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC;
  // Held from the size check to the write, so the loop and a watcher thread that both find the
  // file full rotate it once between them, and neither writes into the copy the other just made.
  static std::mutex rotation_mutex;
  std::unique_lock<std::mutex> lock(rotation_mutex, std::defer_lock);
  if (rotate_at) lock.lock();
  // The logs this process has already narrowed, so the descriptor is set once, not per entry.
  static std::mutex narrowed_mutex;
  static std::set<std::wstring> narrowed;

  auto open = [&]() -> Result<Handle> {
    Handle file(CreateForWriting(path, mode, kAccess, OPEN_ALWAYS));
    if (!file.valid()) {
      // Without the right to change its descriptor (another user's file), append as it is.
      file.reset(::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, kShareAll,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    if (!file.valid()) return FailWith("open", path, Explained(path, ::GetLastError()));
    const bool created = ::GetLastError() != ERROR_ALREADY_EXISTS;
    if (!created && IsPrivateMode(mode)) {
      std::lock_guard<std::mutex> guard(narrowed_mutex);
      // A file an older version left readable to others is narrowed; another user's stays.
      if (narrowed.insert(path.native()).second) {
        auto others = windows::OthersAccess(path);
        if (others && *others != std::filesystem::perms::none) {
          (void)windows::RestrictToOwner(file.get(), false);
        }
      }
    }
    return file;
  };

  auto file = open();
  if (!file) return std::unexpected(file.error());
  if (rotate_at) {
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file->get(), &size) && size.QuadPart > 0 &&
        static_cast<uint64_t>(size.QuadPart) + text.size() > *rotate_at) {
      std::filesystem::path older = path;
      older += ".1";
      file->reset();
      if (const DWORD code = ReplaceWithRetries(path, older); code != ERROR_SUCCESS) {
        return FailWith("rename", path, code);
      }
      file = open();
      if (!file) return std::unexpected(file.error());
    }
  }
  // A second write would let another writer's entry in between the two halves.
  DWORD written = 0;
  if (!::WriteFile(file->get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    return FailWith("write", path, ::GetLastError());
  }
  if (written != text.size()) return FailWith("write", path, ERROR_WRITE_FAULT);
  return Ok();
}

bool Exists(const std::filesystem::path& path) {
  // Opening follows links, so a link to nothing counts as absent.
  Handle entry(::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return entry.valid();
}

Result<bool> EntryExists(const std::filesystem::path& path) {
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    if (FileOnTheWay(path)) return FailWith("lstat", path, ERROR_DIRECTORY);
    return false;
  }
  return FailWith("lstat", path, code);
}

}  // namespace tarnix::platform
