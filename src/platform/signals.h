// Signals: the decisions this process makes once at the top of main, and the interrupt and
// terminate signals turned into events a waiting loop can read.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/error.h"

namespace tarnix::platform {

// Writing to a pipe or socket whose reader is gone fails with an error instead of ending the
// process: a child that exits without reading its input, or a peer that hangs up, must not take
// the agent down. Call before any thread starts. Children still start with every signal at its
// default (ChildProcess resets them).
void IgnoreBrokenPipeSignal();

// The signals that ask the node to end.
enum class TerminationSignal {
  kInterrupt,  // the interrupt key (SIGINT)
  kTerminate,  // a polite request to end (SIGTERM)
};

// While a subscription lives, the interrupt and terminate signals no longer end the process:
// each one that arrives is delivered to every live subscription, where WaitForWake sees it.
// The first subscription installs the handler and the last one to go restores the dispositions
// that were in place before it, so a loop that subscribes only while it runs leaves the process
// as it found it. The handler does nothing but write the signal's number to each subscription's
// self-pipe. A signal is never lost; signals that arrive before anyone reads may merge into one.
//
// Threads: subscriptions may be created and destroyed on any thread, also at the same time as
// other subscriptions; one subscription is read (Take, WaitForWake) by one thread at a time.
class TerminationSignals {
 public:
  // Fails with "signal subscription: <cause>" when no pipe can be made or every one of the
  // process's subscription slots (kMaxSubscriptions) is taken.
  static Result<std::unique_ptr<TerminationSignals>> Subscribe();

  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // The oldest signal received and not yet taken; nullopt when none waits. Never blocks. Taking
  // one signal drains every other pending one (a second interrupt asks for nothing new).
  std::optional<TerminationSignal> Take();

  // How many subscriptions may live in one process at once.
  static constexpr int kMaxSubscriptions = 8;

 private:
  TerminationSignals(int slot, int read_fd, int write_fd);
  friend struct SignalWaitAccess;

  int slot_;
  int read_fd_;
  int write_fd_;
};

// Why WaitForWake returned.
enum class WakeReason { kDeadline, kStopped, kSignal };

// Sleeps until `deadline`, until a stop is requested on `stop`, or, when `signals` is given,
// until it receives an interrupt or terminate signal (which is taken), whichever comes first.
// A signal or stop already pending returns at once, a signal before a stop and both before the
// deadline. Uses no time while it sleeps: the signal's pipe and a wake-up written by the stop
// callback end the sleep, nothing looks on a timer. Any thread may call it.
WakeReason WaitForWake(std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                       TerminationSignals* signals = nullptr);

// Sleeps for `duration` unless a stop is requested first; true when the whole time passed.
bool SleepFor(std::chrono::nanoseconds duration, std::stop_token stop);

}  // namespace tarnix::platform
