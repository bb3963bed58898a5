// The referral program: the commands that generate, show and apply referral codes, and the
// silent operations and summary that the registration wizard and the status report embed.
//
// Every operation runs on its caller's thread and shares nothing with another call; each takes
// the Device API address from the configuration when it sends (which may print the environment
// line). Failures are returned, never printed, except where an operation says it prints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "config/config.h"
#include "console/console.h"
#include "deviceapi/records.h"

namespace tarnix::referral {

// A referral code is exactly this many bytes once trimmed and in upper case.
inline constexpr size_t kReferralCodeLength = 8;

// The code as it is sent: surrounding white space removed (any Unicode white space, the no-break
// space included), ASCII letters in upper case. Other letters are left as typed: codes are ASCII,
// and the service refuses anything else.
std::string NormalizeReferralCode(std::string_view code);

// The user's wallet address, or "" when there is no user profile or it has no wallet: either way
// the user is not registered.
std::string WalletAddressOf(const config::Config& config);

// ---------------------------------------------------------------------------------------------
// Silent operations: they print nothing of their own and never register the wallet.

// Asks the Device API for the user's referral code, stores it in the record and saves it
// (Config::SaveConfig). Errors: "user not registered", the transport or decoding error
// unchanged, the service's "message" for a refusal, "failed to generate code", the save's.
Status GenerateReferralCodeSilent(config::Config& config, console::Console& console);

// Applies somebody's code to the user's wallet; the record is not changed. Errors: "user not
// registered", "invalid code format" (not 8 bytes once normalised; nothing is sent), the
// transport or decoding error unchanged, the service's "message" for a refusal or a failure.
Status ApplyReferralCodeSilent(std::string_view code, const config::Config& config,
                               console::Console& console);

// The statistics behind the summary (10 s limit). The caller makes sure the user has a wallet.
// Errors: the transport or decoding error unchanged, "API error" for any status but 200,
// "failed to fetch stats".
Result<deviceapi::ReferralStats> FetchReferralSummary(const config::Config& config,
                                                      console::Console& console);

// The summary's lines: the code when there is one, the counts, the total reward.
void PrintReferralSummary(const deviceapi::ReferralStats& stats, console::Console& console);

// The same facts as one JSON object: "referralCode" (null when there is none), "totalReferrals",
// "pendingReferrals", "verifiedReferrals", "totalRewards" (the shown amount, "2.50") and
// "totalRewardsWei" (the exact amount in units of 10^-18, a decimal integer as text).
// `referral status --json` carries these members under the same names, so a fact has one name
// in every JSON form.
json::OrderedJson ReferralSummaryJson(const deviceapi::ReferralStats& stats);

// Fetches and prints the summary; prints nothing when the fetch fails.
Status DisplayReferralStatsSummary(const config::Config& config, console::Console& console);

// ---------------------------------------------------------------------------------------------
// The commands. Each loads the configuration itself; a user without a wallet gets a notice and
// no error. When the Device API does not know the wallet yet, the wallet is registered on the
// spot and the command ends with "wallet registered successfully - please retry your command".

// Generates the user's code, stores it (a failed save is a warning) and shows how to share it.
Status RunGenerate(console::Console& console);

// Shows the statistics and the table of referred wallets. With `json`, standard output gets only
// one JSON object with the same facts (ReferralStatisticsJson; progress lines and warnings go to
// standard error), or {"userRegistered": false} for a user without a wallet.
Status RunStatus(console::Console& console, bool json);

// The statistics as `referral status --json` prints them: "userRegistered" (true), the members of
// ReferralSummaryJson with "rewardedReferrals" after the other counts, and "referrals", one
// object per referred wallet: "refereeAddress", "status", "reward" and "rewardWei" (the shown and
// the exact amount, both null when nothing was paid), "date" ("2025-03-07", null when the service
// sent no readable time).
json::OrderedJson ReferralStatisticsJson(const deviceapi::ReferralStats& stats);

// Applies somebody's code and shows whether the reward was paid on chain.
Status RunApply(std::string_view code, console::Console& console);

}  // namespace tarnix::referral
