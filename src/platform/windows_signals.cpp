// Console control events on Windows: the interrupt key, the break key and the console's closing
// delivered to subscriptions as the interrupt and terminate signals, through an event per
// subscription that waits watch together with an event a stop callback sets. Another process
// asks for the terminate signal through a named event of this process (RequestTermination).
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/signals.h"
#include "platform/windows_shared.h"
#include "platform/windows_spawn.h"

namespace tarnix::platform {

// Windows has no broken-pipe signal: such a write fails with an error already.
void IgnoreBrokenPipeSignal() {}

namespace {

using windows::ErrorText;

// When the console closes or the user logs off, the system ends the process once the handler
// returns, or after a few seconds at most; the handler holds on this long for the subscribers to
// finish their shutdown.
constexpr std::chrono::milliseconds kCloseGrace{4500};

// One subscription's mailbox: the first signal not yet taken (0 for none, else the
// TerminationSignal plus one) and an event set when one arrives.
struct Slot {
  HANDLE event = nullptr;  // null for a free slot
  std::atomic<int> pending{0};
};

// The handler runs on a thread of its own the system starts, not in an interrupted one, so it
// takes the mutex like any other code.
std::mutex g_subscriptions_mutex;
std::condition_variable g_subscriptions_changed;
std::array<Slot, TerminationSignals::kMaxSubscriptions> g_slots;  // guarded by the mutex
int g_subscription_count = 0;                                     // guarded by the mutex

// Hands the signal to every subscription; false when there is none. The caller holds the mutex.
bool Deliver(TerminationSignal signal, const std::unique_lock<std::mutex>& lock) {
  if (g_subscription_count == 0) return false;
  for (Slot& slot : g_slots) {
    if (slot.event == nullptr) continue;
    int none = 0;
    // A signal nobody has taken yet stays the oldest one; this one merges into it.
    slot.pending.compare_exchange_strong(none, static_cast<int>(signal) + 1);
    ::SetEvent(slot.event);
  }
  (void)lock;
  return true;
}

// The named event through which other processes ask this one to end, "Local\tarnix-terminate-
// <pid>" (the session's namespace; the default security lets only this user and the system set
// it). Made with the first subscription and kept until the process ends, with a wait of the
// system's thread pool on it.
std::wstring TerminationEventName(DWORD pid) {
  return L"Local\\tarnix-terminate-" + std::to_wstring(pid);
}

void CALLBACK OnTerminationRequest(void*, BOOLEAN) {
  std::unique_lock lock(g_subscriptions_mutex);
  // Nobody listens any more: the request ends the process, as the terminate signal's default
  // would.
  if (!Deliver(TerminationSignal::kTerminate, lock)) {
    ::TerminateProcess(::GetCurrentProcess(), windows::kTerminatedExitCode);
  }
}

// Called with the mutex held, by the first subscription; later calls do nothing. A failure
// leaves the process reachable by console events alone and is not an error of the subscription.
void WatchTerminationRequests() {
  static bool watching = false;
  if (watching) return;
  HANDLE event =
      ::CreateEventW(nullptr, FALSE, FALSE, TerminationEventName(::GetCurrentProcessId()).c_str());
  if (event == nullptr) return;
  HANDLE wait = nullptr;
  if (!::RegisterWaitForSingleObject(&wait, event, OnTerminationRequest, nullptr, INFINITE,
                                     WT_EXECUTEDEFAULT)) {
    ::CloseHandle(event);
    return;
  }
  watching = true;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  TerminationSignal signal;
  switch (event) {
    case CTRL_C_EVENT:
      signal = TerminationSignal::kInterrupt;
      break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      signal = TerminationSignal::kTerminate;
      break;
    default:
      return FALSE;
  }
  std::unique_lock lock(g_subscriptions_mutex);
  // Without subscriptions the system's default applies: the process ends.
  if (!Deliver(signal, lock)) return FALSE;
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    g_subscriptions_changed.wait_for(lock, kCloseGrace, [] { return g_subscription_count == 0; });
  }
  return TRUE;
}

}  // namespace

bool windows::RequestTermination(DWORD pid) {
  windows::Handle event(
      ::OpenEventW(EVENT_MODIFY_STATE, FALSE, TerminationEventName(pid).c_str()));
  return event.valid() && ::SetEvent(event.get());
}

struct SignalWaitAccess {
  static HANDLE Event(const TerminationSignals& signals) { return g_slots[signals.slot_].event; }
};

Result<std::unique_ptr<TerminationSignals>> TerminationSignals::Subscribe() {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return Fail("signal subscription: {}", ErrorText(::GetLastError()));
  std::lock_guard lock(g_subscriptions_mutex);
  int slot = -1;
  for (int i = 0; i < kMaxSubscriptions; ++i) {
    if (g_slots[i].event == nullptr) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    ::CloseHandle(event);
    return Fail("signal subscription: too many subscriptions");
  }
  if (g_subscription_count == 0) {
    if (!::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
      const DWORD error = ::GetLastError();
      ::CloseHandle(event);
      return Fail("signal subscription: {}", ErrorText(error));
    }
    // A program started in a new process group has the interrupt key turned off; a subscriber
    // wants it.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    WatchTerminationRequests();
  }
  ++g_subscription_count;
  g_slots[slot].pending.store(0);
  g_slots[slot].event = event;
  return std::unique_ptr<TerminationSignals>(new TerminationSignals(slot, -1, -1));
}

TerminationSignals::TerminationSignals(int slot, int read_fd, int write_fd)
    : slot_(slot), read_fd_(read_fd), write_fd_(write_fd) {}

TerminationSignals::~TerminationSignals() {
  std::lock_guard lock(g_subscriptions_mutex);
  ::CloseHandle(g_slots[slot_].event);
  g_slots[slot_].event = nullptr;
  if (--g_subscription_count == 0) ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  g_subscriptions_changed.notify_all();
}

std::optional<TerminationSignal> TerminationSignals::Take() {
  Slot& slot = g_slots[slot_];
  // Reset first: a signal that lands after the exchange below sets the event again.
  ::ResetEvent(slot.event);
  const int pending = slot.pending.exchange(0);
  if (pending == 0) return std::nullopt;
  return static_cast<TerminationSignal>(pending - 1);
}

WakeReason WaitForWake(std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                       TerminationSignals* signals) {
  using Clock = std::chrono::steady_clock;
  if (signals != nullptr && signals->Take()) return WakeReason::kSignal;
  if (stop.stop_requested()) return WakeReason::kStopped;
  // The stop callback may run on another thread at any moment, also after the wait returned and
  // before the callback is unregistered; the event lives until both are done with it.
  windows::Handle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  struct SetIt {
    HANDLE event;
    void operator()() const noexcept { ::SetEvent(event); }
  };
  // Declared after the event, so it is unregistered before the event closes.
  std::stop_callback<SetIt> on_stop(stop, SetIt{wake.get()});
  // Without an event (the process is out of handles) the stop is looked at this often, so it
  // still takes effect within a second.
  constexpr auto kStopLookInterval = std::chrono::milliseconds(100);
  WakeReason reason = WakeReason::kDeadline;
  for (;;) {
    if (stop.stop_requested()) {
      reason = WakeReason::kStopped;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (!wake.valid()) wait = std::min(wait, kStopLookInterval);
    // A longer sleep is cut into pieces of a day.
    wait = std::min(wait, std::chrono::milliseconds(24 * 3600 * 1000));
    HANDLE events[2];
    DWORD count = 0;
    if (wake.valid()) events[count++] = wake.get();
    if (signals != nullptr) events[count++] = SignalWaitAccess::Event(*signals);
    DWORD ready;
    if (count == 0) {
      ::Sleep(static_cast<DWORD>(wait.count()));
      ready = WAIT_TIMEOUT;
    } else {
      ready = ::WaitForMultipleObjects(count, events, FALSE, static_cast<DWORD>(wait.count()));
    }
    if (ready == WAIT_FAILED) {
      // Nothing sensible is left to wait on; a pause keeps a caller that loops from spinning.
      std::this_thread::sleep_for(std::min(wait, kStopLookInterval));
    }
    if (signals != nullptr && signals->Take()) {
      reason = WakeReason::kSignal;
      break;
    }
  }
  return reason;
}

}  // namespace tarnix::platform
