// Background priority on Windows: lowered once, never raised, and only for the calling thread.
#include <gtest/gtest.h>

#include <thread>

#include "platform/thread_priority.h"
#include "platform/windows_shared.h"

namespace tarnix::platform {
namespace {

TEST(WindowsThreadPriority, LowersTheCallingThreadOnly) {
  struct Case {
    int before;
    int want;
  };
  const Case cases[] = {
      {THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_BELOW_NORMAL},
      {THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_BELOW_NORMAL},
      {THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_BELOW_NORMAL},
      {THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_LOWEST},  // already lower: left as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    int after = 0;
    int other = 0;
    std::jthread worker([&] {
      ::SetThreadPriority(::GetCurrentThread(), c.before);
      LowerThisThreadPriority();
      LowerThisThreadPriority();  // a second call changes nothing
      after = ::GetThreadPriority(::GetCurrentThread());
    });
    worker.join();
    other = ::GetThreadPriority(::GetCurrentThread());
    EXPECT_EQ(after, c.want);
    EXPECT_EQ(other, THREAD_PRIORITY_NORMAL);
  }
}

}  // namespace
}  // namespace tarnix::platform
