// The process's surroundings on Windows: the environment in UTF-16 at the boundary, the profile as
// the home directory, the executable's path, the host name, the system's family, and the standard
// streams on pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <stdlib.h>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/host_name.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/terminal.h"
#include "platform/windows_shared.h"
#include "tests/support/temp_home.h"

namespace tarnix::platform {
namespace {

// The variable as the system block and the C runtime's copy hold it.
struct Seen {
  // Holds nullopt when the system block has no such variable; an empty value is an empty string.
  std::optional<std::wstring> system;
  // Holds nullopt when _wgetenv returns null, which is also the case after the runtime's copy was
  // set to an empty value.
  std::optional<std::wstring> runtime;
};

// Reads both copies directly rather than through GetEnv, so a test sees what SetEnv left in each
// one. The 256-unit buffer is only meant for the short values these tests pass to it.
Seen Look(const std::string& name) {
  const std::wstring wide = windows::Widen(name);
  Seen seen;
  wchar_t buffer[256];
  ::SetLastError(ERROR_SUCCESS);
  const DWORD length = ::GetEnvironmentVariableW(wide.c_str(), buffer, 256);
  // Any nonzero length means the variable is present, and so does a zero with any error other than
  // not-found, which is an empty value.
  if (length > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    seen.system = std::wstring(buffer, length);
  }
  if (const wchar_t* value = ::_wgetenv(wide.c_str())) seen.runtime = value;
  return seen;
}

// Each value goes in as UTF-8 and must come back unchanged from GetEnv while both layers hold
// UTF-16. The emoji lies outside the 16-bit range, so it is stored as a surrogate pair of two
// wchar_t units.
TEST(WindowsEnvironment, ValuesCrossTheBoundaryAsUtf16) {
  struct Case {
    std::string name;
    std::string value;
    std::wstring want;
  };
  const Case cases[] = {
      {"TARNIX_TEST_ASCII", "plain", L"plain"},
      {"TARNIX_TEST_ACCENTS", "Zoë Ångström", L"Zo\u00eb \u00c5ngstr\u00f6m"},
      {"TARNIX_TEST_CJK", "日本語", L"\u65e5\u672c\u8a9e"},
      {"TARNIX_TEST_ПУТЬ", "C:\\Users\\Иван", L"C:\\Users\\\u0418\u0432\u0430\u043d"},
      {"TARNIX_TEST_EMOJI", "😀", L"\U0001F600"},
  };
  testing::ScopedEnv env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.Set(c.name, c.value);
    EXPECT_EQ(GetEnv(c.name), c.value);
    const Seen seen = Look(c.name);
    EXPECT_EQ(seen.system, c.want);
    EXPECT_EQ(seen.runtime, c.want);
  }
}

TEST(WindowsEnvironment, EmptyIsNotUnset) {
  testing::ScopedEnv env;
  env.Set("TARNIX_TEST_EMPTY", "");
  EXPECT_EQ(GetEnv("TARNIX_TEST_EMPTY"), "");
  // Only the system block is checked here: the runtime drops a variable that is given an empty
  // value.
  EXPECT_EQ(Look("TARNIX_TEST_EMPTY").system, L"");
  env.Unset("TARNIX_TEST_EMPTY");
  // After Unset, both layers lack the variable, and GetEnvOr falls back because GetEnv returns
  // nullopt rather than an empty string.
  EXPECT_EQ(GetEnv("TARNIX_TEST_EMPTY"), std::nullopt);
  const Seen seen = Look("TARNIX_TEST_EMPTY");
  EXPECT_EQ(seen.system, std::nullopt);
  EXPECT_EQ(seen.runtime, std::nullopt);
  EXPECT_EQ(GetEnvOr("TARNIX_TEST_EMPTY", "fallback"), "fallback");
}

// 5000 characters exceed GetEnv's first 128-unit buffer. The first call returns 5001, the size
// needed with the terminator. The retry returns 5000, which is below 5001, so the value is read
// whole.
TEST(WindowsEnvironment, LongValuesAreReadWhole) {
  testing::ScopedEnv env;
  const std::string value(5000, 'v');
  env.Set("TARNIX_TEST_LONG", value);
  EXPECT_EQ(GetEnv("TARNIX_TEST_LONG"), value);
}

// HOME is set as well to show that it is ignored in favour of USERPROFILE.
TEST(WindowsPaths, TheHomeIsTheProfile) {
  testing::ScopedEnv env;
  env.Set("USERPROFILE", "C:\\Users\\Zoë");
  env.Set("HOME", "C:\\elsewhere");
  auto home = HomeDir();
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ(home->native(), L"C:\\Users\\Zo\u00eb");
  // Without the variable the shell's profile folder stands in.
  env.Unset("USERPROFILE");
  auto profile = HomeDir();
  ASSERT_TRUE(profile) << profile.error().message();
  // The profile folder differs from machine to machine, so only its absoluteness is checked.
  EXPECT_TRUE(profile->is_absolute()) << profile->string();
}

TEST(WindowsPaths, TheExecutableIsThisProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->extension(), ".exe");
  EXPECT_TRUE(std::filesystem::exists(*path));
}

TEST(WindowsSystem, HostNameAndFamily) {
  auto name = HostName();
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(HostOsFamily(), OsFamily::kWindows);
  // This expectation holds only for a 64-bit x86 build.
  EXPECT_EQ(ArchitectureWord(), "amd64");
}

// Puts the write end of a pipe in place of standard error for the test's duration.
class PipedError {
 public:
  PipedError() {
    // The 1 MiB suggested buffer lets the test write everything before it reads, without a write
    // blocking on a full pipe.
    EXPECT_TRUE(::CreatePipe(&read_, &write_, nullptr, 1 << 20));
    // The saved handle is put back in the destructor before write_ is closed, so standard error
    // never refers to a closed handle.
    saved_ = ::GetStdHandle(STD_ERROR_HANDLE);
    ::SetStdHandle(STD_ERROR_HANDLE, write_);
  }
  ~PipedError() {
    ::SetStdHandle(STD_ERROR_HANDLE, saved_);
    ::CloseHandle(write_);
    ::CloseHandle(read_);
  }
  // Reads only what is already in the pipe and never waits for a writer, so every write must have
  // finished before it is called.
  std::string Drain() {
    std::string text;
    DWORD available = 0;
    while (::PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      std::string chunk(available, '\0');
      DWORD got = 0;
      if (!::ReadFile(read_, chunk.data(), available, &got, nullptr)) break;
      text.append(chunk, 0, got);
    }
    return text;
  }

 private:
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
  HANDLE saved_ = nullptr;
};

TEST(WindowsStandardStreams, APipeGetsEveryByteUnchanged) {
  PipedError error;
  EXPECT_FALSE(IsTerminal(StandardStream::kError));
  // Escape sequences and UTF-8 reach a pipe as written, split characters included.
  const std::string text = std::string(3000, 'x') + "\n\x1b[1;32m\xe2\x94\x81\x1b[0m end\r\n";
  // The cut at 3005 falls inside the escape sequence that starts at 3001. The empty write in
  // between must add nothing.
  WriteStandard(StandardStream::kError, text.substr(0, 3005));
  WriteStandard(StandardStream::kError, "");
  WriteStandard(StandardStream::kError, text.substr(3005));
  EXPECT_EQ(error.Drain(), text);
}

TEST(WindowsStandardStreams, ReadsLinesFromAPipeUntilTheEnd) {
  // The C runtime's descriptor 0 on a pipe, as when another program feeds this one.
  int ends[2];
  // Binary mode keeps "\r\n" intact on the reader's side, so the "\r" stripping seen below comes
  // from ReadStandardInputLine itself. The fed text fits well within the 4096-byte buffer.
  ASSERT_EQ(::_pipe(ends, 4096, _O_BINARY), 0);
  // Keeps the original descriptor 0 so it can be restored afterwards.
  const int saved = ::_dup(0);
  ASSERT_EQ(::_dup2(ends[0], 0), 0);
  const std::string fed = "yes\r\n\n  spaced  \nZoë\r\nlast without a break";
  ASSERT_EQ(::_write(ends[1], fed.data(), static_cast<unsigned>(fed.size())),
            static_cast<int>(fed.size()));
  ::_close(ends[1]);
  // Clears any end-of-file or error state that stdin kept from earlier reads, so reading goes on
  // from the pipe.
  std::clearerr(stdin);
  EXPECT_EQ(ReadStandardInputLine(), "yes");
  EXPECT_EQ(ReadStandardInputLine(), "");
  EXPECT_EQ(ReadStandardInputLine(), "  spaced  ");
  EXPECT_EQ(ReadStandardInputLine(), "Zoë");
  EXPECT_EQ(ReadStandardInputLine(), "last without a break");
  // The last line has no break, so it is returned first; only the next read, after the write end
  // was closed, reports the end.
  EXPECT_EQ(ReadStandardInputLine(), std::nullopt);
  ::_dup2(saved, 0);
  ::_close(saved);
  ::_close(ends[0]);
  // Clears this pipe's end-of-file state so that later readers of stdin do not inherit it.
  std::clearerr(stdin);
}

}  // namespace
}  // namespace tarnix::platform
