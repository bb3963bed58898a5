// Signal subscriptions and the loop's wait: real signals raised at this process, stops from other
// threads, deadlines, and the dispositions left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/signals.h"

namespace tarnix::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<TerminationSignals> MustSubscribe() {
  auto signals = TerminationSignals::Subscribe();
  if (!signals) ADD_FAILURE() << signals.error().message();
  return signals ? std::move(*signals) : nullptr;
}

// The disposition of a signal as sigaction reports it.
void (*HandlerOf(int signal_number))(int) {
  struct sigaction current {};
  ::sigaction(signal_number, nullptr, &current);
  return current.sa_handler;
}

TEST(TerminationSignals, ASignalReachesEverySubscriptionAndTheProcessLives) {
  auto first = MustSubscribe();
  auto second = MustSubscribe();
  ASSERT_TRUE(first && second);
  // Sent to the process, as the interrupt key or a service manager would; any thread may take it.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  // An hour's deadline: the test only finishes if the signal wakes the waits.
  EXPECT_EQ(WaitForWake(Clock::now() + 1h, {}, first.get()), WakeReason::kSignal);
  EXPECT_EQ(WaitForWake(Clock::now() + 1h, {}, second.get()), WakeReason::kSignal);
  EXPECT_EQ(first->Take(), std::nullopt);
}

TEST(TerminationSignals, TellsTheTwoSignalsApartAndMergesRepeats) {
  auto signals = MustSubscribe();
  ASSERT_TRUE(signals);
  EXPECT_EQ(signals->Take(), std::nullopt);
  // raise() runs the handler on this thread before it returns.
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(signals->Take(), TerminationSignal::kTerminate);
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(signals->Take(), TerminationSignal::kInterrupt);
  EXPECT_EQ(signals->Take(), std::nullopt);
}

TEST(TerminationSignals, TheLastSubscriptionRestoresThePreviousDispositions) {
  struct sigaction ignore {
  }, saved_int{}, saved_term{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &saved_int);
  ::sigaction(SIGTERM, nullptr, &saved_term);
  {
    auto first = MustSubscribe();
    {
      auto second = MustSubscribe();
      EXPECT_NE(HandlerOf(SIGINT), SIG_IGN);
    }
    // One subscription still lives: a signal must not end the process now.
    EXPECT_NE(HandlerOf(SIGINT), SIG_IGN);
    EXPECT_NE(HandlerOf(SIGTERM), saved_term.sa_handler);
  }
  EXPECT_EQ(HandlerOf(SIGINT), SIG_IGN);
  EXPECT_EQ(HandlerOf(SIGTERM), saved_term.sa_handler);
  ::sigaction(SIGINT, &saved_int, nullptr);
}

TEST(TerminationSignals, SlotsAreLimitedAndFreedAgain) {
  std::vector<std::unique_ptr<TerminationSignals>> all;
  for (int i = 0; i < TerminationSignals::kMaxSubscriptions; ++i) all.push_back(MustSubscribe());
  auto one_more = TerminationSignals::Subscribe();
  ASSERT_FALSE(one_more);
  EXPECT_EQ(one_more.error().message(), "signal subscription: too many subscriptions");
  all.pop_back();
  EXPECT_TRUE(TerminationSignals::Subscribe());
}

TEST(WaitForWake, EndsAtTheDeadlineWithoutASignalOrStop) {
  auto signals = MustSubscribe();
  const auto start = Clock::now();
  EXPECT_EQ(WaitForWake(start + 50ms, {}, signals.get()), WakeReason::kDeadline);
  EXPECT_GE(Clock::now() - start, 50ms);
  // A deadline already past returns at once, with or without signals to watch.
  EXPECT_EQ(WaitForWake(start, {}, nullptr), WakeReason::kDeadline);
}

TEST(WaitForWake, AStopFromAnotherThreadEndsTheWait) {
  auto signals = MustSubscribe();
  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  // An hour's deadline: the test only finishes if the stop wakes the wait.
  EXPECT_EQ(WaitForWake(Clock::now() + 1h, stop.get_token(), signals.get()), WakeReason::kStopped);
  EXPECT_EQ(WaitForWake(Clock::now() + 1h, stop.get_token(), nullptr), WakeReason::kStopped);
}

TEST(WaitForWake, APendingSignalComesBeforeAPendingStop) {
  auto signals = MustSubscribe();
  std::stop_source stop;
  stop.request_stop();
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(WaitForWake(Clock::now() + 1h, stop.get_token(), signals.get()), WakeReason::kSignal);
  EXPECT_EQ(WaitForWake(Clock::now() + 1h, stop.get_token(), signals.get()), WakeReason::kStopped);
}

TEST(SleepFor, SleepsTheWholeTimeUnlessStopped) {
  const auto start = Clock::now();
  EXPECT_TRUE(SleepFor(20ms, {}));
  EXPECT_GE(Clock::now() - start, 20ms);

  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(SleepFor(1h, stop.get_token()));
}

}  // namespace
}  // namespace tarnix::platform
