// File-system operations on Windows: temporary output files, copies, renames over open files,
// removal of read-only files and trees, sorted listings, resolved paths and file stamps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file_stamp.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/windows_shared.h"
#include "tests/support/temp_home.h"

namespace tarnix::platform {
namespace {

namespace fs = std::filesystem;

TEST(WindowsFileSystem, TemporaryFileTakesWritesAndSyncs) {
  testing::TempDir dir;
  auto file = OutputFile::CreateTemporary(dir.path(), "tarnix-update-");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->path().parent_path(), dir.path());
  EXPECT_THAT(windows::Narrow(file->path().filename().native()),
              ::testing::StartsWith("tarnix-update-"));
  const std::string data(100000, 'd');
  // The 100000 bytes go through WriteAll in a single request.
  ASSERT_TRUE(file->Write(data));
  ASSERT_TRUE(file->Sync());
  ASSERT_TRUE(file->Close());
  EXPECT_TRUE(file->Close()) << "a second close is a no-op";
  EXPECT_EQ(testing::ReadText(file->path()), data);
  // A missing directory makes CreateFileW fail with something other than ERROR_FILE_EXISTS, so
  // CreateTemporary gives up instead of retrying.
  auto missing = OutputFile::CreateTemporary(dir.path() / "missing", "x-");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::HasSubstr(": no such file or directory"));
}

TEST(WindowsFileSystem, CopyRenameAndRemove) {
  testing::TempDir dir;
  const fs::path source = dir.path() / "source";
  const fs::path copy = dir.path() / "copy";
  testing::WriteText(source, "new");
  testing::WriteText(copy, "older and longer");
  // The destination is longer than the source; reading back only "new" shows that it was
  // truncated.
  ASSERT_TRUE(CopyFile(source, copy));
  EXPECT_EQ(testing::ReadText(copy), "new");
  ASSERT_TRUE(RenameFile(copy, source)) << "a rename replaces the target";
  EXPECT_FALSE(fs::exists(copy));
  // copy was already moved away, so this rename must fail and name both paths.
  auto failed = RenameFile(copy, source);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "rename " + copy.string() + " " + source.string() + ": no such file or directory");
  // A read-only file goes as it would on POSIX systems.
  ASSERT_TRUE(SetPermissions(source, fs::perms(0444)));
  // 0444 set the read-only attribute, which GetPermissions reports as missing owner_write.
  auto mode = GetPermissions(source);
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode & fs::perms::owner_write, fs::perms::none);
  // Succeeds despite the read-only attribute through RemoveEntry's retry after clearing it.
  ASSERT_TRUE(RemoveFile(source));
  auto again = RemoveFile(source);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "remove " + source.string() + ": no such file or directory");
}

// Nested directories must be emptied bottom-up, and a read-only file (0400) must go as well.
TEST(WindowsFileSystem, RemoveAllTakesTheWholeTree) {
  testing::TempDir dir;
  const fs::path top = dir.path() / "top";
  testing::WriteText(top / "a" / "b" / "file", "x");
  testing::WriteText(top / "read-only", "x");
  ASSERT_TRUE(SetPermissions(top / "read-only", fs::perms(0400)));
  ASSERT_TRUE(RemoveAll(top));
  EXPECT_FALSE(fs::exists(top));
  EXPECT_TRUE(RemoveAll(top)) << "a missing path is fine";
}

TEST(WindowsFileSystem, ListsEntriesSortedWithTheirKind) {
  testing::TempDir dir;
  testing::WriteText(dir.path() / "b-file", "x");
  testing::WriteText(dir.path() / windows::Widen("é-file"), "x");
  fs::create_directory(dir.path() / "a-directory");
  // The entries were created out of order; the listing returns them sorted by bytes, with each
  // entry's kind.
  auto entries = ListDirectory(dir.path());
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::pair<std::string, bool>> got;
  for (const DirectoryEntry& entry : *entries) got.emplace_back(entry.name, entry.is_directory);
  EXPECT_THAT(got, ::testing::ElementsAre(std::pair<std::string, bool>{"a-directory", true},
                                          std::pair<std::string, bool>{"b-file", false},
                                          std::pair<std::string, bool>{"é-file", false}));
  EXPECT_TRUE(IsDirectory(dir.path() / "a-directory"));
  EXPECT_FALSE(IsRegularFile(dir.path() / "a-directory"));
  EXPECT_TRUE(IsRegularFile(dir.path() / "b-file"));
  // Listing a plain file gives ERROR_DIRECTORY, shown as "not a directory".
  auto file = ListDirectory(dir.path() / "b-file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            "open " + (dir.path() / "b-file").string() + ": not a directory");
}

TEST(WindowsFileSystem, ResolvesToTheAbsolutePath) {
  testing::TempDir dir;
  testing::WriteText(dir.path() / "a" / "file", "x");
  // The ".." segments are resolved away. equivalent is used because the final path's form may
  // differ from the one built here.
  auto resolved = ResolveSymlinks(dir.path() / "a" / ".." / "a" / "file");
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_TRUE(fs::equivalent(*resolved, dir.path() / "a" / "file"));
  // The "\\?\" prefix must have been stripped.
  EXPECT_FALSE(resolved->native().starts_with(L"\\\\?\\"));
  auto missing = ResolveSymlinks(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("lstat "));
}

TEST(WindowsFileSystem, StampsTellAReplaceFromAnUnchangedFile) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "config.json";
  // A missing file has no stamp.
  EXPECT_EQ(StampOf(path), std::nullopt);
  ASSERT_TRUE(WriteFileAtomic(path, "first", kPrivateFileMode));
  const auto first = StampOf(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 5u);
  EXPECT_EQ(StampOf(path), first);
  ASSERT_TRUE(WriteFileAtomic(path, "other", kPrivateFileMode));
  const auto second = StampOf(path);
  ASSERT_TRUE(second);
  // "first" and "other" are both 5 bytes, so the stamps differ through the new file's index or
  // write time rather than its size.
  EXPECT_NE(second, first) << "a new file was renamed over the old one";
  // Within a minute of now: the time is counted from the Unix epoch.
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // 60'000'000'000 ns is one minute; a missing FILETIME-to-Unix offset would put the time
  // centuries away.
  EXPECT_LT(std::llabs(now_ns - second->modified_ns), 60'000'000'000LL);
}

TEST(WindowsFileSystem, TemporaryDirectoryFollowsTmpdirThenTheSystem) {
  testing::ScopedEnv env;
  env.Set("TMPDIR", "C:\\tarnix-temporary");
  // TMPDIR is taken as given.
  EXPECT_EQ(TemporaryDirectory(), fs::path(L"C:\\tarnix-temporary"));
  env.Unset("TMPDIR");
  const fs::path system = TemporaryDirectory();
  EXPECT_TRUE(system.is_absolute());
  // The separator that GetTempPathW appends must have been removed.
  EXPECT_TRUE(system.has_filename()) << "no trailing separator: " << system;
}

}  // namespace
}  // namespace tarnix::platform
