// Timing a TCP connection on Windows: getaddrinfo on a helper thread, a non-blocking connect whose
// completion an event reports, and a second event that a stop callback sets to end the wait.
#include "platform/windows_shared.h"
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/tcp_connect.h"

namespace tarnix::platform {
namespace {

using windows::ErrorText;
using windows::Handle;

using Clock = std::chrono::steady_clock;

// Winsock is started once for the whole program and never stopped: a probe may run while the
// program ends.
std::optional<Error> StartWinsock() {
  static const int status = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (status != 0) return Error("winsock: " + ErrorText(static_cast<DWORD>(status)));
  return std::nullopt;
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

// One lookup shared between the caller and the resolver thread; the last of the two to let go
// frees it, so a caller that stopped waiting leaves nothing behind once the resolver returns.
struct Lookup {
  std::mutex mutex;
  std::condition_variable_any finished;
  bool done = false;  // guarded by mutex
  int status = 0;     // guarded by mutex
  AddressList addresses;
};

addrinfo Hints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  return hints;
}

// The lookups whose resolver thread has not returned yet, by "host:port". Never destroyed: a
// resolver thread may still finish while the program ends.
struct PendingLookups {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<Lookup>> by_name;  // guarded by mutex
};

PendingLookups& Pending() {
  static auto* pending = new PendingLookups;
  return *pending;
}

// getaddrinfo has no time-out of its own, cannot be interrupted, and a slow resolver can hold it
// for far longer than the caller's budget, so names are looked up on a thread of their own and
// waited for until `deadline` or a stop, after which the caller goes on without it. The thread
// cannot be joined in time nor cancelled, so it is detached, holding nothing but the lookup it
// shares with its callers; a later call for the same name while it still runs waits for that
// lookup instead of starting another, so a hanging resolver costs one thread per name, not one
// per probe. Address literals need no resolver and are converted directly.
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
      ::getaddrinfo(host.c_str(), port.c_str(), &literal_hints, &lookup->addresses.head);
  if (literal == 0) return lookup;
  if (literal != WSAHOST_NOT_FOUND && literal != EAI_NONAME)
    return Fail("resolve {}: {}", host, ErrorText(static_cast<DWORD>(literal)));

  const std::string name = host + ":" + port;
  bool start = true;
  {
    std::lock_guard pending_lock(Pending().mutex);
    auto& by_name = Pending().by_name;
    std::erase_if(by_name, [](const auto& entry) { return entry.second.expired(); });
    if (auto running = by_name[name].lock()) {
      std::lock_guard running_lock(running->mutex);
      if (!running->done) {
        lookup = running;
        start = false;
      }
    }
    if (start) by_name[name] = lookup;
  }
  if (start) try {
      std::thread([lookup, host, port] {
        const addrinfo hints = Hints(0);
        addrinfo* head = nullptr;
        const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &head);
        std::lock_guard lock(lookup->mutex);
        lookup->addresses.head = head;
        lookup->status = status;
        lookup->done = true;
        lookup->finished.notify_all();
      }).detach();
    } catch (const std::system_error& error) {
      return Fail("resolve {}: {}", host, error.what());
    }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->finished.wait_until(lock, stop, deadline, [&] { return lookup->done; })) {
    if (stop.stop_requested()) return Fail(ErrorKind::kCancelled, "resolve {}: cancelled", host);
    return Fail("resolve {}: timed out", host);
  }
  if (lookup->status != 0) {
    return Fail("resolve {}: {}", host, ErrorText(static_cast<DWORD>(lookup->status)));
  }
  return lookup;
}

class Socket {
 public:
  explicit Socket(SOCKET socket) : socket_(socket) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

enum class Outcome { kConnected, kFailed, kTimedOut, kStopped };

// Connects one socket to one address before the deadline or a stop, which sets `wake` (null when
// there is none); `error` tells why it failed.
Outcome ConnectOne(const addrinfo& address, Clock::time_point deadline, HANDLE wake,
                   const std::stop_token& stop, int& error) {
  Socket socket(::WSASocketW(address.ai_family, address.ai_socktype, address.ai_protocol, nullptr,
                             0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (socket.get() == INVALID_SOCKET) {
    error = ::WSAGetLastError();
    return Outcome::kFailed;
  }
  Handle connected(::WSACreateEvent());
  // Also makes the socket non-blocking.
  if (::WSAEventSelect(socket.get(), connected.get(), FD_CONNECT) != 0) {
    error = ::WSAGetLastError();
    return Outcome::kFailed;
  }
  if (::connect(socket.get(), address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) {
    return Outcome::kConnected;
  }
  if (::WSAGetLastError() != WSAEWOULDBLOCK) {
    error = ::WSAGetLastError();
    return Outcome::kFailed;
  }
  for (;;) {
    if (stop.stop_requested()) return Outcome::kStopped;
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) return Outcome::kTimedOut;
    HANDLE events[2] = {connected.get(), wake};
    const DWORD ready = ::WaitForMultipleObjects(wake != nullptr ? 2 : 1, events, FALSE,
                                                 static_cast<DWORD>(remaining));
    if (ready == WAIT_FAILED) {
      error = static_cast<int>(::GetLastError());
      return Outcome::kFailed;
    }
    // The loop head decides whether time is really up or a stop ended the wait.
    if (ready != WAIT_OBJECT_0) continue;
    WSANETWORKEVENTS happened{};
    if (::WSAEnumNetworkEvents(socket.get(), connected.get(), &happened) != 0) {
      error = ::WSAGetLastError();
      return Outcome::kFailed;
    }
    if ((happened.lNetworkEvents & FD_CONNECT) == 0) continue;
    if (happened.iErrorCode[FD_CONNECT_BIT] != 0) {
      error = happened.iErrorCode[FD_CONNECT_BIT];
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
  if (auto failed = StartWinsock()) return Fail("resolve {}: {}", host, failed->message());
  auto lookup = Resolve(host, port, deadline, stop);
  if (!lookup) return std::unexpected(lookup.error());
  // Set by the stop callback, which may still run on another thread until it is unregistered; the
  // event outlives it. Without one a stop is seen when the connect ends.
  Handle wake(stop.stop_possible() ? ::CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr);
  struct SetIt {
    HANDLE event;
    void operator()() const noexcept { ::SetEvent(event); }
  };
  std::optional<std::stop_callback<SetIt>> on_stop;
  if (wake.valid()) on_stop.emplace(stop, SetIt{wake.get()});
  int error = WSAEHOSTUNREACH;
  for (const addrinfo* address = (*lookup)->addresses.head; address != nullptr;
       address = address->ai_next) {
    switch (ConnectOne(*address, deadline, wake.valid() ? wake.get() : nullptr, stop, error)) {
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
  return Fail("connect {}: {}", Endpoint(host, port), ErrorText(static_cast<DWORD>(error)));
}

}  // namespace tarnix::platform
