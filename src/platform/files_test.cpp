// File operations: atomic replacement, permissions from the first byte, error texts.
#include "platform/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_home.h"

namespace tarnix::platform {
namespace {

using ::testing::HasSubstr;

TEST(Files, AtomicWriteReplacesWithExactModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const auto path = dir.path() / "secret.json";
  testing::WriteText(path, "old content that is longer than the new one");
  ::chmod(path.c_str(), 0644);
  const mode_t previous_umask = ::umask(0);  // the mode must not depend on the umask
  auto written = WriteFileAtomic(path, "new", std::filesystem::perms(0600));
  ::umask(previous_umask);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(testing::ReadText(path), "new");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Files, FailedWriteKeepsOldFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "config.json";
  testing::WriteText(path, "old");
  ::chmod(dir.path().c_str(), 0500);  // no new files may be created
  auto written = WriteFileAtomic(path, "new", std::filesystem::perms(0600));
  ::chmod(dir.path().c_str(), 0700);
  if (::geteuid() != 0) {  // root ignores directory permissions
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().message(), HasSubstr(path.string()));
    EXPECT_EQ(testing::ReadText(path), "old");
  }
}

TEST(Files, ErrorTextsNameOperationPathAndCause) {
  testing::TempDir dir;
  auto missing = ReadFile(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir.path() / "missing").string() + ": no such file or directory");
  auto into_missing_dir =
      WriteFileAtomic(dir.path() / "no" / "file", "x", std::filesystem::perms(0600));
  ASSERT_FALSE(into_missing_dir);
  EXPECT_THAT(into_missing_dir.error().message(), HasSubstr("no such file or directory"));
}

TEST(Files, CreateDirectoriesMakesParentsAndAcceptsExisting) {
  testing::TempDir dir;
  const auto nested = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(CreateDirectories(nested, std::filesystem::perms(0755)));
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_TRUE(CreateDirectories(nested, std::filesystem::perms(0755)));
  testing::WriteText(dir.path() / "file", "x");
  EXPECT_FALSE(CreateDirectories(dir.path() / "file", std::filesystem::perms(0755)));
}

}  // namespace
}  // namespace tarnix::platform
