// Device name, record encodings, and the pure steps behind the host-fact queries.
#include "host/host_facts.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <type_traits>

#include "common/json_reader.h"
#include "common/utf8.h"
#include "platform/host_name.h"

namespace tarnix::host {
namespace {

using json::Json;
using json::OrderedJson;

constexpr std::string_view kFallbackCountry = "Somewhere on Planet Earth";
constexpr std::string_view kFallbackCountryCode = "XX";

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

template <typename BasicJson>
void EncodeLocation(BasicJson& value, const LocationInfo& location) {
  value = BasicJson::object();
  value["country"] = location.country;
  value["countryCode"] = location.country_code;
  value["region"] = location.region;
  value["city"] = location.city;
  value["query"] = location.query;
  value["isp"] = location.isp;
}

template <typename BasicJson>
void EncodeInterface(BasicJson& value, const NetworkInterfaceInfo& interface) {
  value = BasicJson::object();
  value["interfaceName"] = interface.interface_name;
  value["mac"] = interface.mac;
  value["ip"] = interface.ip;
  value["externalIp"] = interface.external_ip;
  value["gateway"] = interface.gateway;
  value["linkState"] = interface.link_state;
}

// from_json reports a fault the only way nlohmann's get<T>() lets it: by throwing. The reader's
// fault ("\"ip\": expected a string, got number") becomes the text of the library's type_error.
template <typename BasicJson, typename Record>
void DecodeOrThrow(const BasicJson& value, Record& record) {
  Status status;
  if constexpr (std::is_same_v<BasicJson, Json>) {
    status = json::ReadInto(value, record);
  } else {
    status = json::ReadInto(Json(value), record);
  }
  if (!status) throw Json::type_error::create(302, status.error().message(), &value);
}

// The first geolocation service's answer: its "status" and the location, member by member, each
// taken only when it is a string.
struct PrimaryAnswer {
  std::string status;
  LocationInfo location;
};

void ReadMembers(json::Reader& r, PrimaryAnswer& out) {
  r.LenientString("status", out.status);
  r.LenientString("country", out.location.country);
  r.LenientString("countryCode", out.location.country_code);
  r.LenientString("region", out.location.region);
  r.LenientString("city", out.location.city);
  r.LenientString("query", out.location.query);
  r.LenientString("isp", out.location.isp);
}

// The IPv4 address an interface address stands for: an IPv4 address itself, or the IPv4 address
// inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
std::optional<std::span<const uint8_t, 4>> AsIPv4(const platform::IpAddress& address) {
  const std::vector<uint8_t>& bytes = address.bytes;
  if (address.family == platform::AddressFamily::kIPv4) {
    if (bytes.size() != 4) return std::nullopt;
    return std::span<const uint8_t, 4>(bytes.data(), 4);
  }
  if (bytes.size() != 16) return std::nullopt;
  for (size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  if (bytes[10] != 0xff || bytes[11] != 0xff) return std::nullopt;
  return std::span<const uint8_t, 4>(bytes.data() + 12, 4);
}

}  // namespace

std::string DeviceNameFrom(std::string_view host_name) {
  if (host_name.empty()) return std::string(kFallbackDeviceName);
  std::string name;
  name.reserve(host_name.size());
  size_t position = 0;
  while (position < host_name.size()) {
    // A character of several bytes becomes a single "-", so the name keeps one place per
    // character; a byte that starts no valid sequence counts as a character of its own.
    size_t length = Utf8SequenceLength(host_name, position);
    char c = host_name[position];
    name += (length == 1 && IsNameCharacter(c)) ? c : '-';
    position += length;
  }
  return name;
}

std::string GetDeviceName() {
  auto host_name = platform::HostName();
  return DeviceNameFrom(host_name ? std::string_view(*host_name) : std::string_view());
}

LocationInfo FallbackLocation() {
  return {.country = std::string(kFallbackCountry),
          .country_code = std::string(kFallbackCountryCode)};
}

std::optional<LocationInfo> LocationFromPrimaryAnswer(std::string_view body) {
  // A member of another type only leaves its field empty; a body that is not an object, or whose
  // status is not "success", is no answer.
  auto answer = json::Decode<PrimaryAnswer>(body);
  if (!answer || answer->status != "success") return std::nullopt;
  return std::move(answer->location);
}

std::optional<LocationInfo> LocationFromSecondaryAnswer(std::string_view body) {
  auto location = json::Decode<LocationInfo>(body);
  if (!location || location->country.empty()) return std::nullopt;
  return std::move(*location);
}

Result<std::string> ServiceUrl(std::string_view base, std::string_view path,
                               const QueryParameters& query) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return Fail("invalid service address \"{}\": {}", base, parsed.error().message());
  boost::urls::url url(*parsed);
  url.remove_fragment();
  std::string joined(url.encoded_path());
  // The base may or may not end in "/"; the path to add starts with one.
  while (joined.ends_with('/')) joined.pop_back();
  joined += path;
  if (joined == "/") {
    // Boost.URL 1.81 writes a lone "/" as "/./"; an empty absolute path is the same "/".
    url.set_encoded_path("");
    url.set_path_absolute(true);
  } else {
    url.set_encoded_path(joined);
  }
  for (const auto& [name, value] : query) url.params().append({name, value});
  return std::string(url.buffer());
}

std::string FormatHardwareAddress(std::span<const uint8_t> bytes) {
  std::string text;
  for (uint8_t byte : bytes) {
    if (!text.empty()) text += ':';
    text += fmt::format("{:02x}", byte);
  }
  return text;
}

Result<NetworkInterfaceInfo> ChoosePrimaryInterface(
    const std::vector<platform::NetworkInterface>& interfaces) {
  for (const platform::NetworkInterface& interface : interfaces) {
    if (interface.loopback || !interface.up) continue;
    for (const platform::IpAddress& address : interface.addresses) {
      auto ipv4 = AsIPv4(address);
      if (!ipv4 || (*ipv4)[0] == 127) continue;  // 127.0.0.0/8 is loopback
      return NetworkInterfaceInfo{
          .interface_name = interface.name,
          .mac = FormatHardwareAddress(interface.hardware_address),
          .ip = fmt::format("{}.{}.{}.{}", (*ipv4)[0], (*ipv4)[1], (*ipv4)[2], (*ipv4)[3]),
          .link_state = "up"};
    }
  }
  return Fail("no suitable network interface found");
}

void ReadMembers(json::Reader& r, LocationInfo& out) {
  r.String("country", out.country);
  r.String("countryCode", out.country_code);
  r.String("region", out.region);
  r.String("city", out.city);
  r.String("query", out.query);
  r.String("isp", out.isp);
}

void ReadMembers(json::Reader& r, NetworkInterfaceInfo& out) {
  r.String("interfaceName", out.interface_name);
  r.String("mac", out.mac);
  r.String("ip", out.ip);
  r.String("externalIp", out.external_ip);
  r.String("gateway", out.gateway);
  r.String("linkState", out.link_state);
}

void to_json(Json& value, const LocationInfo& location) { EncodeLocation(value, location); }
void to_json(OrderedJson& value, const LocationInfo& location) { EncodeLocation(value, location); }
void from_json(const Json& value, LocationInfo& location) { DecodeOrThrow(value, location); }
void from_json(const OrderedJson& value, LocationInfo& location) { DecodeOrThrow(value, location); }
void to_json(Json& value, const NetworkInterfaceInfo& interface) {
  EncodeInterface(value, interface);
}
void to_json(OrderedJson& value, const NetworkInterfaceInfo& interface) {
  EncodeInterface(value, interface);
}
void from_json(const Json& value, NetworkInterfaceInfo& interface) {
  DecodeOrThrow(value, interface);
}
void from_json(const OrderedJson& value, NetworkInterfaceInfo& interface) {
  DecodeOrThrow(value, interface);
}

}  // namespace tarnix::host
