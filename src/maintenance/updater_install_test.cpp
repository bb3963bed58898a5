// Installing over a program that runs, under the rules of the system the tests run on: on Linux a
// running executable cannot be written but can be replaced by a rename; on Windows (and Wine) it
// can be neither written nor removed, only renamed.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "common/utf8.h"
#include "maintenance/set_aside.h"
#include "maintenance/updater.h"
#include "platform/child_process.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/temp_home.h"

namespace tarnix::maintenance {
namespace {

using tarnix::testing::ReadText;
using tarnix::testing::TempDir;
using tarnix::testing::WriteText;
namespace fs = std::filesystem;

const bool kOnWindows = platform::HostOsFamily() == platform::OsFamily::kWindows;

// A program that runs until it is stopped: Windows has the platform tests' helper beside this
// test program (tests/support/windows_child_helper.cpp), Linux its own sleep.
struct Sleeper {
  fs::path program;
  std::vector<std::string> arguments;
};
Sleeper SystemSleeper() {
  if (kOnWindows) {
    auto self = platform::ExecutablePath();
    if (!self) return {};
    return {self->parent_path() / "tarnix_child_helper.exe", {"sleep", "600000"}};
  }
  return {"/bin/sleep", {"600"}};
}

class InstallOverRunningTest : public ::testing::Test {
 protected:
  InstallOverRunningTest() { fs::create_directories(sandbox_.path() / "tmp"); }

  fs::path Executable() const {
    return sandbox_.path() / "bin" / (kOnWindows ? "tarnix.exe" : "tarnix");
  }
  UpdaterOptions Options() const {
    UpdaterOptions options;
    options.executable = Executable();
    options.temporary_directory = sandbox_.path() / "tmp";
    options.release_key = std::nullopt;
    return options;
  }
  // A copy of the sleeper at the executable's place, started from there.
  Result<platform::ChildProcess> StartInstalledProgram() {
    const Sleeper sleeper = SystemSleeper();
    fs::create_directories(Executable().parent_path());
    if (auto copied = platform::CopyFile(sleeper.program, Executable()); !copied) {
      return std::unexpected(copied.error());
    }
    if (auto mode = platform::SetPermissions(Executable(), fs::perms(0755)); !mode) {
      return std::unexpected(mode.error());
    }
    std::vector<std::string> argv = {PathToUtf8(Executable())};
    argv.insert(argv.end(), sleeper.arguments.begin(), sleeper.arguments.end());
    return platform::ChildProcess::Spawn({.argv = argv});
  }
  std::vector<std::string> BinNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Executable().parent_path())) {
      names.push_back(PathToUtf8(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir sandbox_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::istringstream in_;
  console::Console console_{out_, err_, in_, false};
};

TEST_F(InstallOverRunningTest, ReplacesTheProgramWhileItRuns) {
  auto running = StartInstalledProgram();
  ASSERT_TRUE(running.has_value()) << running.error().message();
  const std::string old_program = ReadText(Executable());
  const fs::path new_program = sandbox_.path() / "tmp" / "tarnix-new-1";
  WriteText(new_program, "the new program");
  // Why it takes more than a copy: a running program's file cannot be written.
  ASSERT_FALSE(platform::CopyFile(new_program, Executable()).has_value());

  Updater updater(console_, Options());
  auto installed = updater.InstallUpdate(new_program);
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_EQ(ReadText(Executable()), "the new program");
  EXPECT_TRUE(running->Running());  // it runs on from its old file
  const std::string name = PathToUtf8(Executable().filename());
  if (kOnWindows) {
    // The old program could not be removed while it ran; it waits beside the new one, whole.
    EXPECT_EQ(BinNames(), (std::vector<std::string>{name, name + ".old"}));
    EXPECT_EQ(ReadText(SetAsidePath(Executable())), old_program);
  } else {
    EXPECT_EQ(BinNames(), std::vector<std::string>{name});
  }

  // Once it has ended, the next start removes it.
  (void)running->Kill();
  RemoveSetAside(Executable());
  EXPECT_EQ(BinNames(), std::vector<std::string>{name});
  EXPECT_EQ(ReadText(Executable()), "the new program");
}

// What an update left aside and still runs (a node started before it) stays where it is, and the
// update after it fails with the old program in place.
TEST_F(InstallOverRunningTest, AnOldProgramThatStillRunsAsideBlocksTheNextUpdateOnly) {
  if (!kOnWindows) GTEST_SKIP() << "nothing is set aside on Linux";
  auto first = StartInstalledProgram();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const fs::path new_program = sandbox_.path() / "tmp" / "tarnix-new-1";
  WriteText(new_program, "the new program");
  Updater updater(console_, Options());
  ASSERT_TRUE(updater.InstallUpdate(new_program).has_value());
  // The new program runs too, and a second update is tried while both run.
  auto second = StartInstalledProgram();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  const std::string second_program = ReadText(Executable());
  auto installed = updater.InstallUpdate(new_program);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().message().rfind("failed to replace binary: rename ", 0), 0u)
      << installed.error().message();
  EXPECT_EQ(ReadText(Executable()), second_program);
  EXPECT_TRUE(first->Running());
  EXPECT_TRUE(second->Running());
  (void)first->Kill();
  (void)second->Kill();
}

}  // namespace
}  // namespace tarnix::maintenance
