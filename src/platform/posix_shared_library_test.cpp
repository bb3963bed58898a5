// Run-time loading with dlopen: a library that exists after one that does not, a missing symbol.
#include <gtest/gtest.h>

#include "platform/shared_library.h"

namespace tarnix::platform {
namespace {

TEST(SharedLibrary, OpensTheFirstThatLoadsAndFindsSymbols) {
  auto library = SharedLibrary::Open({"libdoes-not-exist.so.9", "libm.so.6"});
  ASSERT_TRUE(library) << library.error().message();
  auto cosine = (*library)->Get<double(double)>("cos");
  ASSERT_TRUE(cosine);
  EXPECT_DOUBLE_EQ((*cosine)(0.0), 1.0);
  auto missing = (*library)->Symbol("no_such_symbol_here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing symbol no_such_symbol_here in shared library");
}

}  // namespace
}  // namespace tarnix::platform
