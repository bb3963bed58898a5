// Timing a TCP connection on POSIX: getaddrinfo on a helper thread, non-blocking connect and poll,
// with an eventfd that a stop callback writes to end the poll.
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>

#include "common/strings.h"
#include "platform/detached_lookup.h"
#include "platform/files.h"
#include "platform/tcp_connect.h"

namespace tarnix::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string ResolverText(int status, int error_number) {
  if (status == EAI_SYSTEM) return ErrnoText(error_number);
  return LowerFirst(::gai_strerror(status));
}

std::string Endpoint(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// An address list from getaddrinfo, freed with the owner.
struct AddressList {
  addrinfo* head = nullptr;
  AddressList() = default;
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  ~AddressList() {
    if (head != nullptr) ::freeaddrinfo(head);
  }
};

// What one resolver call gave.
struct Answer {
  AddressList addresses;
  int status = 0;
  int error_number = 0;
};

using Lookup = DetachedLookup<Answer>;

addrinfo Hints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  return hints;
}

// getaddrinfo has no time-out of its own, cannot be interrupted, and a slow resolver can hold it
// for far longer than the caller's budget, so names are looked up on a detached thread
// (RunDetachedLookup) and waited for until `deadline` or a stop. Address literals need no
// resolver and are converted directly.
Result<std::shared_ptr<Lookup>> Resolve(const std::string& host, const std::string& port,
                                        Clock::time_point deadline, std::stop_token stop) {
  // getaddrinfo keeps only the low 16 bits of a numeric port, so 99999 would quietly become 34463.
  if (!port.empty() && std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c); })) {
    if (port.size() > 5 || std::stoul(port) > 65535) {
      return Fail("resolve {}: invalid port \"{}\"", host, port);
    }
  }
  auto lookup = std::make_shared<Lookup>();
  const addrinfo literal_hints = Hints(AI_NUMERICHOST);
  const int literal =
      ::getaddrinfo(host.c_str(), port.c_str(), &literal_hints, &lookup->answer.addresses.head);
  if (literal == 0) return lookup;
  if (literal != EAI_NONAME) return Fail("resolve {}: {}", host, ResolverText(literal, errno));

  auto resolved = RunDetachedLookup<Answer>(
      host + ":" + port, host,
      [host, port](Answer& answer) {
        const addrinfo hints = Hints(0);
        answer.status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &answer.addresses.head);
        answer.error_number = errno;
      },
      deadline, std::move(stop));
  if (!resolved) return std::unexpected(resolved.error());
  const Answer& answer = (*resolved)->answer;
  if (answer.status != 0) {
    return Fail("resolve {}: {}", host, ResolverText(answer.status, answer.error_number));
  }
  return *resolved;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class Outcome { kConnected, kFailed, kTimedOut, kStopped };

// Connects one socket to one address before the deadline or a stop, which writes to `wake_fd`
// (-1 when there is none); `error_number` tells why it failed.
Outcome ConnectOne(const addrinfo& address, Clock::time_point deadline, int wake_fd,
                   const std::stop_token& stop, int& error_number) {
  Socket socket(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         address.ai_protocol));
  if (socket.get() < 0) {
    error_number = errno;
    return Outcome::kFailed;
  }
  if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) == 0) {
    return Outcome::kConnected;
  }
  if (errno != EINPROGRESS && errno != EINTR) {
    error_number = errno;
    return Outcome::kFailed;
  }
  for (;;) {
    if (stop.stop_requested()) return Outcome::kStopped;
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) return Outcome::kTimedOut;
    pollfd descriptors[2] = {{.fd = socket.get(), .events = POLLOUT, .revents = 0},
                             {.fd = wake_fd, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(descriptors, wake_fd >= 0 ? 2 : 1, static_cast<int>(remaining));
    if (ready < 0) {
      if (errno == EINTR) continue;
      error_number = errno;
      return Outcome::kFailed;
    }
    // The loop head decides whether time is really up or a stop woke the poll.
    if (descriptors[0].revents == 0) continue;
    int socket_error = 0;
    socklen_t length = sizeof socket_error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &socket_error, &length) != 0) {
      error_number = errno;
      return Outcome::kFailed;
    }
    if (socket_error != 0) {
      error_number = socket_error;
      return Outcome::kFailed;
    }
    return Outcome::kConnected;
  }
}

}  // namespace

Result<std::chrono::nanoseconds> TimeTcpConnect(const std::string& host, const std::string& port,
                                                std::chrono::milliseconds timeout,
                                                std::stop_token stop) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + timeout;
  auto lookup = Resolve(host, port, deadline, stop);
  if (!lookup) return std::unexpected(lookup.error());

  // Written by the stop callback, which may still run on another thread until it is unregistered;
  // the descriptor outlives it. Without one (no descriptors left) a stop is seen when the connect
  // ends.
  Socket wake(stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (wake.get() >= 0) {
    on_stop.emplace(stop, std::function<void()>([fd = wake.get()] {
                      const uint64_t one = 1;
                      (void)!::write(fd, &one, sizeof one);
                    }));
  }
  int error_number = EHOSTUNREACH;
  for (const addrinfo* address = (*lookup)->answer.addresses.head; address != nullptr;
       address = address->ai_next) {
    switch (ConnectOne(*address, deadline, wake.get(), stop, error_number)) {
      case Outcome::kConnected:
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
      case Outcome::kTimedOut:
        return Fail("connect {}: timed out after {}ms", Endpoint(host, port), timeout.count());
      case Outcome::kStopped:
        return Fail(ErrorKind::kCancelled, "connect {}: cancelled", Endpoint(host, port));
      case Outcome::kFailed:
        break;  // the next address may answer
    }
  }
  return Fail("connect {}: {}", Endpoint(host, port), ErrnoText(error_number));
}

}  // namespace tarnix::platform
