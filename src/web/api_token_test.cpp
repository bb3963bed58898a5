// The node API token guard: which requests pass, with and without the token file.
#include "web/api_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "platform/files.h"
#include "platform/process_table.h"
#include "tests/support/temp_home.h"

namespace tarnix::web {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The header name is given in lower case while Check asks for "Authorization", so a pass also
// shows that header lookup ignores case. nullopt leaves the request with no header at all.
http::ServerRequest WithAuthorization(std::optional<std::string> value) {
  http::ServerRequest request;
  if (value) request.headers.emplace_back("authorization", *value);
  return request;
}

TEST(ConstantTimeEquals, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEquals("token", "token"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  // Each wrong text is tried on both sides, so both the a-longer and the b-longer paths through
  // the length handling are covered.
  for (const char* other : {"", "toke", "tokens", "Token", "tokex", "xoken"}) {
    EXPECT_FALSE(ConstantTimeEquals(other, "token")) << other;
    EXPECT_FALSE(ConstantTimeEquals("token", other)) << other;
  }
}

class ApiTokenGuardTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "api-token"; }
  void WriteToken(const std::string& content, std::filesystem::perms mode) {
    // Made with its mode from the start: Wine takes a Windows file's access list from its Unix
    // mode bits, so access given to others at first could not be taken away afterwards.
    ASSERT_TRUE(platform::WriteFileAtomic(file(), content, mode));
  }
  testing::TempDir dir_;
  // The guard is built before the file exists, and each test writes or leaves out the token. The
  // sink appends under mu_ because Check may call it from any thread.
  ApiTokenGuard guard_{file(), [this](std::string_view line) {
                         std::lock_guard lock(mu_);
                         log_.emplace_back(line);
                       }};
  std::mutex mu_;
  std::vector<std::string> log_;  // guarded by mu_
};

TEST_F(ApiTokenGuardTest, WithoutTheFileEveryRequestPasses) {
  EXPECT_EQ(guard_.Check(WithAuthorization(std::nullopt)), std::nullopt);
  EXPECT_EQ(guard_.Check(WithAuthorization("Bearer anything")), std::nullopt);
  EXPECT_EQ(ApiTokenGuard().Check(WithAuthorization(std::nullopt)), std::nullopt);
}

TEST_F(ApiTokenGuardTest, WithTheFileOnlyTheBearerTokenPasses) {
  // The leading and trailing spaces and the second line check that only the trimmed first line
  // counts as the token.
  WriteToken("  s3cret-token \nsecond line ignored\n", std::filesystem::perms(0600));
  struct Case {
    std::optional<std::string> header;
    bool passes;
  };
  // These cases cover the scheme's case, surrounding spaces, a missing or empty header, a scheme
  // with no token, a prefix and an extension of the token, another scheme, a bare token, and the
  // file's ignored second line.
  const Case cases[] = {
      {"Bearer s3cret-token", true},
      {"bearer s3cret-token", true},
      {" Bearer  s3cret-token ", true},
      {std::nullopt, false},
      {"", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"Bearer s3cret", false},
      {"Bearer s3cret-token2", false},
      {"Basic s3cret-token", false},
      {"s3cret-token", false},
      {"Bearer second line ignored", false},
  };
  for (const Case& c : cases) {
    auto refusal = guard_.Check(WithAuthorization(c.header));
    EXPECT_EQ(!refusal, c.passes) << c.header.value_or("(none)");
    if (refusal) {
      EXPECT_EQ(refusal->status, 401);
      EXPECT_EQ(refusal->body, "Unauthorized\n");
      EXPECT_EQ(refusal->Header("WWW-Authenticate"), "Bearer");
    }
  }
}

TEST_F(ApiTokenGuardTest, ABrokenFileRefusesEverythingAndSaysWhyOnce) {
  struct Case {
    std::string content;
    std::filesystem::perms mode;
    std::string log_has;
  };
  // Each case produces a different fault: group and other bits set, a token line that trims to
  // nothing, and no read permission at all.
  const Case cases[] = {
      {"s3cret\n", std::filesystem::perms(0644), "is open to other users; make it 0600"},
      {"\n", std::filesystem::perms(0600), "is empty"},
      {"another\n", std::filesystem::perms(0000), "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_has);
    {
      std::lock_guard lock(mu_);
      log_.clear();
    }
    WriteToken(c.content, c.mode);
    // Two checks per case show that a fault is logged once, not once per request.
    for (int i = 0; i < 2; ++i) {
      auto refusal = guard_.Check(WithAuthorization("Bearer s3cret"));
      // Root reads a 0000 file all the same, and then the token simply fails to match.
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->status, 401);
    }
    std::lock_guard lock(mu_);
    // Running as root, a 0000 file is still read, so the refusal comes from the token mismatch and
    // nothing is logged.
    if (c.mode == std::filesystem::perms(0000) && log_.empty()) continue;  // root
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_THAT(log_[0], HasSubstr(c.log_has));
    EXPECT_THAT(log_[0], HasSubstr(file().string()));
    // The log names the path and the fault, never the file's contents.
    EXPECT_THAT(log_[0], ::testing::Not(HasSubstr("s3cret")));
  }
}

// A token file that may be there but cannot be looked at closes the routes as an unreadable one
// does; only a file that is surely absent leaves them open.
struct UnexaminableTokenCase {
  std::string name;
  // Prepares the directory and gives the token file's path in it.
  std::function<std::filesystem::path(const std::filesystem::path& dir)> arrange;
  std::string log_has;
  bool needs_unprivileged = false;  // root searches any directory
};

// Each case builds its own directory and guard, so fault memory does not carry over between cases.
// The log needs no lock because Check runs on this thread only.
void ExpectEveryRequestRefusedAndWhySaidOnce(const std::vector<UnexaminableTokenCase>& cases) {
  namespace fs = std::filesystem;
  for (const UnexaminableTokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Root searches a 0000 directory anyway, so that case would see the file and cannot show the
    // refusal.
    if (c.needs_unprivileged && platform::CurrentUserId() == 0) continue;
    testing::TempDir dir;
    const fs::path file = c.arrange(dir.path());
    std::vector<std::string> log;
    ApiTokenGuard guard(file, [&](std::string_view line) { log.emplace_back(line); });
    // Both an absent token and a plausible one are refused, since the file is never reached.
    for (const char* header : {"", "Bearer s3cret"}) {
      auto refusal = guard.Check(WithAuthorization(header));
      ASSERT_TRUE(refusal) << header;
      EXPECT_EQ(refusal->status, 401);
    }
    // Two refusals, yet one log line.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], HasSubstr(file.string()));
    EXPECT_THAT(log[0], HasSubstr(c.log_has));
    EXPECT_THAT(log[0], HasSubstr("guarded routes refuse every request"));
    // Gives the locked directory its search permission back before the temporary directory goes.
    if (c.needs_unprivileged) fs::permissions(dir.path() / "locked", fs::perms(0700));
  }
}

TEST(ApiTokenGuard, AFileThatCannotBeExaminedRefusesEverythingAndSaysWhy) {
  ExpectEveryRequestRefusedAndWhySaidOnce({
      {"a file where the directory should be",
       [](const std::filesystem::path& dir) {
         // A regular file stands where a directory should be. Looking up "home/api-token" then
         // fails with an error other than not-found, so the path counts as unexaminable rather
         // than absent.
         testing::WriteText(dir / "home", "x");
         return dir / "home" / "api-token";
       },
       "cannot be examined: lstat"},
  });
}

// Links and a directory its owner may not search: POSIX file system cases.
TEST(ApiTokenGuard, LinksAndLockedDirectoriesOnTheWayRefuseEverything) {
  namespace fs = std::filesystem;
  ExpectEveryRequestRefusedAndWhySaidOnce({
      {"dangling link",
       [](const fs::path& dir) {
         // The link's target "gone" never exists, so the entry is present but leads nowhere.
         fs::create_symlink(dir / "gone", dir / "api-token");
         return dir / "api-token";
       },
       "is a symbolic link to nothing"},
      {"link loop on the way",
       [](const fs::path& dir) {
         // A link that points to itself makes the lookup of anything below it fail with a loop
         // error.
         fs::create_symlink(dir / "loop", dir / "loop");
         return dir / "loop" / "api-token";
       },
       "cannot be examined: lstat"},
      {"a directory that cannot be searched",
       [](const fs::path& dir) {
         fs::create_directory(dir / "locked");
         testing::WriteText(dir / "locked" / "api-token", "s3cret\n");
         fs::permissions(dir / "locked" / "api-token", fs::perms(0600));
         // The file is made 0600 before its directory loses every permission, so a failure can
         // only come from the directory.
         fs::permissions(dir / "locked", fs::perms(0000));
         return dir / "locked" / "api-token";
       },
       "cannot be examined: lstat", true},
  });
}

// Unlike the file-for-a-directory case, a directory that is missing along the path is a plain
// absence, so the request passes.
TEST_F(ApiTokenGuardTest, AMissingDirectoryIsAnAbsentFile) {
  ApiTokenGuard guard(dir_.path() / "no-such-dir" / "api-token", {});
  EXPECT_EQ(guard.Check(WithAuthorization(std::nullopt)), std::nullopt);
}

// The counter shows that a refused request never reaches the wrapped handler.
TEST_F(ApiTokenGuardTest, GuardedHandlersRunOnlyForPassingRequests) {
  WriteToken("s3cret\n", std::filesystem::perms(0600));
  int ran = 0;
  http::Handler handler = guard_.Guard(http::Handler([&](const http::ServerRequest&) {
    ++ran;
    return http::Response{.status = 204};
  }));
  EXPECT_EQ(handler(WithAuthorization("Bearer nope")).status, 401);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(handler(WithAuthorization("Bearer s3cret")).status, 204);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace tarnix::web
