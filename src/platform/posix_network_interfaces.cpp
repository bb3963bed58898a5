// Network interface listing on POSIX systems through getifaddrs.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/if_packet.h>
#endif

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "platform/files.h"
#include "platform/network_interfaces.h"

namespace tarnix::platform {
namespace {

using InterfaceList = std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)>;

// Linux reports an IPv4 address with a label such as "eth0:1" under that label; the address
// belongs to the link "eth0".
std::string_view LinkName(std::string_view name) { return name.substr(0, name.find(':')); }

std::vector<uint8_t> Bytes(const void* data, size_t size) {
  const auto* begin = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(begin, begin + size);
}

NetworkInterface& Find(std::vector<NetworkInterface>& interfaces, std::string_view name,
                       unsigned flags) {
  auto it = std::find_if(interfaces.begin(), interfaces.end(),
                         [&](const NetworkInterface& interface) { return interface.name == name; });
  if (it != interfaces.end()) return *it;
  NetworkInterface& added = interfaces.emplace_back();
  added.name = std::string(name);
  added.up = (flags & IFF_UP) != 0;
  added.loopback = (flags & IFF_LOOPBACK) != 0;
  return added;
}

}  // namespace

Result<std::vector<NetworkInterface>> ListNetworkInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return Fail("getifaddrs: {}", ErrnoText(errno));
  InterfaceList list(head, &::freeifaddrs);

  std::vector<NetworkInterface> interfaces;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    NetworkInterface& interface = Find(interfaces, LinkName(entry->ifa_name), entry->ifa_flags);
    const sockaddr* address = entry->ifa_addr;
    if (address == nullptr) continue;
    switch (address->sa_family) {
      case AF_INET: {
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
        interface.addresses.push_back(
            {AddressFamily::kIPv4, Bytes(&ipv4->sin_addr, sizeof ipv4->sin_addr)});
        break;
      }
      case AF_INET6: {
        const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address);
        interface.addresses.push_back(
            {AddressFamily::kIPv6, Bytes(&ipv6->sin6_addr, sizeof ipv6->sin6_addr)});
        break;
      }
#if defined(__linux__)
      case AF_PACKET: {
        const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
        size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
        interface.hardware_address = Bytes(link->sll_addr, length);
        // The link entry carries the link's own flags; a labelled address entry may come first.
        interface.up = (entry->ifa_flags & IFF_UP) != 0;
        interface.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        break;
      }
#endif
      default:
        break;
    }
  }

  // getifaddrs groups entries by kind, not by link; the index gives the system's own order.
  // Names without an index (none known) go last, in the order they were seen.
  auto index_of = [](const NetworkInterface& interface) {
    unsigned index = ::if_nametoindex(interface.name.c_str());
    return index == 0 ? ~0u : index;
  };
  std::vector<std::pair<unsigned, size_t>> order;
  for (size_t i = 0; i < interfaces.size(); ++i) order.emplace_back(index_of(interfaces[i]), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<NetworkInterface> sorted;
  sorted.reserve(interfaces.size());
  for (const auto& [index, position] : order) sorted.push_back(std::move(interfaces[position]));
  return sorted;
}

}  // namespace tarnix::platform
