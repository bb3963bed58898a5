// What a registered device's owner does from the command line: link the device to the wallet,
// renew its tokens, and see what the configuration knows about the registration.
//
// Each operation loads the configuration itself, prints through the console it is given and runs
// on its caller's thread; none keeps state between calls.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "config/config.h"
#include "console/console.h"
#include "deviceapi/records.h"
#include "registration/registration.h"

namespace tarnix::account {

// Sends the device link request for `device_id` with the access token of a freshly loaded
// configuration. Errors: "failed to load config: %v", "device not registered - please run
// 'tarnix device register' first" (no access token; nothing is sent), and those of
// DeviceApiClient::LinkDevice, with the link token hidden wherever the service quoted it.
Result<deviceapi::DeviceLinkResponse> CallDeviceLinkEndpoint(const std::string& device_id,
                                                             const std::string& link_token,
                                                             console::Console& console);

// Links the device to the owner's wallet with a one-time token from the dashboard, stores the
// wallet address, renews the tokens with the node loop's login and prints the link's details.
// A device that is linked already is re-linked only when the owner answers "y" or "Y". Errors:
// "device not registered", "link token required", the link's own; a failed save of the wallet
// address or token renewal is a warning. The link token is never printed.
Status LinkDevice(const std::string& link_token, console::Console& console,
                  const registration::NodeLoop& node_loop);

// Renews the access token with the node loop's login, which saves it. Errors: "device not
// registered. Use 'tarnix device register' first" (nothing is sent), "failed to refresh token:
// %v".
Status RefreshDevice(console::Console& console, const registration::NodeLoop& node_loop);

// The registration status report: device, user, node, tunnel, heartbeat, the referral summary
// for a user with a wallet, and the commands worth knowing. Changes nothing. Only loading the
// configuration fails the report for people; a summary that cannot be fetched is a warning line.
// With `json`, standard output gets only one JSON object with the same facts (StatusReportJson)
// and notes such as the environment line go to standard error; a summary that cannot be fetched
// is printed in the object and then also fails the command ("could not fetch referral stats:
// %v"), so that a program sees an incomplete report by the exit status.
Status CheckDeviceStatus(console::Console& console, bool json);

// The report's facts as one JSON object, sections in the order of the report: "device",
// "user", "node", "tunnel", "heartbeat", and "referral" when the user has a wallet (the summary
// as referral::ReferralSummaryJson gives it, or {"error": <text>} when it could not be fetched).
// Each other section starts with whether the thing is there ("registered", "created",
// "configured") and holds the values the report shows, left out where the report leaves out
// their line; the access token is masked as in the report.
json::OrderedJson StatusReportJson(const config::Config& config,
                                   const std::optional<Result<deviceapi::ReferralStats>>& summary);

// The user counts as registered with a profile that has a wallet address.
bool UserRegistered(const config::Config& config);

}  // namespace tarnix::account
