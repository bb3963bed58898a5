// Host facts that ask outside services: geolocation, the public address, the primary interface.
#include "config/settings.h"
#include "host/host_facts.h"
#include "http/client.h"

namespace tarnix::host {
namespace {

// The body of a GET, or nullopt when the request or the read failed. The status is not looked
// at: both geolocation services and the echo service are judged by their body alone.
std::optional<std::string> FetchBody(const Result<std::string>& url,
                                     std::chrono::milliseconds timeout, std::stop_token stop) {
  if (!url || stop.stop_requested()) return std::nullopt;
  http::Request request{.method = "GET", .url = *url, .timeout = timeout, .stop = std::move(stop)};
  auto response = http::Send(request);
  if (!response) return std::nullopt;
  return std::move(response->body);
}

}  // namespace

LocationInfo GetDeviceLocation(std::stop_token stop) {
  auto primary = FetchBody(
      ServiceUrl(config::AddressOf(config::Address::kGeolocationPrimary), "/json/",
                 {{"fields", "status,message,country,countryCode,region,city,query,isp"}}),
      kLocationTimeout, stop);
  if (primary) {
    if (auto location = LocationFromPrimaryAnswer(*primary)) return *location;
  }
  auto secondary =
      FetchBody(ServiceUrl(config::AddressOf(config::Address::kGeolocationSecondary), "/json/", {}),
                kLocationTimeout, stop);
  if (secondary) {
    if (auto location = LocationFromSecondaryAnswer(*secondary)) return *location;
  }
  return FallbackLocation();
}

std::string GetExternalIP(std::stop_token stop) {
  auto body =
      FetchBody(ServiceUrl(config::AddressOf(config::Address::kIpEcho), "/", {{"format", "text"}}),
                kExternalIpTimeout, std::move(stop));
  return body.value_or("");
}

Result<NetworkInterfaceInfo> GetNetworkInterfaceInfo(std::stop_token stop) {
  auto interfaces = platform::ListNetworkInterfaces();
  if (!interfaces) return std::unexpected(interfaces.error());
  auto chosen = ChoosePrimaryInterface(*interfaces);
  if (!chosen) return chosen;
  chosen->external_ip = GetExternalIP(std::move(stop));
  return chosen;
}

}  // namespace tarnix::host
