// File operations on Windows: the owner-only security descriptor the private modes become, UTF-8
// names beyond ASCII, and the leftovers of writers that ended.
#include <aclapi.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/windows_owner_only.h"
#include "platform/windows_shared.h"
#include "tests/support/temp_home.h"

namespace tarnix::platform {
namespace {

namespace fs = std::filesystem;

// What a path's DACL holds, read back from the system.
struct Dacl {
  // False when the descriptor carries no DACL at all, which is also what a failed read leaves.
  bool present = false;
  // Set from SE_DACL_PROTECTED: entries the parent directory would pass down are not merged into
  // this DACL.
  bool is_protected = false;
  struct Entry {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    // Whether the entry's SID equals the SID that CurrentUserSid returns for the user running the
    // test.
    bool current_user;
  };
  std::vector<Entry> entries;
};

// Reads the DACL by name, then walks every ACE into an Entry. If the read fails, it records a test
// failure and returns the default Dacl (not present, no entries), so a caller that asserts
// `present` stops there.
Dacl ReadDacl(const fs::path& path) {
  Dacl result;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    ADD_FAILURE() << "cannot read the security of " << path;
    return result;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  result.is_protected = (control & SE_DACL_PROTECTED) != 0;
  result.present = dacl != nullptr;
  std::vector<unsigned char> user = windows::CurrentUserSid();
  for (DWORD index = 0; dacl != nullptr && index < dacl->AceCount; ++index) {
    void* ace = nullptr;
    if (!::GetAce(dacl, index, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    // Mask and SID are read at the allowed-ACE layout whatever the type is; the recorded type lets
    // the checks tell which kind of entry they got.
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    result.entries.push_back(
        {header->AceType, header->AceFlags, allowed->Mask, ::EqualSid(sid, user.data()) != FALSE});
  }
  ::LocalFree(descriptor);
  return result;
}

// Whether this file system keeps the descriptors given to it; Wine keeps them only where the
// file system has extended attributes.
bool DescriptorsKept(const fs::path& directory) {
  // Writes a private file through the code under test and expects exactly one DACL entry back. No
  // DACL, or entries built from mode bits, counts as not kept. A failed write also returns false,
  // which skips the fixture's tests.
  const fs::path probe = directory / "descriptor-probe";
  if (!WriteFileAtomic(probe, "x", kPrivateFileMode)) return false;
  const Dacl dacl = ReadDacl(probe);
  fs::remove(probe);
  return dacl.present && dacl.entries.size() == 1;
}

// Owner-only means: a protected DACL with a single allowed entry for the current user that covers
// FILE_ALL_ACCESS. A directory's entry must pass down to both files and subdirectories; a file's
// entry must carry neither inherit flag.
void ExpectOwnerOnly(const fs::path& path, bool directory) {
  SCOPED_TRACE(path.string());
  const Dacl dacl = ReadDacl(path);
  ASSERT_TRUE(dacl.present);
  EXPECT_TRUE(dacl.is_protected) << "the directory above must not add its entries";
  ASSERT_EQ(dacl.entries.size(), 1u);
  const Dacl::Entry& entry = dacl.entries[0];
  EXPECT_EQ(entry.type, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_TRUE(entry.current_user);
  // Only the FILE_ALL_ACCESS bits are compared, so extra bits in the mask do not fail the check.
  EXPECT_EQ(entry.mask & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
  const BYTE inherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  EXPECT_EQ(entry.flags & inherited, directory ? inherited : 0);
}

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips every test of this fixture where the file system does not keep the descriptors given
    // to it.
    if (!DescriptorsKept(dir_.path())) {
      GTEST_SKIP() << "the file system under " << dir_.path()
                   << " keeps no security descriptors (Debian's Wine makes them up from the Unix "
                      "mode bits)";
    }
  }
  testing::TempDir dir_;
};

// Each way of making a file in a private mode must leave it owner-only, and GetPermissions must
// report no group or others bits for it.
TEST_F(WindowsFiles, PrivateFilesAreTheOwnersAloneFromCreation) {
  struct Case {
    std::string name;
    std::function<Status(const fs::path&)> make;
  };
  const Case cases[] = {
      {"atomic write",
       [](const fs::path& path) { return WriteFileAtomic(path, "{}", kPrivateFileMode); }},
      {"log append",
       [](const fs::path& path) { return AppendToLog(path, "line\n", kPrivateFileMode); }},
      {"rotated log",
       [](const fs::path& path) {
         // The first append writes 11 bytes to a new file. The second finds 11 + 11 = 22 > 12, so
         // it moves the log to ".1" and opens a fresh file. The file checked is therefore the one
         // created after rotation.
         if (auto first = AppendToLog(path, "0123456789\n", kPrivateFileMode, 12); !first) {
           return first;
         }
         return AppendToLog(path, "0123456789\n", kPrivateFileMode, 12);
       }},
      {"temporary output file",
       [](const fs::path& path) -> Status {
         // The temporary file is renamed onto the checked path, so the descriptor must survive
         // RenameFile.
         auto file = OutputFile::CreateTemporary(path.parent_path(), "update-", kPrivateFileMode);
         if (!file) return std::unexpected(file.error());
         if (auto written = file->Write("data"); !written) return written;
         if (auto closed = file->Close(); !closed) return closed;
         return RenameFile(file->path(), path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes its own file, named after the case.
    const fs::path path = dir_.path() / (c.name + ".out");
    auto made = c.make(path);
    ASSERT_TRUE(made) << made.error().message();
    ExpectOwnerOnly(path, false);
    auto mode = GetPermissions(path);
    ASSERT_TRUE(mode) << mode.error().message();
    EXPECT_EQ(*mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  }
}

// An open mode passes no descriptor, so the file's DACL must stay unprotected and take the entries
// its directory passes down.
TEST_F(WindowsFiles, OpenModesKeepWhatTheDirectoryGives) {
  const fs::path path = dir_.path() / "public.txt";
  ASSERT_TRUE(WriteFileAtomic(path, "x", fs::perms(0644)));
  const Dacl dacl = ReadDacl(path);
  EXPECT_FALSE(dacl.is_protected);
}

TEST_F(WindowsFiles, PrivateDirectoriesAreMadeAndNarrowedDownFromTheTop) {
  const fs::path home = dir_.path() / "home";
  const fs::path top = home / ".tarnix";
  // An older version's directory, open as the directory above made it.
  ASSERT_TRUE(CreateDirectories(top / "logs", fs::perms(0755)));
  ASSERT_FALSE(ReadDacl(top).is_protected);
  // The second argument is the top: the test expects it and everything below it to become
  // owner-only, while `home` above it keeps its open DACL.
  ASSERT_TRUE(CreatePrivateDirectories(top / "deployments" / "d1", top));
  // "logs" already exists with the open DACL from above, so this call must narrow an existing
  // directory rather than create one.
  ASSERT_TRUE(CreatePrivateDirectories(top / "logs", top));
  for (const fs::path& path :
       {top, top / "deployments", top / "deployments" / "d1", top / "logs"}) {
    ExpectOwnerOnly(path, true);
  }
  EXPECT_FALSE(ReadDacl(home).is_protected) << "nothing above the top changes";
  // What is made inside later inherits the owner's entry alone.
  ASSERT_TRUE(AppendToLog(top / "logs" / "heartbeat.log", "x\n", fs::perms(0644)));
  // The log was made with 0644, so it received no descriptor of its own; its single current-user
  // entry can only come from what the narrowed directory passes down.
  const Dacl inherited = ReadDacl(top / "logs" / "heartbeat.log");
  ASSERT_EQ(inherited.entries.size(), 1u);
  EXPECT_TRUE(inherited.entries[0].current_user);
}

// A log first created open, then appended to in a private mode, must end up owner-only, and the
// narrowing must keep the earlier line.
TEST_F(WindowsFiles, AnOlderLogOpenToOthersIsNarrowed) {
  const fs::path path = dir_.path() / "tunnel.log";
  ASSERT_TRUE(AppendToLog(path, "old\n", fs::perms(0644)));
  ASSERT_FALSE(ReadDacl(path).is_protected);
  ASSERT_TRUE(AppendToLog(path, "new\n", kPrivateFileMode));
  ExpectOwnerOnly(path, false);
  EXPECT_EQ(testing::ReadText(path), "old\nnew\n");
}

// Not a fixture test, so it runs even where descriptors are not kept. Each name goes through
// write, read, rename, listing, append, removal, and the error text of a read that fails.
TEST(WindowsFileNames, Utf8NamesBeyondAsciiRoundTrip) {
  testing::TempDir dir;
  const std::string names[] = {"конфиг.json", "café-ü.json", "日本語.log", "emoji-😀.txt"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path path = dir.path() / windows::Widen(name);
    ASSERT_TRUE(WriteFileAtomic(path, name, kPrivateFileMode));
    auto content = ReadFile(path);
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(*content, name);
    const fs::path renamed = dir.path() / windows::Widen("renamed-" + name);
    ASSERT_TRUE(RenameFile(path, renamed));
    auto entries = ListDirectory(dir.path());
    ASSERT_TRUE(entries) << entries.error().message();
    // Exactly one entry also shows that the atomic write left no temporary file behind.
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "renamed-" + name);
    ASSERT_TRUE(AppendToLog(renamed, "+", kPrivateFileMode));
    EXPECT_EQ(ReadFile(renamed).value_or(""), name + "+");
    ASSERT_TRUE(RemoveFile(renamed));
    // Error texts carry the name in UTF-8, as the user typed it.
    auto missing = ReadFile(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "open " + windows::Narrow(path.native()) + ": no such file or directory");
  }
}

// The pid of a process of ours that has ended: this test program, run once more to list nothing.
DWORD EndedPid() {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  // "-*" excludes every test, so the child lists nothing and exits promptly.
  std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_list_tests --gtest_filter=-*";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
    // 0 signals failure; the test asserts the pid is nonzero.
    return 0;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  // The pid is still readable after the handles are closed, and the process has ended because of
  // the wait above.
  return process.dwProcessId;
}

// Each case exercises one rule of the leftover sweep. Removed: an ended pid with an hour-old file.
// Kept: the same but fresh, this process's own pid, another file's prefix, a name without the
// leading dot, a non-digit before the pid, and pid 0.
TEST(WindowsFileLeftovers, LeftoversOfEndedWritersAreRemovedAtTheNextWrite) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "config.json";
  const DWORD ended_pid = EndedPid();
  ASSERT_NE(ended_pid, 0u);
  const std::string ended = std::to_string(ended_pid);
  const std::string own = std::to_string(::GetCurrentProcessId());
  // One hour back: old enough for the first case to be removed, as this test expects.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    std::string name;
    bool old;
    bool removed;
  };
  const Case cases[] = {
      {".config.json.tmp-" + ended + "-0-123", true, true},
      {".config.json.tmp-" + ended + "-1-123", false, false},
      {".config.json.tmp-" + own + "-0-1", true, false},
      {".other.json.tmp-" + ended + "-0-1", true, false},
      {"config.json.tmp-" + ended + "-0-1", true, false},
      {".config.json.tmp-x" + ended + "-0-1", true, false},
      {".config.json.tmp-0-0-1", true, false},
  };
  for (const Case& c : cases) {
    // Each leftover is created first, then backdated when the case calls it old.
    testing::WriteText(dir.path() / c.name, "{\"accessToken\": \"secret\"}");
    if (c.old) fs::last_write_time(dir.path() / c.name, old);
  }
  // The sweep runs inside this write, before it creates its own temporary file.
  ASSERT_TRUE(WriteFileAtomic(path, "new", kPrivateFileMode));
  EXPECT_EQ(testing::ReadText(path), "new");
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(dir.path() / c.name), !c.removed) << c.name;
  }
}

// Only reads that succeed with content equal to neither version count as torn; a read that fails
// is not counted.
TEST(WindowsFileReplace, ReplacesWhileAnotherThreadKeepsReadingTheFile) {
  // Windows refuses a rename over an open file; readers come and go while the writer replaces.
  testing::TempDir dir;
  const fs::path path = dir.path() / "config.json";
  // The two versions differ in both length and content, so a mix of them cannot pass as either
  // one.
  const std::string versions[] = {std::string(5000, 'a'), std::string(3000, 'b')};
  ASSERT_TRUE(WriteFileAtomic(path, versions[0], kPrivateFileMode));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::jthread reader([&] {
    while (!done) {
      auto content = ReadFile(path);
      if (content && *content != versions[0] && *content != versions[1]) ++torn;
    }
  });
  // Twenty writes alternate between the two versions; the last one (i = 19) writes versions[1],
  // which the final check expects.
  for (int i = 0; i < 20; ++i) {
    auto written = WriteFileAtomic(path, versions[i % 2], kPrivateFileMode);
    ASSERT_TRUE(written) << written.error().message();
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(testing::ReadText(path), versions[1]);
}

// Inspects the descriptor Make returns in memory, so this test needs no file system that keeps
// descriptors and runs outside the fixture.
TEST(WindowsOwnerOnly, TheDescriptorGivesTheCurrentUserAloneEverything) {
  // Checked in memory, where any Wine can: Debian's Wine keeps no descriptors on disk.
  for (bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "directory" : "file");
    auto security = windows::OwnerOnlySecurity::Make(directory);
    ASSERT_TRUE(security);
    auto* descriptor =
        static_cast<PSECURITY_DESCRIPTOR>(security->attributes()->lpSecurityDescriptor);
    ASSERT_TRUE(::IsValidSecurityDescriptor(descriptor));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    BOOL present = FALSE;
    // `defaulted` starts as TRUE, so the EXPECT_FALSE below shows the call itself cleared it.
    BOOL defaulted = TRUE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(dacl, nullptr);
    EXPECT_FALSE(defaulted);
    ASSERT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &ace));
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    const BYTE inherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    EXPECT_EQ(allowed->Header.AceFlags, directory ? inherited : 0);
    std::vector<unsigned char> user = windows::CurrentUserSid();
    ASSERT_FALSE(user.empty());
    EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&allowed->SidStart), user.data()));
  }
}

}  // namespace
}  // namespace tarnix::platform
