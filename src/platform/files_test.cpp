// File operations: atomic replacement, permissions from the first byte, leftovers of killed
// writers, error texts.
#include "platform/files.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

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

TEST(Files, ReadFileAtTakesAPieceFromAnOffset) {
  testing::TempDir dir;
  testing::WriteText(dir.path() / "log", "0123456789");
  struct Case {
    uint64_t offset;
    size_t max;
    std::string want;
  };
  const Case cases[] = {{0, 4, "0123"}, {4, 100, "456789"}, {10, 4, ""}, {50, 4, ""}};
  for (const Case& c : cases) {
    auto piece = ReadFileAt(dir.path() / "log", c.offset, c.max);
    ASSERT_TRUE(piece) << piece.error().message();
    EXPECT_EQ(*piece, c.want) << c.offset;
  }
  auto missing = ReadFileAt(dir.path() / "missing", 0, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir.path() / "missing").string() + ": no such file or directory");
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

TEST(Files, EntryExistsTellsAbsentFromCannotTell) {
  tarnix::testing::TempDir dir;
  const std::filesystem::path d = dir.path();
  tarnix::testing::WriteText(d / "file", "x");
  std::filesystem::create_symlink(d / "gone", d / "dangling");
  std::filesystem::create_symlink(d / "loop", d / "loop");
  struct Case {
    std::filesystem::path path;
    std::optional<bool> want;  // nullopt: an error
  };
  const Case cases[] = {
      {d / "file", true},
      {d / "dangling", true},
      {d / "loop", true},
      {d / "none", false},
      {d / "none" / "x", false},
      {d / "file" / "x", std::nullopt},
      {d / "loop" / "x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = EntryExists(c.path);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_THAT(got.error().message(), ::testing::StartsWith("lstat " + c.path.string() + ": "));
    } else {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.path;
    }
  }
}

std::filesystem::perms PermissionsOf(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

TEST(Files, CreatePrivateDirectoriesMakesAndNarrowsTheAgentsDirectories) {
  namespace fs = std::filesystem;
  const fs::perms kOpen = fs::perms(0755);
  const fs::perms kPrivate = fs::perms(0700);
  struct Case {
    std::string name;
    std::vector<std::string> existing;  // made 0755 first, below the test's directory
    std::string path;
    std::string within;  // "" for none
    std::vector<std::pair<std::string, fs::perms>> want;
  };
  const Case cases[] = {
      {"new tree",
       {"home"},
       "home/.agent/deployments/d1",
       "home/.agent",
       {{"home", kOpen},
        {"home/.agent", kPrivate},
        {"home/.agent/deployments", kPrivate},
        {"home/.agent/deployments/d1", kPrivate}}},
      {"an older version's tree",
       {"home/.agent/deployments/d1"},
       "home/.agent/deployments/d1",
       "home/.agent",
       {{"home", kOpen},
        {"home/.agent", kPrivate},
        {"home/.agent/deployments", kPrivate},
        {"home/.agent/deployments/d1", kPrivate}}},
      {"a trailing slash",
       {"home/.agent/logs"},
       "home/.agent/logs/",
       "home/.agent",
       {{"home", kOpen}, {"home/.agent", kPrivate}, {"home/.agent/logs", kPrivate}}},
      {"no top: the directory alone",
       {"home/.agent/logs"},
       "home/.agent/logs",
       "",
       {{"home", kOpen}, {"home/.agent", kOpen}, {"home/.agent/logs", kPrivate}}},
      {"a top elsewhere",
       {"home/.agent/logs", "other"},
       "home/.agent/logs",
       "other",
       {{"home/.agent", kOpen}, {"home/.agent/logs", kPrivate}, {"other", kOpen}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarnix::testing::TempDir dir;
    for (const std::string& existing : c.existing) {
      fs::create_directories(dir.path() / existing);
      for (fs::path p = dir.path() / existing; p != dir.path(); p = p.parent_path()) {
        fs::permissions(p, kOpen);
      }
    }
    const fs::path within = c.within.empty() ? fs::path() : dir.path() / c.within;
    ASSERT_TRUE(CreatePrivateDirectories(dir.path() / c.path, within).has_value());
    for (const auto& [path, mode] : c.want)
      EXPECT_EQ(PermissionsOf(dir.path() / path), mode) << path;
  }
}

TEST(AppendToLog, NarrowsAnOlderFileButNeverWidensOne) {
  namespace fs = std::filesystem;
  tarnix::testing::TempDir dir;
  const fs::path log = dir.path() / "heartbeat.log";
  tarnix::testing::WriteText(log, "old\n");
  fs::permissions(log, fs::perms(0644));
  ASSERT_TRUE(AppendToLog(log, "new\n", kPrivateFileMode).has_value());
  EXPECT_EQ(PermissionsOf(log), fs::perms(0600));
  ASSERT_TRUE(AppendToLog(log, "more\n", fs::perms(0644)).has_value());
  EXPECT_EQ(PermissionsOf(log), fs::perms(0600));
  EXPECT_EQ(tarnix::testing::ReadText(log), "old\nnew\nmore\n");
  const fs::path created = dir.path() / "tunnel.log";
  ASSERT_TRUE(AppendToLog(created, "x\n", kPrivateFileMode, 1024).has_value());
  EXPECT_EQ(PermissionsOf(created), fs::perms(0600));
}

TEST(AppendToLog, CreatesTheFileAndAppendsEachEntryWhole) {
  testing::TempDir dir;
  const auto path = dir.path() / "heartbeat.log";
  const mode_t previous_umask = ::umask(022);
  ASSERT_TRUE(AppendToLog(path, "[t] first\n", std::filesystem::perms(0644)));
  ::umask(previous_umask);
  ASSERT_TRUE(AppendToLog(path, "[t] second, no line end", std::filesystem::perms(0644)));
  EXPECT_EQ(testing::ReadText(path), "[t] first\n[t] second, no line end");
  EXPECT_EQ(ModeOf(path), 0644u);
}

TEST(AppendToLog, RotatesToOneOlderCopyWhenAnEntryWouldPassTheLimit) {
  struct Case {
    std::string name;
    std::string existing;  // the log's content before the entry
    bool older_exists;
    std::string want_log;
    std::string want_older;  // "" when there must be no older copy
  };
  const std::string entry = "[t] entry\n";  // 10 bytes
  const Case cases[] = {
      {"room left", "0123456789", false, "0123456789" + entry, ""},
      {"exactly full after", std::string(10, 'a'), false, std::string(10, 'a') + entry, ""},
      {"one byte over", std::string(11, 'a'), false, entry, std::string(11, 'a')},
      {"older copy replaced", std::string(15, 'b'), true, entry, std::string(15, 'b')},
      // An empty file takes an entry of any size rather than rotating on every write.
      {"empty file", "", false, entry, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir.path() / "heartbeat.log";
    testing::WriteText(path, c.existing);
    if (c.older_exists) testing::WriteText(dir.path() / "heartbeat.log.1", "older");
    ASSERT_TRUE(AppendToLog(path, entry, std::filesystem::perms(0644), 20));
    EXPECT_EQ(testing::ReadText(path), c.want_log);
    if (c.want_older.empty()) {
      EXPECT_FALSE(Exists(dir.path() / "heartbeat.log.1"));
    } else {
      EXPECT_EQ(testing::ReadText(dir.path() / "heartbeat.log.1"), c.want_older);
    }
  }
}

TEST(AppendToLog, ThreadsAppendingAndRotatingTogetherLoseAndSplitNoEntry) {
  testing::TempDir dir;
  const auto path = dir.path() / "heartbeat.log";
  constexpr int kThreads = 4;
  constexpr int kEntries = 200;
  // Room for a few entries per file: the threads rotate it again and again.
  constexpr uint64_t kLimit = 200;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEntries; ++i) {
          const std::string line = fmt::format("[{}:{:03}] {}\n", t, i, std::string(30, 'x'));
          EXPECT_TRUE(AppendToLog(path, line, std::filesystem::perms(0644), kLimit));
        }
      });
    }
  }
  // Every line left in the two files is one whole entry, each file within the limit.
  for (const auto& file : {path, std::filesystem::path(path.string() + ".1")}) {
    const std::string content = testing::ReadText(file);
    EXPECT_LE(content.size(), kLimit);
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_THAT(line, ::testing::MatchesRegex(R"(\[[0-3]:[0-9]{3}\] x{30})"));
    }
  }
}

TEST(AppendToLog, ReportsWhatFailed) {
  testing::TempDir dir;
  auto appended =
      AppendToLog(dir.path() / "missing" / "heartbeat.log", "x", std::filesystem::perms(0644));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message(), "open " +
                                            (dir.path() / "missing" / "heartbeat.log").string() +
                                            ": no such file or directory");
}

}  // namespace
}  // namespace tarnix::platform
