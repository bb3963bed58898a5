// Linking the device to the owner's wallet, and renewing its tokens.
#include <fmt/format.h>

#include "account/account.h"
#include "common/strings.h"
#include "config/settings.h"
#include "deviceapi/client.h"
#include "platform/host_name.h"

namespace tarnix::account {
namespace {

using console::Color;

std::string DevicesPage() { return config::AddressOf(config::Address::kDashboard) + "/devices"; }

// The first word of an answer: "y es" reads as "y".
std::string FirstWord(std::string_view answer) {
  // Trimming first keeps leading spaces from making the answer empty; when the trimmed answer has
  // no space, find_first_of returns npos and substr keeps the whole string.
  answer = Trim(answer);
  return std::string(answer.substr(0, answer.find_first_of(kAsciiSpace)));
}

// Whether the owner wants to link a device that is linked already; only "y" or "Y" goes on.
bool ConfirmRelink(const std::string& wallet, console::Console& console) {
  console.Line(Color::kYellow, "⚠️  Device is already linked to wallet: {}", wallet);
  console.Write("   This will re-link the device and update the link timestamp.\n");
  const std::string answer = FirstWord(console.Ask("   Continue? (y/N): "));
  // Only a first word of exactly "y" or "Y" confirms, so an empty answer cancels by default, and
  // so does "yes", since its first word is "yes" rather than "y".
  if (answer != "y" && answer != "Y") {
    console.Line(Color::kBlue, "Link operation cancelled");
    return false;
  }
  console.Write("\n");
  return true;
}

// Each field prefers the server's answer and falls back on the local config, or on the host name
// (or an empty string if that is unavailable) for the name; Linked At is left out entirely when
// the server gave none.
void PrintLinkDetails(const deviceapi::DeviceDetails& device, const config::Config& config,
                      console::Console& console) {
  const std::string rule = console::Rule(console::kReportRuleWidth) + "\n";
  console.Line(Color::kGreen, "\n✅ Device successfully linked to wallet!");
  console.Write("\n");
  console.Write(rule);
  console.Line(Color::kCyan, "📋 Link Details:");
  console.Write("   Device ID:      {}\n",
                device.device_id.empty() ? config.device_id : device.device_id);
  console.Write("   Device Name:    {}\n",
                device.name.empty() ? platform::HostName().value_or("") : device.name);
  console.Write("   Wallet Address: {}\n",
                device.wallet_address.empty() ? config.wallet_address : device.wallet_address);
  if (!device.linked_at.empty()) console.Write("   Linked At:      {}\n", device.linked_at);
  console.Write(rule);
  console.Write("\n");
  console.Line(Color::kBlue, "🎉 Your device is now linked to your web dashboard");
  console.Write("   View your linked devices at: {}\n", DevicesPage());
}

}  // namespace

// Loads the config itself rather than taking it from the caller, so it can also be called on its
// own; it needs a stored access token, while the device ID comes from the argument.
Result<deviceapi::DeviceLinkResponse> CallDeviceLinkEndpoint(const std::string& device_id,
                                                             const std::string& link_token,
                                                             console::Console& console) {
  auto config = config::LoadConfig(console);
  if (!config) return Wrap(config.error(), "failed to load config");
  if (config->access_token.empty()) {
    return Fail("device not registered - please run 'tarnix device register' first");
  }
  const deviceapi::DeviceApiClient client(config->GetDeviceApiUrl(console), config->access_token,
                                          device_id);
  // A refusal that quotes the link token comes back with the token hidden.
  return client.LinkDevice({.device_id = device_id, .token = link_token});
}

// The checks run in order: registered device, non-empty token, then the relink prompt, so the
// owner is asked nothing until both inputs are known to be present.
Status LinkDevice(const std::string& link_token, console::Console& console,
                  const registration::NodeLoop& node_loop) {
  auto config = config::LoadConfig(console);
  if (!config) return Wrap(config.error(), "failed to load config");

  if (config->device_id.empty()) {
    console.Line(Color::kRed, "❌ Device not registered");
    console.Write("   Please run 'tarnix device register' first\n");
    return Fail("device not registered");
  }
  if (link_token.empty()) {
    console.Line(Color::kRed, "❌ Link token is required");
    console.Write("   Please provide a token using --token flag\n");
    console.Write("   Generate a token from the web dashboard at: {}\n", DevicesPage());
    return Fail("link token required");
  }
  // Declining the relink returns success, so a cancelled link is not reported as an error; the
  // prompt only appears when a wallet is already stored.
  if (!config->wallet_address.empty() && !ConfirmRelink(config->wallet_address, console)) {
    return Ok();
  }

  console.Line(Color::kCyan, "🔗 Linking device to your wallet...");
  console.Write("   Device ID: {}\n\n", config->device_id);

  // The endpoint call loads the config again and fails if no access token is stored, even though
  // the device ID checked above is present.
  auto linked = CallDeviceLinkEndpoint(config->device_id, link_token, console);
  if (!linked) {
    console.Line(Color::kRed, "❌ Device linking failed");
    console.Write("   Error: {}\n", linked.error().message());
    console.Write("\n💡 Troubleshooting:\n");
    console.Write("   • Ensure the token is valid and not expired\n");
    console.Write("   • Generate a new token from the web dashboard\n");
    console.Write("   • Check that your device is properly registered\n");
    // The endpoint's error is passed up unchanged, after its message has already been printed
    // above.
    return std::unexpected(linked.error());
  }

  // The wallet from the server's response replaces whatever address was stored before.
  config->wallet_address = linked->device.wallet_address;
  // A failed save only warns: the link already exists on the server, so the function still goes on
  // to refresh tokens and report success.
  if (Status saved = config->Save(); !saved) {
    console.Line(Color::kYellow, "⚠️  Warning: Failed to save wallet address to config: {}",
                 saved.error().message());
    console.Write("   Device is linked, but you may need to link again after restart\n");
  }

  console.Line(Color::kCyan, "\n🔄 Refreshing device tokens...");
  // The refresh gets the in-memory config holding the new wallet, even if saving it failed; a
  // failed refresh is also only a warning, and the function still returns success.
  if (Status refreshed = registration::RefreshTokensAfterLinking(*config, node_loop); !refreshed) {
    console.Line(Color::kYellow, "⚠️  Warning: Failed to refresh tokens: {}",
                 refreshed.error().message());
    console.Write("   Device is linked, but tokens may not include wallet information\n");
    console.Write("   You can refresh manually with: tarnix device refresh\n");
  } else {
    console.Line(Color::kGreen, "✅ Device tokens updated with wallet information");
  }

  PrintLinkDetails(linked->device, *config, console);
  return Ok();
}

Status RefreshDevice(console::Console& console, const registration::NodeLoop& node_loop) {
  auto config = config::LoadConfig(console);
  if (!config) return Wrap(config.error(), "failed to load config");
  if (config->device_id.empty()) {
    return Fail("device not registered. Use 'tarnix device register' first");
  }

  console.Line(Color::kCyan, "Refreshing device authentication...");
  // refresh_access_token may be empty, so it is checked before being called; without a refresher
  // the command fails instead.
  if (!node_loop.refresh_access_token) return Fail("failed to refresh token: not available");
  // The fresh config is passed to the refresher with announcing turned on; nothing in this
  // function writes the config afterwards.
  auto tokens = node_loop.refresh_access_token(*config, /*announce=*/true);
  if (!tokens) return Wrap(tokens.error(), "failed to refresh token");

  console.Line(Color::kGreen, "✅ Device authentication refreshed successfully");
  console.Line(Color::kBlue, "New access token has been saved to config");
  return Ok();
}

}  // namespace tarnix::account
