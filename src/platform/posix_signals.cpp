// Signals on POSIX systems: SIGPIPE ignored, SIGINT and SIGTERM written to self-pipes that poll
// waits on together with an eventfd a stop callback writes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "platform/signals.h"

namespace tarnix::platform {

void IgnoreBrokenPipeSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// The write ends of the live subscriptions' pipes, -1 for a free slot. The handler reads them;
// only Subscribe and the destructor write them, under g_subscriptions_mutex.
static_assert(TerminationSignals::kMaxSubscriptions == 8);
std::atomic<int> g_write_fds[TerminationSignals::kMaxSubscriptions] = {-1, -1, -1, -1,
                                                                       -1, -1, -1, -1};
// Handlers running right now. A subscription that goes frees its slot first and then waits for
// this to reach zero before it closes its pipe, so no handler writes to a descriptor that has
// been closed and perhaps reused for something else.
std::atomic<int> g_handlers_running{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

std::mutex g_subscriptions_mutex;
int g_subscription_count = 0;                           // guarded by g_subscriptions_mutex
struct sigaction g_previous[std::size(kSignals)] = {};  // guarded by g_subscriptions_mutex

void OnTerminationSignal(int signal_number) {
  const int saved_errno = errno;
  g_handlers_running.fetch_add(1);
  const char byte = static_cast<char>(signal_number);
  for (auto& slot : g_write_fds) {
    const int fd = slot.load();
    // A full pipe already holds a signal nobody has taken; dropping this one loses nothing.
    if (fd >= 0) (void)!::write(fd, &byte, 1);
  }
  g_handlers_running.fetch_sub(1);
  errno = saved_errno;
}

Status InstallHandler() {
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Other threads' blocking calls resume rather than fail with EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(kSignals[i], &action, &g_previous[i]) != 0) {
      const int error_number = errno;
      for (size_t j = 0; j < i; ++j) ::sigaction(kSignals[j], &g_previous[j], nullptr);
      return Fail("signal subscription: {}", ErrnoText(error_number));
    }
  }
  return Ok();
}

void RestoreHandlers() {
  for (size_t i = 0; i < std::size(kSignals); ++i)
    ::sigaction(kSignals[i], &g_previous[i], nullptr);
}

std::optional<TerminationSignal> FromNumber(int signal_number) {
  if (signal_number == SIGINT) return TerminationSignal::kInterrupt;
  if (signal_number == SIGTERM) return TerminationSignal::kTerminate;
  return std::nullopt;
}

}  // namespace

struct SignalWaitAccess {
  static int ReadFd(const TerminationSignals& signals) { return signals.read_fd_; }
};

Result<std::unique_ptr<TerminationSignals>> TerminationSignals::Subscribe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail("signal subscription: {}", ErrnoText(errno));
  }
  std::lock_guard lock(g_subscriptions_mutex);
  int slot = -1;
  for (int i = 0; i < kMaxSubscriptions; ++i) {
    if (g_write_fds[i].load() < 0) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail("signal subscription: too many subscriptions");
  }
  if (g_subscription_count == 0) {
    if (auto installed = InstallHandler(); !installed) {
      ::close(fds[0]);
      ::close(fds[1]);
      return std::unexpected(installed.error());
    }
  }
  ++g_subscription_count;
  g_write_fds[slot].store(fds[1]);
  return std::unique_ptr<TerminationSignals>(new TerminationSignals(slot, fds[0], fds[1]));
}

TerminationSignals::TerminationSignals(int slot, int read_fd, int write_fd)
    : slot_(slot), read_fd_(read_fd), write_fd_(write_fd) {}

TerminationSignals::~TerminationSignals() {
  {
    std::lock_guard lock(g_subscriptions_mutex);
    g_write_fds[slot_].store(-1);
    if (--g_subscription_count == 0) RestoreHandlers();
  }
  // A handler that loaded this descriptor before the slot was freed may still be writing to it.
  while (g_handlers_running.load() != 0) std::this_thread::yield();
  ::close(write_fd_);
  ::close(read_fd_);
}

std::optional<TerminationSignal> TerminationSignals::Take() {
  std::optional<TerminationSignal> first;
  char bytes[64];
  for (;;) {
    const ssize_t count = ::read(read_fd_, bytes, sizeof bytes);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    for (ssize_t i = 0; i < count && !first; ++i) first = FromNumber(bytes[i]);
  }
  return first;
}

WakeReason WaitForWake(std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                       TerminationSignals* signals) {
  using Clock = std::chrono::steady_clock;
  if (signals != nullptr && signals->Take()) return WakeReason::kSignal;
  if (stop.stop_requested()) return WakeReason::kStopped;

  // The stop callback may run on another thread at any moment, also after the wait returned and
  // before the callback is unregistered; the eventfd lives until both are done with it.
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (wake_fd >= 0) {
    on_stop.emplace(stop, std::function<void()>([wake_fd] {
                      const uint64_t one = 1;
                      (void)!::write(wake_fd, &one, sizeof one);
                    }));
  }
  // Without an eventfd (the process is out of descriptors) the stop is looked at this often, so
  // it still takes effect within a second.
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
    if (wake_fd < 0) wait = std::min(wait, kStopLookInterval);
    // poll takes an int of milliseconds; a longer sleep is cut into pieces.
    wait = std::min(wait, std::chrono::milliseconds(24 * 3600 * 1000));
    pollfd descriptors[2];
    nfds_t count = 0;
    if (wake_fd >= 0) descriptors[count++] = {.fd = wake_fd, .events = POLLIN, .revents = 0};
    if (signals != nullptr) {
      descriptors[count++] = {
          .fd = SignalWaitAccess::ReadFd(*signals), .events = POLLIN, .revents = 0};
    }
    const int ready = ::poll(descriptors, count, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
      // Nothing sensible is left to wait on; a pause keeps a caller that loops from spinning.
      std::this_thread::sleep_for(std::min(wait, kStopLookInterval));
    }
    if (signals != nullptr && signals->Take()) {
      reason = WakeReason::kSignal;
      break;
    }
  }
  on_stop.reset();
  if (wake_fd >= 0) ::close(wake_fd);
  return reason;
}

}  // namespace tarnix::platform
