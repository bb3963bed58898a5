// Run-time loading on every system: the error names each library that failed. Loading a real
// library is tested per system (posix_shared_library_test.cpp, windows_shared_library_test.cpp).
#include "platform/shared_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnix::platform {
namespace {

TEST(SharedLibrary, ReportsEveryNameThatFailed) {
  auto library = SharedLibrary::Open({"libnope-one.so", "libnope-two.so"});
  ASSERT_FALSE(library);
  EXPECT_THAT(library.error().message(), ::testing::HasSubstr("libnope-one.so"));
  EXPECT_THAT(library.error().message(), ::testing::HasSubstr("libnope-two.so"));
}

}  // namespace
}  // namespace tarnix::platform
