// Timing a TCP connection on Windows: getaddrinfo on a helper thread, a non-blocking connect whose
// completion an event reports, and a second event that a stop callback sets to end the wait.
#include "platform/windows_shared.h"
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "platform/detached_lookup.h"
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

// What one resolver call gave.
struct Answer {
  AddressList addresses;
  int status = 0;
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
  if (literal != WSAHOST_NOT_FOUND && literal != EAI_NONAME)
    return Fail("resolve {}: {}", host, ErrorText(static_cast<DWORD>(literal)));

  auto resolved = RunDetachedLookup<Answer>(
      host + ":" + port, host,
      [host, port](Answer& answer) {
        const addrinfo hints = Hints(0);
        answer.status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &answer.addresses.head);
      },
      deadline, std::move(stop));
  if (!resolved) return std::unexpected(resolved.error());
  const Answer& answer = (*resolved)->answer;
  if (answer.status != 0) {
    return Fail("resolve {}: {}", host, ErrorText(static_cast<DWORD>(answer.status)));
  }
  return *resolved;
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
  for (const addrinfo* address = (*lookup)->answer.addresses.head; address != nullptr;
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
