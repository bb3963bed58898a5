// The network interfaces of this computer with their flags and addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarnix::platform {

enum class AddressFamily { kIPv4, kIPv6 };

struct IpAddress {
  AddressFamily family = AddressFamily::kIPv4;
  // Network byte order: 4 bytes for IPv4, 16 for IPv6.
  std::vector<uint8_t> bytes;

  bool operator==(const IpAddress&) const = default;
};

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // Empty when the interface has no link-layer address.
  std::vector<uint8_t> hardware_address;
  // In the order the system reports them.
  std::vector<IpAddress> addresses;

  bool operator==(const NetworkInterface&) const = default;
};

// Every interface in the system's order (by interface index where the system has one). Fails with
// the system's reason when the list cannot be read.
Result<std::vector<NetworkInterface>> ListNetworkInterfaces();

}  // namespace tarnix::platform
