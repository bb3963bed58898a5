// What the files tests of every system share: the atomic-write fixture, run once with an unnamed
// temporary file and once with a named one, and the check of EntryExists against a table.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <span>

#include "platform/files.h"
#include "tests/support/temp_home.h"

namespace tarnix::platform {

// The parameter: whether the write may use an unnamed temporary file.
class AtomicWriteFixture : public ::testing::TestWithParam<bool> {
 protected:
  AtomicWriteOptions Options() const {
    AtomicWriteOptions options;
    options.unnamed_temporary = GetParam();
    return options;
  }
  testing::TempDir dir_;
  const std::filesystem::path path_ = dir_.path() / "config.json";
};

struct EntryCase {
  std::filesystem::path path;
  std::optional<bool> want;  // nullopt: an error
};

// EntryExists gives each case's answer; an error names the look-up and the path.
inline void ExpectEntries(std::span<const EntryCase> cases) {
  for (const EntryCase& c : cases) {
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

}  // namespace tarnix::platform
