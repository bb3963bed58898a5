// Tests of the worker pool: threads start on demand and retire when idle, the thread and queue
// bounds, and Stop with tasks running and waiting.
#include "http/worker_pool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/eventually.h"

namespace tarnix::http {
namespace {

using std::chrono::milliseconds;

// Longest a test waits for something that should happen promptly.
constexpr std::chrono::seconds kTaskPatience{10};

// Tasks wait here until the test opens it; the test can wait until a number of them arrived, and
// learns how many were ever inside at once.
class TaskGate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++inside_;
    ++arrived_;
    peak_ = std::max(peak_, inside_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --inside_;
    ++passed_;
    changed_.notify_all();
  }
  bool WaitArrived(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kTaskPatience, [&] { return arrived_ >= count; });
  }
  bool WaitPassed(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kTaskPatience, [&] { return passed_ >= count; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  int passed() {
    std::lock_guard lock(mu_);
    return passed_;
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;  // guarded by mu_
  int inside_ = 0;     // guarded by mu_
  int arrived_ = 0;    // guarded by mu_
  int passed_ = 0;     // guarded by mu_
  int peak_ = 0;       // guarded by mu_
};

using ::tarnix::testing::Eventually;

TEST(WorkerPoolTest, StartsThreadsOnDemandAndRetiresThemWhenIdle) {
  WorkerPool pool(4, WorkerPool::kUnbounded, milliseconds(50));
  EXPECT_EQ(pool.threads(), 0u);
  TaskGate gate;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }));
  // Each task got a thread of its own at once: none waits for another.
  ASSERT_TRUE(gate.WaitArrived(3));
  EXPECT_EQ(pool.threads(), 3u);
  gate.Open();
  ASSERT_TRUE(gate.WaitPassed(3));
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 0; })) << pool.threads() << " left";
  // A pool whose threads all retired starts new ones.
  std::promise<void> ran;
  ASSERT_TRUE(pool.Submit([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(kTaskPatience), std::future_status::ready);
}

TEST(WorkerPoolTest, NeverRunsMoreThanItsThreadsAndRefusesBeyondItsQueue) {
  struct Case {
    std::size_t threads;
    std::size_t queue;
  };
  for (const Case c : {Case{1, 0}, Case{1, 2}, Case{3, 0}, Case{3, 4}}) {
    SCOPED_TRACE(fmt::format("{} threads, queue of {}", c.threads, c.queue));
    WorkerPool pool(c.threads, c.queue, std::chrono::minutes(1));
    TaskGate gate;
    const int capacity = static_cast<int>(c.threads + c.queue);
    for (int i = 0; i < capacity; ++i) ASSERT_TRUE(pool.Submit([&] { gate.Pass(); })) << i;
    ASSERT_TRUE(gate.WaitArrived(static_cast<int>(c.threads)));
    EXPECT_FALSE(pool.Submit([&] { gate.Pass(); }));
    // Time for a task beyond the bound to start, had the pool let it.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(gate.arrived(), static_cast<int>(c.threads));
    EXPECT_EQ(pool.threads(), c.threads);

    gate.Open();
    ASSERT_TRUE(gate.WaitPassed(capacity));
    EXPECT_EQ(gate.peak(), static_cast<int>(c.threads));
    // Room again once the queue drained and a thread is free; a task that passed the gate may
    // still be returning to its thread, so the room can take a moment to appear.
    std::promise<void> ran;
    ASSERT_TRUE(Eventually([&] { return pool.Submit([&] { ran.set_value(); }); }));
    EXPECT_EQ(ran.get_future().wait_for(kTaskPatience), std::future_status::ready);
  }
}

TEST(WorkerPoolTest, StopWaitsForRunningTasksAndRunsQueuedOnes) {
  WorkerPool pool(1, 3, std::chrono::minutes(1));
  TaskGate gate;
  std::atomic<int> queued_ran = 0;
  ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }));
  ASSERT_TRUE(gate.WaitArrived(1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([&] { ++queued_ran; }));

  auto stopped = std::async(std::launch::async, [&] { pool.Stop(); });
  EXPECT_EQ(stopped.wait_for(milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(queued_ran, 0);
  gate.Open();
  ASSERT_EQ(stopped.wait_for(kTaskPatience), std::future_status::ready);
  EXPECT_EQ(gate.passed(), 1);
  EXPECT_EQ(queued_ran, 3);
  EXPECT_EQ(pool.threads(), 0u);
  bool ran_after_stop = false;
  EXPECT_FALSE(pool.Submit([&] { ran_after_stop = true; }));
  pool.Stop();  // a second Stop finds nothing to do
  EXPECT_FALSE(ran_after_stop);
}

TEST(WorkerPoolTest, TasksMaySubmitMoreTasks) {
  WorkerPool pool(2, 1, std::chrono::minutes(1));
  std::promise<void> inner_ran;
  ASSERT_TRUE(pool.Submit([&] { EXPECT_TRUE(pool.Submit([&] { inner_ran.set_value(); })); }));
  EXPECT_EQ(inner_ran.get_future().wait_for(kTaskPatience), std::future_status::ready);
}

}  // namespace
}  // namespace tarnix::http
