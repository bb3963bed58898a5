// File operations on POSIX systems: exact modes from the first byte whatever the umask, leftovers
// of writers that ended, symbolic links, and narrowing the modes older versions left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "platform/files.h"
#include "platform/files_test_support.h"
#include "tests/support/temp_home.h"

namespace tarnix::platform {
namespace {

// Collects the names of the entries directly inside the directory, without descending, so a test
// can check that nothing but config.json is left beside the target.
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

// Keeps the permission, setuid, setgid and sticky bits and drops the file type; stat follows
// symbolic links, and a failed stat gives 0, so a missing file shows up as a wrong mode.
mode_t ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A pid that named a process of ours which has ended and been reaped.
pid_t EndedPid() {
  // The child exits at once, and waitpid reaps it so that no zombie keeps the pid; a lookup then
  // finds no process under it unless the system has handed the number out again.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

using PosixAtomicWrite = AtomicWriteFixture;

// Each TEST_P below runs once for each Bool value, and the results are reported as "Named" for
// false and "Unnamed" for true.
INSTANTIATE_TEST_SUITE_P(UnnamedOrNamed, PosixAtomicWrite, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

TEST_P(PosixAtomicWrite, ReplacesWithExactModeFromTheFirstByteAndLeavesNoTemporary) {
  // The old content is longer than "new", so reading back exactly "new" shows the file was
  // replaced and not just overwritten at its start.
  testing::WriteText(path_, "old content that is longer than the new one");
  ::chmod(path_.c_str(), 0644);
  AtomicWriteOptions options = Options();
  std::vector<mode_t> temporary_modes;
  // When the write reaches kNamed, the temporary is the one entry besides config.json, and its
  // mode is recorded at that moment, before the file takes the final name.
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
    // The umask is restored before any assertion, because a failed ASSERT returns from the test
    // and would leave the process-wide umask changed for later tests.
    const mode_t previous_umask = ::umask(c.umask);
    auto written = WriteFileAtomic(path_, "new", std::filesystem::perms(c.mode), options);
    ::umask(previous_umask);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(testing::ReadText(path_), "new");
    EXPECT_EQ(ModeOf(path_), c.mode);
    // Exactly one kNamed step per write, and its temporary already had the requested mode.
    EXPECT_THAT(temporary_modes, ::testing::ElementsAre(c.mode));
    EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"config.json"});
  }
}

TEST_P(PosixAtomicWrite, LeftoversOfEndedWritersAreRemovedAtTheNextWrite) {
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    std::string name;
    bool old;
    bool removed;
  };
  const std::string ended = std::to_string(EndedPid());
  // Only the first case is removed: it names config.json, its pid has ended, and it is an hour
  // old. Live pids (this process and its parent) are kept, and so are a wrong base name, a missing
  // leading dot, a non-numeric pid, pid 0 and a negative pid.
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
    // Only the cases marked old are set back an hour; the young ones keep the time they were
    // written.
    if (c.old) std::filesystem::last_write_time(dir_.path() / c.name, old);
  }
  ASSERT_TRUE(WriteFileAtomic(path_, "new", std::filesystem::perms(0600), Options()));
  EXPECT_EQ(testing::ReadText(path_), "new");
  for (const Case& c : cases) {
    // An entry must exist exactly when its case is not marked for removal; the name is printed on
    // failure.
    EXPECT_EQ(std::filesystem::exists(dir_.path() / c.name), !c.removed) << c.name;
  }
}

TEST(PosixFiles, EntryExistsTellsAbsentFromCannotTell) {
  tarnix::testing::TempDir dir;
  const std::filesystem::path d = dir.path();
  tarnix::testing::WriteText(d / "file", "x");
  std::filesystem::create_symlink(d / "gone", d / "dangling");
  // A link to itself never resolves, so any path through it loops.
  std::filesystem::create_symlink(d / "loop", d / "loop");
  // The answer is true for any entry that exists, even a dangling or looping link, and false for
  // an absent path, even below an absent directory. It is nullopt when the answer cannot be told,
  // as with a path below a regular file or through the loop.
  const EntryCase cases[] = {
      {d / "file", true},
      {d / "dangling", true},
      {d / "loop", true},
      {d / "none", false},
      {d / "none" / "x", false},
      {d / "file" / "x", std::nullopt},
      {d / "loop" / "x", std::nullopt},
  };
  ExpectEntries(cases);
}

// Follows symbolic links and keeps only the permission bits.
std::filesystem::perms PermissionsOf(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

TEST(PosixFiles, CreatePrivateDirectoriesMakesAndNarrowsTheAgentsDirectories) {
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
  // The top given as within and every directory below it down to the target become 0700, while
  // home above it stays 0755. With no top, only the target is narrowed. With a top that is not an
  // ancestor, only the target is narrowed and the top stays as it was.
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
      // Sets 0755 on each directory from the deepest one up to, but not including, the test's own
      // directory, so the starting modes do not depend on the umask and are wider than 0700.
      for (fs::path p = dir.path() / existing; p != dir.path(); p = p.parent_path()) {
        fs::permissions(p, kOpen);
      }
    }
    // An empty within is passed on as an empty path.
    const fs::path within = c.within.empty() ? fs::path() : dir.path() / c.within;
    ASSERT_TRUE(CreatePrivateDirectories(dir.path() / c.path, within).has_value());
    for (const auto& [path, mode] : c.want)
      EXPECT_EQ(PermissionsOf(dir.path() / path), mode) << path;
  }
}

TEST(PosixAppendToLog, NarrowsAnOlderFileButNeverWidensOne) {
  namespace fs = std::filesystem;
  tarnix::testing::TempDir dir;
  const fs::path log = dir.path() / "heartbeat.log";
  tarnix::testing::WriteText(log, "old\n");
  fs::permissions(log, fs::perms(0644));
  // The existing 0644 file is narrowed to 0600, and its old line stays in place.
  ASSERT_TRUE(AppendToLog(log, "new\n", kPrivateFileMode).has_value());
  EXPECT_EQ(PermissionsOf(log), fs::perms(0600));
  // Asking for 0644 afterwards leaves 0600 as it is, and the line is still appended after the
  // others.
  ASSERT_TRUE(AppendToLog(log, "more\n", fs::perms(0644)).has_value());
  EXPECT_EQ(PermissionsOf(log), fs::perms(0600));
  EXPECT_EQ(tarnix::testing::ReadText(log), "old\nnew\nmore\n");
  // A file that did not exist yet is created with the requested private mode.
  const fs::path created = dir.path() / "tunnel.log";
  ASSERT_TRUE(AppendToLog(created, "x\n", kPrivateFileMode, 1024).has_value());
  EXPECT_EQ(PermissionsOf(created), fs::perms(0600));
}

TEST(PosixAppendToLog, CreatesTheFileWithTheModeBeforeTheUmask) {
  testing::TempDir dir;
  const auto path = dir.path() / "heartbeat.log";
  const mode_t previous_umask = ::umask(022);
  ASSERT_TRUE(AppendToLog(path, "[t] first\n", std::filesystem::perms(0644)));
  ::umask(previous_umask);
  // The exact bits are compared, with the file type stripped by ModeOf.
  EXPECT_EQ(ModeOf(path), 0644u);
}

}  // namespace
}  // namespace tarnix::platform
