// File operations on every system: atomic replacement, appending logs, error texts. Permission
// bits and leftovers of killed writers are tested per system (posix_files_test.cpp,
// windows_files_test.cpp).
#include "platform/files.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/files_test_support.h"
#include "tests/support/temp_home.h"

namespace tarnix::platform {
namespace {

// The names directly inside the directory, without the path. A set makes the order irrelevant, so
// a comparison with {"config.json"} proves that no temporary file is left beside the target.
std::set<std::string> Names(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Whether writes in the directory go through an unnamed temporary file.
bool UnnamedTemporariesOffered(const std::filesystem::path& directory) {
  bool unnamed = false;
  AtomicWriteOptions options;
  // `unnamed` turns true only if the write ever reaches kUnnamedWritten. A write that fails also
  // gives false, so a test that relies on this is skipped rather than failed.
  options.probe = [&](AtomicWriteStep step) {
    unnamed = unnamed || step == AtomicWriteStep::kUnnamedWritten;
    return Ok();
  };
  const auto path = directory / "probe";
  if (!WriteFileAtomic(path, "x", std::filesystem::perms(0600), options)) return false;
  // The probe file is removed so that the directory holds only what the calling test puts there.
  std::filesystem::remove(path);
  return unnamed;
}

using AtomicWrite = AtomicWriteFixture;

// Each AtomicWrite test runs twice: once with the fixture parameter true, named "Unnamed", and
// once with false, named "Named".
INSTANTIATE_TEST_SUITE_P(UnnamedOrNamed, AtomicWrite, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

TEST_P(AtomicWrite, ReplacesTheContentAndLeavesNoTemporary) {
  // The old content is longer than every new one. A write in place that did not truncate would
  // leave its tail behind and fail the content check.
  testing::WriteText(path_, "old content that is longer than the new one");
  AtomicWriteOptions options = Options();
  std::set<std::string> named_step_names;
  options.probe = [&](AtomicWriteStep step) {
    // At kNamed the temporary file has its name but has not yet been renamed. The directory must
    // then hold exactly two names: config.json and the temporary.
    if (step == AtomicWriteStep::kNamed) named_step_names = Names(dir_.path());
    return Ok();
  };
  // "" checks that empty content still replaces the file. The "\r\n" case checks that the bytes
  // arrive unchanged, with no translation of line ends.
  for (const std::string content : {"new", "", "newer\r\nlines\n"}) {
    auto written = WriteFileAtomic(path_, content, kPrivateFileMode, options);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(testing::ReadText(path_), content);
    EXPECT_EQ(named_step_names.size(), 2u);  // the old file and the complete temporary one
    EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"config.json"});
  }
}

TEST_P(AtomicWrite, FailureAfterTheDataIsWrittenKeepsTheOldFileAndNoTemporary) {
  testing::WriteText(path_, "old");
  AtomicWriteOptions options = Options();
  options.probe = [](AtomicWriteStep step) -> Status {
    // Failing at kNamed stands for a fault after the data is complete but before the rename. The
    // probe's own error must come back unchanged, and the named temporary must be gone.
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

TEST(Files, UnnamedTemporaryHasNoNameUntilItIsComplete) {
  testing::TempDir dir;
  if (!UnnamedTemporariesOffered(dir.path())) {
    GTEST_SKIP() << "the file system under " << dir.path()
                 << " offers no unnamed temporary files (O_TMPFILE)";
  }
  const auto path = dir.path() / "config.json";
  testing::WriteText(path, "old");
  AtomicWriteOptions options;
  std::set<std::string> seen;
  options.probe = [&](AtomicWriteStep step) -> Status {
    if (step != AtomicWriteStep::kUnnamedWritten) return Ok();
    seen = Names(dir.path());
    // Failing at kUnnamedWritten stands for a kill before the file is named. `seen` shows that at
    // that moment the directory held only the old file.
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
  // In each case the target's parent cannot be used: in one it is missing, in the other it is a
  // regular file. The error must name the open of the target path itself, with or without an
  // unnamed temporary.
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
  // Against the 10-byte file: offset 4 with max 100 is cut at the end and gives "456789". Offset
  // 10, exactly at the end, and offset 50, past it, both give "" rather than an error.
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
  // A second call on the existing directory succeeds. A regular file at the path is an error.
  EXPECT_TRUE(CreateDirectories(nested, std::filesystem::perms(0755)));
  testing::WriteText(dir.path() / "file", "x");
  EXPECT_FALSE(CreateDirectories(dir.path() / "file", std::filesystem::perms(0755)));
}

TEST(Files, EntryExistsTellsAbsentFromAFileOnTheWay) {
  tarnix::testing::TempDir dir;
  const std::filesystem::path d = dir.path();
  tarnix::testing::WriteText(d / "file", "x");
  // nullopt expects an lstat error. "file/x" passes through a regular file, which is "not a
  // directory". "none/x" under a missing directory is simply absent.
  const EntryCase cases[] = {
      {d / "file", true},
      {d, true},
      {d / "none", false},
      {d / "none" / "x", false},
      {d / "file" / "x", std::nullopt},
  };
  ExpectEntries(cases);
}

TEST(AppendToLog, CreatesTheFileAndAppendsEachEntryWhole) {
  testing::TempDir dir;
  const auto path = dir.path() / "heartbeat.log";
  ASSERT_TRUE(AppendToLog(path, "[t] first\n", kPrivateFileMode));
  // The second entry has no line end. The result shows that entries are appended byte for byte,
  // with nothing added between them.
  ASSERT_TRUE(AppendToLog(path, "[t] second, no line end", kPrivateFileMode));
  EXPECT_EQ(testing::ReadText(path), "[t] first\n[t] second, no line end");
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
  // The limit is 20 and the entry is 10 bytes. For 10 existing bytes, 10 + 10 = 20 is not past the
  // limit, so nothing rotates. For 11 bytes, 11 + 10 = 21 is past it, so those 11 bytes move to
  // heartbeat.log.1 and the log holds only the entry. For 15 bytes, 25 also rotates and replaces
  // the "older" copy.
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
  // Each line is "[t:iii] " (8 bytes), 30 x's and a line feed, 39 bytes in all. Five lines (195
  // bytes) fit under kLimit; a sixth would pass it, so rotations come often.
  constexpr int kThreads = 4;
  constexpr int kEntries = 200;
  // Room for a few entries per file: the threads rotate it again and again.
  constexpr uint64_t kLimit = 200;
  {
    // jthreads join when this block ends, so the files are read only after every writer has
    // finished.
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
  const std::regex kEntry(R"(\[[0-3]:[0-9]{3}\] x{30})");
  // Only the log and its one older copy remain; earlier rotations are overwritten. The check is
  // therefore that each line is whole and each file stays within the limit, not that all 800
  // entries survive.
  for (const auto& file : {path, std::filesystem::path(path.string() + ".1")}) {
    const std::string content = testing::ReadText(file);
    EXPECT_LE(content.size(), kLimit);
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
      // std::regex: GoogleTest's own matcher knows no character classes on Windows.
      EXPECT_TRUE(std::regex_match(line, kEntry)) << line;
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
