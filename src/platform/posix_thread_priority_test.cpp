// Lowering a thread's priority: that thread alone, and what it starts, run nicer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/process.h"
#include "platform/thread_priority.h"

namespace tarnix::platform {
namespace {

int NiceOf(pid_t tid) { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); }

TEST(ThreadPriority, OnlyTheCallingThreadAndItsChildrenAreLowered) {
  const int before = NiceOf(0);
  int inside = 0;
  std::string child_nice;
  std::thread worker([&] {
    LowerThisThreadPriority();
    LowerThisThreadPriority();  // no lower the second time
    inside = NiceOf(static_cast<pid_t>(::syscall(SYS_gettid)));
    auto result = RunProcess({.argv = {"nice"}});
    if (result) child_nice = result->output;
  });
  worker.join();
  const int want = std::max(before, kBackgroundNiceness);
  EXPECT_EQ(inside, want);
  EXPECT_EQ(child_nice, std::to_string(want) + "\n");
  EXPECT_EQ(NiceOf(0), before);
}

}  // namespace
}  // namespace tarnix::platform
