// Run-time loading with LoadLibraryW: a DLL that exists after one that does not, a missing symbol.
#include <gtest/gtest.h>

#include "platform/shared_library.h"
#include "platform/windows_shared.h"

namespace tarnix::platform {
namespace {

// The made-up first name fails, so a load of msvcrt.dll proves Open moves on to the next name;
// cos(0.0) giving 1.0 shows the address Get returns calls the right function.
TEST(SharedLibrary, OpensTheFirstThatLoadsAndFindsSymbols) {
  auto library = SharedLibrary::Open({"does-not-exist-9.dll", "msvcrt.dll"});
  ASSERT_TRUE(library) << library.error().message();
  auto cosine = (*library)->Get<double(double)>("cos");
  ASSERT_TRUE(cosine);
  EXPECT_DOUBLE_EQ((*cosine)(0.0), 1.0);
  auto missing = (*library)->Symbol("no_such_symbol_here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing symbol no_such_symbol_here in shared library");
}

// With a single name there is no "; " separator: the message ends in that name and the system's
// text for ERROR_MOD_NOT_FOUND, which has no portable wording.
TEST(SharedLibrary, AMissingDllNamesItsCause) {
  auto library = SharedLibrary::Open({"libcurl-nope-4.dll"});
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().message(), "cannot load shared library: libcurl-nope-4.dll: " +
                                           windows::ErrorText(ERROR_MOD_NOT_FOUND));
}

}  // namespace
}  // namespace tarnix::platform
