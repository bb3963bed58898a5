// Facts about this computer: its cleaned-up name, location, primary interface and public address.
#pragma once

#include <string>

#include "common/error.h"

namespace tarnix::host {

// Where the computer appears to be, from a public geolocation service. Every member is always
// written to JSON.
struct LocationInfo {
  std::string country;       // "country"
  std::string country_code;  // "countryCode"
  std::string region;        // "region"
  std::string city;          // "city"
  std::string query;         // "query": the public address the service saw
  std::string isp;           // "isp"

  bool operator==(const LocationInfo&) const = default;
};

// The primary network interface. Every member is always written to JSON.
struct NetworkInterfaceInfo {
  std::string interface_name;  // "interfaceName"
  std::string mac;             // "mac": lower-case hex pairs joined by ":", empty when none
  std::string ip;              // "ip": the chosen IPv4 address, dotted
  std::string external_ip;     // "externalIp": from the IP echo service, empty when it gave none
  std::string gateway;         // "gateway": always empty
  std::string link_state;      // "linkState": "up" or "down"

  bool operator==(const NetworkInterfaceInfo&) const = default;
};

// The host name with every character other than an ASCII letter, digit or "-" replaced by "-";
// "tarnix-device" when the host name cannot be read. Never empty.
std::string GetDeviceName();

// The first geolocation service's answer, else the second's, else the fallback record
// ("Somewhere on Planet Earth", "XX"). Never fails; the services' addresses are settings.
LocationInfo GetDeviceLocation();

// The first interface that is up, not loopback and has an IPv4 address, with the external
// address filled in; "no suitable network interface found" when there is none.
Result<NetworkInterfaceInfo> GetNetworkInterfaceInfo();

// The public address from the IP echo service exactly as received; "" on any failure.
std::string GetExternalIP();

}  // namespace tarnix::host
