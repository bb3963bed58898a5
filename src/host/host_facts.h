// Facts about this computer: its cleaned-up name, location, primary interface and public address.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "platform/network_interfaces.h"

namespace tarnix::json {
class Reader;
}  // namespace tarnix::json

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
// ("Somewhere on Planet Earth", "XX"). Never fails; the services' addresses are settings. A stop
// requested on `stop` cancels the lookup in progress and gives the fallback at once.
LocationInfo GetDeviceLocation(std::stop_token stop = {});

// The first interface that is up, not loopback and has an IPv4 address, with the external
// address filled in; "no suitable network interface found" when there is none. A stop leaves the
// external address empty.
Result<NetworkInterfaceInfo> GetNetworkInterfaceInfo(std::stop_token stop = {});

// The public address from the IP echo service exactly as received; "" on any failure or a stop.
std::string GetExternalIP(std::stop_token stop = {});

// Identifiers sent at registration. None is random: each is a function of the device name, the
// clock and the caller's text, so two calls in the same clock tick on one host agree. The forms
// without a name or time read GetDeviceName() and the system clock. None can fail.
using Clock = std::chrono::system_clock;

// "device-<name>-<Unix seconds>".
std::string GenerateDeviceID();
std::string GenerateDeviceID(std::string_view device_name, Clock::time_point now);

// "node-<name>-<Unix seconds>".
std::string GenerateNodeID();
std::string GenerateNodeID(std::string_view device_name, Clock::time_point now);

// "0x" and the first 20 bytes of SHA-256("wallet-<Unix nanoseconds>-<name>") in lower-case hex.
// Shaped like an account address, but no key stands behind it.
std::string GenerateWalletAddress();
std::string GenerateWalletAddress(std::string_view device_name, Clock::time_point now);

// SHA-256 of the text's bytes, 64 lower-case hex digits.
std::string GenerateProfileHash(std::string_view profile);

// SHA-256 of "<node id>|<tier>|<provider type>|<Unix seconds>", 64 lower-case hex digits.
std::string GenerateNodeMetadataHash(std::string_view node_id, std::string_view tier,
                                     std::string_view provider_type);
std::string GenerateNodeMetadataHash(std::string_view node_id, std::string_view tier,
                                     std::string_view provider_type, Clock::time_point now);

// JSON forms for the heartbeat payload and stored records: every member always present, in
// declaration order with OrderedJson. Decoding follows json::Reader's rules (every member a
// string; missing, null and unknown members tolerated; a null value is the empty record), and
// from_json throws nlohmann's type_error for a member of another type or a value that is neither
// an object nor null. ReadMembers lets a record that holds one be read with json::Reader.
void ReadMembers(json::Reader& reader, LocationInfo& location);
void ReadMembers(json::Reader& reader, NetworkInterfaceInfo& interface);
void to_json(json::Json& value, const LocationInfo& location);
void to_json(json::OrderedJson& value, const LocationInfo& location);
void from_json(const json::Json& value, LocationInfo& location);
void from_json(const json::OrderedJson& value, LocationInfo& location);
void to_json(json::Json& value, const NetworkInterfaceInfo& interface);
void to_json(json::OrderedJson& value, const NetworkInterfaceInfo& interface);
void from_json(const json::Json& value, NetworkInterfaceInfo& interface);
void from_json(const json::OrderedJson& value, NetworkInterfaceInfo& interface);

// The building blocks of the operations above, for tests and for callers with inputs of their
// own. All are pure.

inline constexpr std::string_view kFallbackDeviceName = "tarnix-device";
// Each geolocation request may take this long in all before the next source is tried.
inline constexpr std::chrono::seconds kLocationTimeout{10};
inline constexpr std::chrono::seconds kExternalIpTimeout{5};

// The device name for a host name as GetDeviceName builds it; "" gives the fallback name.
std::string DeviceNameFrom(std::string_view host_name);

// "Somewhere on Planet Earth", "XX", the rest empty.
LocationInfo FallbackLocation();

// The first geolocation service's body: a JSON object whose "status" is "success", its string
// members taken and any other member left empty. nullopt for any other body.
std::optional<LocationInfo> LocationFromPrimaryAnswer(std::string_view body);

// The second service's body decoded as LocationInfo; nullopt when it does not decode or names no
// country.
std::optional<LocationInfo> LocationFromSecondaryAnswer(std::string_view body);

// `base` (an absolute URL, with or without a path of its own) with `path` appended to its path
// and the parameters added to its query, encoded where needed. Fails when `base` is not an
// absolute URL.
using QueryParameters = std::vector<std::pair<std::string_view, std::string_view>>;
Result<std::string> ServiceUrl(std::string_view base, std::string_view path,
                               const QueryParameters& query);

// "aa:bb:cc:dd:ee:ff" in lower case; "" for no bytes.
std::string FormatHardwareAddress(std::span<const uint8_t> bytes);

// The choice GetNetworkInterfaceInfo makes among `interfaces` (in the given order), without the
// external address.
Result<NetworkInterfaceInfo> ChoosePrimaryInterface(
    const std::vector<platform::NetworkInterface>& interfaces);

}  // namespace tarnix::host
