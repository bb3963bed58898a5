// Host facts that ask outside services: geolocation, the public address, the primary interface.
#include "config/settings.h"
#include "host/host_facts.h"
#include "http/client.h"

namespace tarnix::host {
namespace {

// The body of a GET, or nullopt when the request or the read failed. The status is not looked
// at: both geolocation services and the echo service are judged by their body alone.
std::optional<std::string> FetchBody(const Result<std::string>& url,
                                     std::chrono::milliseconds timeout) {
  if (!url) return std::nullopt;
  http::Request request{.method = "GET", .url = *url, .timeout = timeout};
  auto response = http::Send(request);
  if (!response) return std::nullopt;
  return std::move(response->body);
}

}  // namespace

LocationInfo GetDeviceLocation() {
  auto primary = FetchBody(
      ServiceUrl(config::AddressOf(config::Address::kGeolocationPrimary), "/json/",
                 {{"fields", "status,message,country,countryCode,region,city,query,isp"}}),
      kLocationTimeout);
  if (primary) {
    if (auto location = LocationFromPrimaryAnswer(*primary)) return *location;
  }
  auto secondary =
      FetchBody(ServiceUrl(config::AddressOf(config::Address::kGeolocationSecondary), "/json/", {}),
                kLocationTimeout);
  if (secondary) {
    if (auto location = LocationFromSecondaryAnswer(*secondary)) return *location;
  }
  return FallbackLocation();
}

std::string GetExternalIP() {
  auto body =
      FetchBody(ServiceUrl(config::AddressOf(config::Address::kIpEcho), "/", {{"format", "text"}}),
                kExternalIpTimeout);
  return body.value_or("");
}

Result<NetworkInterfaceInfo> GetNetworkInterfaceInfo() {
  auto interfaces = platform::ListNetworkInterfaces();
  if (!interfaces) return std::unexpected(interfaces.error());
  auto chosen = ChoosePrimaryInterface(*interfaces);
  if (!chosen) return chosen;
  chosen->external_ip = GetExternalIP();
  return chosen;
}

}  // namespace tarnix::host
