// Temporary files, copies, renames, removal and listings on a real file system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/file_system.h"
#include "platform/files.h"
#include "tests/support/temp_home.h"

namespace tarnix::platform {
namespace {

using tarnix::testing::ReadText;
using tarnix::testing::TempDir;
using tarnix::testing::WriteText;
namespace fs = std::filesystem;

// Gives 0 for a missing file, so a mode check fails instead of reading garbage; 07777 drops the
// file-type bits.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(FileSystemTest, TemporaryFileHasThePrefixAndTheModeFromTheStart) {
  TempDir dir;
  auto file = OutputFile::CreateTemporary(dir.path(), "tarnix-update-",
                                          fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_TRUE(file->path().filename().string().starts_with("tarnix-update-"));
  EXPECT_EQ(file->path().parent_path(), dir.path());
  // The mode asked for is in place before any byte is written.
  EXPECT_EQ(ModeOf(file->path()), 0600u);
  ASSERT_TRUE(file->Write("abc").has_value());
  // 100000 bytes may take several write calls, which the OutputFile's write loop handles.
  ASSERT_TRUE(file->Write(std::string(100000, 'x')).has_value());
  ASSERT_TRUE(file->Sync().has_value());
  ASSERT_TRUE(file->Close().has_value());
  // The file is reread only after Close, so the check sees everything written.
  EXPECT_EQ(ReadText(file->path()), "abc" + std::string(100000, 'x'));

  auto second = OutputFile::CreateTemporary(dir.path(), "tarnix-update-");
  ASSERT_TRUE(second.has_value());
  // mkostemp fills the X's differently each time, so two files with one prefix never collide.
  EXPECT_NE(second->path(), file->path());
}

TEST(FileSystemTest, TemporaryFileInAMissingDirectoryFails) {
  TempDir dir;
  auto file = OutputFile::CreateTemporary(dir.path() / "missing", "tarnix-new-");
  ASSERT_FALSE(file.has_value());
  // The error names the pattern, which begins with the missing directory's path.
  EXPECT_THAT(file.error().message(),
              ::testing::StartsWith("open " + (dir.path() / "missing").string()));
  // ErrnoText lowercases the first letter of the system text.
  EXPECT_THAT(file.error().message(), ::testing::EndsWith(": no such file or directory"));
}

TEST(FileSystemTest, CopyCreatesOrTruncates) {
  TempDir dir;
  WriteText(dir.path() / "a", "new content");
  WriteText(dir.path() / "b", "old content that is longer");
  ASSERT_TRUE(CopyFile(dir.path() / "a", dir.path() / "b").has_value());
  // The old, longer content must not leave a tail behind after the shorter copy.
  EXPECT_EQ(ReadText(dir.path() / "b"), "new content");
  ASSERT_TRUE(CopyFile(dir.path() / "a", dir.path() / "c").has_value());
  EXPECT_EQ(ReadText(dir.path() / "c"), "new content");
  auto missing = CopyFile(dir.path() / "nothing", dir.path() / "d");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + (dir.path() / "nothing").string() + ": no such file or directory");
  // A missing source fails before the destination is opened, so nothing is created.
  EXPECT_FALSE(Exists(dir.path() / "d"));
}

TEST(FileSystemTest, RenameRemoveAndPermissions) {
  TempDir dir;
  WriteText(dir.path() / "a", "1");
  WriteText(dir.path() / "b", "2");
  // chmod sets the exact mode, regardless of the umask.
  ASSERT_TRUE(SetPermissions(dir.path() / "a", fs::perms(0755)).has_value());
  EXPECT_EQ(ModeOf(dir.path() / "a"), 0755u);
  EXPECT_EQ(GetPermissions(dir.path() / "a"), fs::perms(0755));
  ASSERT_TRUE(SetPermissions(dir.path() / "a", fs::perms(0600)).has_value());
  EXPECT_EQ(GetPermissions(dir.path() / "a"), fs::perms(0600));
  auto absent = GetPermissions(dir.path() / "absent");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(),
            "stat " + (dir.path() / "absent").string() + ": no such file or directory");
  // Renaming onto an existing file replaces it.
  ASSERT_TRUE(RenameFile(dir.path() / "a", dir.path() / "b").has_value());
  EXPECT_EQ(ReadText(dir.path() / "b"), "1");
  EXPECT_FALSE(Exists(dir.path() / "a"));
  ASSERT_TRUE(RemoveFile(dir.path() / "b").has_value());
  // The second removal finds nothing and reports ENOENT with the path.
  auto again = RemoveFile(dir.path() / "b");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "remove " + (dir.path() / "b").string() + ": no such file or directory");
}

TEST(FileSystemTest, RemoveAllTakesTheTreeButNotWhatLinksPointTo) {
  TempDir dir;
  WriteText(dir.path() / "outside" / "keep.txt", "keep");
  WriteText(dir.path() / "tree" / "a" / "b" / "c.txt", "x");
  WriteText(dir.path() / "tree" / "d.txt", "y");
  // A link inside the tree points outside it; removal must unlink the link without following it.
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "tree" / "link");
  ASSERT_TRUE(RemoveAll(dir.path() / "tree").has_value());
  EXPECT_FALSE(Exists(dir.path() / "tree"));
  EXPECT_EQ(ReadText(dir.path() / "outside" / "keep.txt"), "keep");
  // A tree that is already gone reaches the ENOENT branch of lstat.
  EXPECT_TRUE(RemoveAll(dir.path() / "tree").has_value());  // missing is fine
}

TEST(FileSystemTest, ListsEntriesSortedWithTheirKind) {
  TempDir dir;
  WriteText(dir.path() / "b.log", "");
  WriteText(dir.path() / "a.json", "");
  WriteText(dir.path() / "sub" / "x", "");
  fs::create_directory_symlink(dir.path() / "sub", dir.path() / "c-link");
  auto entries = ListDirectory(dir.path());
  ASSERT_TRUE(entries.has_value());
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& entry : *entries) got.emplace_back(entry.name, entry.is_directory);
  // "c-link" sorts between "b.log" and "sub" and is marked as a directory because its target is
  // one.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"a.json", false}, {"b.log", false}, {"c-link", true}, {"sub", true}}));
  EXPECT_FALSE(ListDirectory(dir.path() / "none").has_value());
}

TEST(FileSystemTest, ResolvesLinksAndTellsKinds) {
  TempDir dir;
  WriteText(dir.path() / "real" / "tarnix", "bin");
  fs::create_symlink(dir.path() / "real" / "tarnix", dir.path() / "link");
  auto resolved = ResolveSymlinks(dir.path() / "link");
  ASSERT_TRUE(resolved.has_value());
  // The expected path is made canonical too, since the temporary directory's own path may contain
  // links.
  EXPECT_EQ(*resolved, fs::canonical(dir.path() / "real" / "tarnix"));
  // stat follows the link to a regular file.
  EXPECT_TRUE(IsRegularFile(dir.path() / "link"));
  EXPECT_FALSE(IsRegularFile(dir.path() / "real"));
  EXPECT_TRUE(IsDirectory(dir.path() / "real"));
  EXPECT_FALSE(ResolveSymlinks(dir.path() / "missing").has_value());
}

TEST(FileSystemTest, TemporaryDirectoryFollowsTmpdir) {
  tarnix::testing::ScopedEnv env;
  env.Set("TMPDIR", "/some/where");
  EXPECT_EQ(TemporaryDirectory(), fs::path("/some/where"));
  env.Set("TMPDIR", "");
  // An empty TMPDIR falls back to /tmp.
  EXPECT_EQ(TemporaryDirectory(), fs::path("/tmp"));
}

}  // namespace
}  // namespace tarnix::platform
