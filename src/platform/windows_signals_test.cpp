// Console control events reaching signal subscriptions, and the loop's wait, on Windows: real
// events raised on this process's console, stops from other threads.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/signals.h"
#include "platform/windows_shared.h"

namespace tarnix::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only proves a wait did not hang; never a speed measure.
constexpr auto kNoHang = 10s;

// Raises a console event for every process of this console, this one included; false when this
// process has no console to raise it on and cannot get one.
bool RaiseOnConsole(DWORD event) {
  if (::GetConsoleCP() == 0 && !::AllocConsole()) return false;
  return ::GenerateConsoleCtrlEvent(event, 0) != 0;
}

TEST(WindowsTerminationSignals, ConsoleEventsReachEverySubscriptionAndTheProcessLives) {
  struct Case {
    DWORD event;
    TerminationSignal want;
  };
  for (const Case& c : {Case{CTRL_BREAK_EVENT, TerminationSignal::kTerminate},
                        Case{CTRL_C_EVENT, TerminationSignal::kInterrupt}}) {
    auto first = TerminationSignals::Subscribe();
    auto second = TerminationSignals::Subscribe();
    ASSERT_TRUE(first && second);
    if (!RaiseOnConsole(c.event)) GTEST_SKIP() << "no console to raise events on";
    // The handler runs on a thread the system starts: wait until it delivered.
    EXPECT_EQ(WaitForWake(Clock::now() + kNoHang, {}, first->get()), WakeReason::kSignal);
    EXPECT_EQ(WaitForWake(Clock::now() + kNoHang, {}, second->get()), WakeReason::kSignal);
    EXPECT_EQ((*first)->Take(), std::nullopt);
  }
}

TEST(WindowsTerminationSignals, SlotsAreLimitedAndFreedAgain) {
  std::vector<std::unique_ptr<TerminationSignals>> all;
  for (int i = 0; i < TerminationSignals::kMaxSubscriptions; ++i) {
    auto subscription = TerminationSignals::Subscribe();
    ASSERT_TRUE(subscription) << subscription.error().message();
    all.push_back(std::move(*subscription));
  }
  auto one_too_many = TerminationSignals::Subscribe();
  ASSERT_FALSE(one_too_many);
  EXPECT_EQ(one_too_many.error().message(), "signal subscription: too many subscriptions");
  all.pop_back();
  EXPECT_TRUE(TerminationSignals::Subscribe());
}

TEST(WindowsWaitForWake, EndsAtTheDeadlineWithoutASignalOrStop) {
  auto signals = TerminationSignals::Subscribe();
  ASSERT_TRUE(signals);
  const auto deadline = Clock::now() + 50ms;
  EXPECT_EQ(WaitForWake(deadline, {}, signals->get()), WakeReason::kDeadline);
  EXPECT_GE(Clock::now(), deadline);
}

TEST(WindowsWaitForWake, AStopFromAnotherThreadEndsTheWait) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  // With an hour's deadline the test only finishes if the stop ends the wait.
  EXPECT_EQ(WaitForWake(Clock::now() + 1h, stop.get_token()), WakeReason::kStopped);
}

TEST(WindowsSleepFor, SleepsTheWholeTimeUnlessStopped) {
  EXPECT_TRUE(SleepFor(10ms, {}));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(SleepFor(1h, stop.get_token()));
}

}  // namespace
}  // namespace tarnix::platform
