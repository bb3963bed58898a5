// File operations: atomic replacement, permissions from the first byte, leftovers of killed
// writers, error texts.
#include "platform/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "tests/support/temp_home.h"

namespace tarnix::platform {
namespace {

std::set<std::string> Names(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The one file in the directory other than `except`, or "" when there is none.
std::filesystem::path OtherFile(const std::filesystem::path& directory, const std::string& except) {
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().filename() != except) return entry.path();
  }
  return {};
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A pid that named a process of ours which has ended and been reaped.
pid_t EndedPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Whether writes in the directory go through an unnamed temporary file.
bool UnnamedTemporariesOffered(const std::filesystem::path& directory) {
  bool unnamed = false;
  AtomicWriteOptions options;
  options.probe = [&](AtomicWriteStep step) {
    unnamed = unnamed || step == AtomicWriteStep::kUnnamedWritten;
    return Ok();
  };
  const auto path = directory / "probe";
  if (!WriteFileAtomic(path, "x", std::filesystem::perms(0600), options)) return false;
  std::filesystem::remove(path);
  return unnamed;
}

class AtomicWrite : public ::testing::TestWithParam<bool> {
 protected:
  AtomicWriteOptions Options() const {
    AtomicWriteOptions options;
    options.unnamed_temporary = GetParam();
    return options;
  }
  testing::TempDir dir_;
  const std::filesystem::path path_ = dir_.path() / "config.json";
};

INSTANTIATE_TEST_SUITE_P(UnnamedOrNamed, AtomicWrite, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

TEST_P(AtomicWrite, ReplacesWithExactModeFromTheFirstByteAndLeavesNoTemporary) {
  testing::WriteText(path_, "old content that is longer than the new one");
  ::chmod(path_.c_str(), 0644);
  AtomicWriteOptions options = Options();
  std::vector<mode_t> temporary_modes;
  options.probe = [&](AtomicWriteStep step) {
    if (step == AtomicWriteStep::kNamed) {
      temporary_modes.push_back(ModeOf(OtherFile(dir_.path(), "config.json")));
    }
    return Ok();
  };
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // The mode depends on the umask neither way: it may neither widen nor narrow it.
  for (const Case& c : {Case{0, 0600}, Case{0077, 0640}}) {
    SCOPED_TRACE(c.mode);
    temporary_modes.clear();
    const mode_t previous_umask = ::umask(c.umask);
    auto written = WriteFileAtomic(path_, "new", std::filesystem::perms(c.mode), options);
    ::umask(previous_umask);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(testing::ReadText(path_), "new");
    EXPECT_EQ(ModeOf(path_), c.mode);
    EXPECT_THAT(temporary_modes, ::testing::ElementsAre(c.mode));
    EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"config.json"});
  }
}

TEST_P(AtomicWrite, FailureAfterTheDataIsWrittenKeepsTheOldFileAndNoTemporary) {
  testing::WriteText(path_, "old");
  AtomicWriteOptions options = Options();
  options.probe = [](AtomicWriteStep step) -> Status {
    if (step == AtomicWriteStep::kNamed) return Fail("injected");
    return Ok();
  };
  auto written = WriteFileAtomic(path_, "new", std::filesystem::perms(0600), options);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "injected");
  EXPECT_EQ(testing::ReadText(path_), "old");
  EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"config.json"});
}

TEST_P(AtomicWrite, FailedRenameKeepsNoTemporary) {
  // Nothing, root included, may rename a file over a directory.
  std::filesystem::create_directories(path_ / "inside");
  auto written = WriteFileAtomic(path_, "new", std::filesystem::perms(0600), Options());
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message(), ::testing::StartsWith("rename " + path_.string() + ": "));
  EXPECT_TRUE(std::filesystem::is_directory(path_ / "inside"));
  EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"config.json"});
}

TEST_P(AtomicWrite, LeftoversOfEndedWritersAreRemovedAtTheNextWrite) {
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    std::string name;
    bool old;
    bool removed;
  };
  const std::string ended = std::to_string(EndedPid());
  const Case cases[] = {
      {".config.json.tmp-" + ended + "-0-123", true, true},
      // Young: its writer may run where this process cannot see its pid.
      {".config.json.tmp-" + ended + "-1-123", false, false},
      {".config.json.tmp-" + std::to_string(::getpid()) + "-0-1", true, false},
      {".config.json.tmp-" + std::to_string(::getppid()) + "-0-1", true, false},
      // Not leftovers of this file, or not named by a writer.
      {".other.json.tmp-" + ended + "-0-1", true, false},
      {"config.json.tmp-" + ended + "-0-1", true, false},
      {".config.json.tmp-x" + ended + "-0-1", true, false},
      {".config.json.tmp-0-0-1", true, false},
      {".config.json.tmp--1-0-1", true, false},
  };
  for (const Case& c : cases) {
    testing::WriteText(dir_.path() / c.name, "{\"accessToken\": \"secret\"}");
    if (c.old) std::filesystem::last_write_time(dir_.path() / c.name, old);
  }
  ASSERT_TRUE(WriteFileAtomic(path_, "new", std::filesystem::perms(0600), Options()));
  EXPECT_EQ(testing::ReadText(path_), "new");
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(dir_.path() / c.name), !c.removed) << c.name;
  }
}

TEST(Files, UnnamedTemporaryHasNoNameUntilItIsComplete) {
  testing::TempDir dir;
  if (!UnnamedTemporariesOffered(dir.path())) {
    GTEST_SKIP() << "the file system under " << dir.path() << " offers no O_TMPFILE";
  }
  const auto path = dir.path() / "config.json";
  testing::WriteText(path, "old");
  AtomicWriteOptions options;
  std::set<std::string> seen;
  options.probe = [&](AtomicWriteStep step) -> Status {
    if (step != AtomicWriteStep::kUnnamedWritten) return Ok();
    seen = Names(dir.path());
    return Fail("killed");  // as if the process ended here
  };
  ASSERT_FALSE(WriteFileAtomic(path, "new", std::filesystem::perms(0600), options));
  EXPECT_EQ(seen, std::set<std::string>{"config.json"});
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"config.json"});
  EXPECT_EQ(testing::ReadText(path), "old");
}

TEST(Files, ErrorTextsNameOperationPathAndCause) {
  testing::TempDir dir;
  testing::WriteText(dir.path() / "file", "x");
  auto missing = ReadFile(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir.path() / "missing").string() + ": no such file or directory");
  struct Case {
    std::filesystem::path path;
    std::string want;
  };
  const Case cases[] = {
      {dir.path() / "no" / "file", "no such file or directory"},
      {dir.path() / "file" / "under-a-file", "not a directory"},  // root cannot get past this
  };
  for (bool unnamed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path.string());
      AtomicWriteOptions options;
      options.unnamed_temporary = unnamed;
      auto written = WriteFileAtomic(c.path, "x", std::filesystem::perms(0600), options);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(), "open " + c.path.string() + ": " + c.want);
    }
  }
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
