// The help of every command, byte for byte, against the texts kept under tests/e2e/golden/help.
// The commands are found by walking the binary's own help, so a command added without its text
// (or a text left behind by a removed command) fails too.
//
// After a deliberate change of a help text, rewrite the files with
//   TARNIX_UPDATE_GOLDEN=1 ./build/tests/e2e/tarnix_e2e_tests --gtest_filter='Help.*'
// and review the difference before committing it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "tests/e2e/harness.h"

namespace tarnix::e2e {
namespace {

const std::filesystem::path kGoldenDir = std::filesystem::path(TARNIX_GOLDEN_DIR) / "help";

bool UpdatingGolden() {
  const char* update = std::getenv("TARNIX_UPDATE_GOLDEN");
  return update != nullptr && *update != '\0';
}

// "tarnix_device_heartbeat.txt" for {"device", "heartbeat"}.
std::string GoldenName(const std::vector<std::string>& path) {
  std::string name = "tarnix";
  for (const auto& word : path) name += "_" + word;
  return name + ".txt";
}

// The names listed under "Available Commands:" in a help text.
std::vector<std::string> ListedCommands(const std::string& help) {
  std::vector<std::string> names;
  std::istringstream lines(help);
  bool listing = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "Available Commands:") {
      listing = true;
    } else if (listing && line.empty()) {
      break;
    } else if (listing) {
      std::istringstream words(line);
      std::string name;
      words >> name;
      names.push_back(name);
    }
  }
  return names;
}

// A group prints its help when run without a sub-command; its usage offers no "[flags]" line.
bool IsGroup(const std::string& help) { return help.find(" [flags]\n") == std::string::npos; }

class Help : public ::testing::Test {
 protected:
  // Checks the command at `path` and then, depth first, every command its help lists.
  void Walk(const std::vector<std::string>& path) {
    const std::string name = GoldenName(path);
    SCOPED_TRACE(name);
    seen_.insert(name);

    std::vector<std::string> args = path;
    args.push_back("--help");
    Outcome help = machine_.Run(args);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    if (UpdatingGolden()) {
      testing::WriteText(kGoldenDir / name, help.out);
    } else {
      ASSERT_TRUE(std::filesystem::exists(kGoldenDir / name)) << "no golden text for this command";
      EXPECT_EQ(help.out, testing::ReadText(kGoldenDir / name));
    }

    // The other two ways to the same text: "help <path>", and a group run on its own.
    std::vector<std::string> asked = {"help"};
    asked.insert(asked.end(), path.begin(), path.end());
    EXPECT_EQ(machine_.Run(asked).out, help.out) << "tarnix help ...";
    if (IsGroup(help.out)) {
      Outcome bare = machine_.Run(path);
      EXPECT_EQ(bare.status, 0);
      EXPECT_EQ(bare.out, help.out) << "the group run without a sub-command";
    }

    for (const std::string& child : ListedCommands(help.out)) {
      std::vector<std::string> child_path = path;
      child_path.push_back(child);
      Walk(child_path);
    }
  }

  Machine machine_;
  std::set<std::string> seen_;
};

TEST_F(Help, EveryCommandMatchesItsGoldenText) {
  Walk({});
  if (UpdatingGolden()) return;
  std::set<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(kGoldenDir)) {
    kept.insert(entry.path().filename().string());
  }
  EXPECT_EQ(kept, seen_) << "golden texts of commands that no longer exist";
}

}  // namespace
}  // namespace tarnix::e2e
