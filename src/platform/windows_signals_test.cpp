// Console control events reaching signal subscriptions, and the loop's wait, on Windows: real
// events raised on this process's console, stops from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stop_token>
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

// A wait's stop callback is unregistered when the wait returns, while the stopping thread may
// still be running it; the unregistering then waits for the callback to finish. The toolchain's
// own wait for that once lost its wake-up now and then (a stopped node hung in its heartbeat
// thread), so this races the two many times over. The threads meet through Windows events, so
// that nothing but the callback's unregistering uses the library's wait.
TEST(WindowsStopCallbacks, UnregisteringOneThatRunsElsewhereReturnsOnceItHasRun) {
  constexpr int kRounds = 20000;
  windows::Handle go(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  windows::Handle stopped(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  windows::Handle finished(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(go.valid() && stopped.valid() && finished.valid());
  std::atomic<std::stop_source*> current = nullptr;
  std::atomic<int> rounds = 0;
  std::thread stopper([&] {
    for (;;) {
      ::WaitForSingleObject(go.get(), INFINITE);
      std::stop_source* source = current.load();
      if (source == nullptr) return;
      source->request_stop();
      ::SetEvent(stopped.get());
    }
  });
  std::thread unregisterer([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::stop_source source;
      std::atomic<bool> running = false;
      struct MarkAndLinger {
        std::atomic<bool>* running;
        void operator()() const noexcept {
          running->store(true);
          // Long enough for the other thread to reach the unregistering meanwhile.
          for (int spin = 0; spin < 100; ++spin) YieldProcessor();
        }
      };
      auto callback = std::make_unique<std::stop_callback<MarkAndLinger>>(source.get_token(),
                                                                          MarkAndLinger{&running});
      current = &source;
      ::SetEvent(go.get());
      while (!running.load()) {
      }
      callback.reset();
      ::WaitForSingleObject(stopped.get(), INFINITE);
      rounds = i + 1;
    }
    current = nullptr;
    ::SetEvent(go.get());
    ::SetEvent(finished.get());
  });
  // A hang cannot be undone: it is reported, and the process ends rather than wait for good.
  if (::WaitForSingleObject(finished.get(), 120'000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "unregistering a running stop callback hung after " << rounds.load() << " of "
                  << kRounds << " rounds";
    std::fflush(stdout);
    ::TerminateProcess(::GetCurrentProcess(), 1);
  }
  unregisterer.join();
  stopper.join();
  EXPECT_EQ(rounds.load(), kRounds);
}

TEST(WindowsSleepFor, SleepsTheWholeTimeUnlessStopped) {
  EXPECT_TRUE(SleepFor(10ms, {}));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(SleepFor(1h, stop.get_token()));
}

}  // namespace
}  // namespace tarnix::platform
