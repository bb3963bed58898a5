// The network interfaces on Windows, from GetAdaptersAddresses.
#include "platform/windows_shared.h"
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>

#include "platform/network_interfaces.h"

namespace tarnix::platform {

Result<std::vector<NetworkInterface>> ListNetworkInterfaces() {
  // Anycast, multicast and DNS server lists are skipped; only unicast addresses are read below.
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list may grow between the call that sizes it and the call that fills it.
  std::vector<char> buffer(16 * 1024);
  // Starting at ERROR_BUFFER_OVERFLOW makes the loop run at least once. Each overflow resizes the
  // buffer to the size the system reported. After four tries, a remaining overflow falls through
  // to the failure below.
  ULONG status = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    status = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (status == ERROR_BUFFER_OVERFLOW) buffer.resize(size);
  }
  // No adapters at all gives an empty list, not an error.
  if (status == ERROR_NO_DATA) return std::vector<NetworkInterface>{};
  if (status != ERROR_SUCCESS) return Fail("{}", windows::ErrorText(status));

  // Each entry is paired with its interface index so the list can be ordered after the walk.
  std::vector<std::pair<ULONG, NetworkInterface>> indexed;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    NetworkInterface entry;
    entry.name = windows::Narrow(adapter->FriendlyName);
    entry.up = adapter->OperStatus == IfOperStatusUp;
    entry.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    // Empty when the adapter reports a length of 0.
    entry.hardware_address.assign(adapter->PhysicalAddress,
                                  adapter->PhysicalAddress + adapter->PhysicalAddressLength);
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      // Families other than IPv4 and IPv6 are skipped. Address bytes are copied as stored, in
      // network order.
      if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&v4->sin_addr);
        entry.addresses.push_back({AddressFamily::kIPv4, {bytes, bytes + 4}});
      } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&v6->sin6_addr);
        entry.addresses.push_back({AddressFamily::kIPv6, {bytes, bytes + 16}});
      }
    }
    // An adapter without IPv4 has no IPv4 index; its IPv6 one orders it then.
    indexed.emplace_back(adapter->IfIndex != 0 ? adapter->IfIndex : adapter->Ipv6IfIndex,
                         std::move(entry));
  }
  // A stable sort keeps the system's order among adapters with equal keys, for example several
  // whose IPv4 and IPv6 indexes are both 0.
  std::stable_sort(indexed.begin(), indexed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<NetworkInterface> interfaces;
  interfaces.reserve(indexed.size());
  // Only the entries are kept; the indexes served just for ordering.
  for (auto& [index, entry] : indexed) interfaces.push_back(std::move(entry));
  return interfaces;
}

}  // namespace tarnix::platform
