// The silent referral operations and the summary the status report shows.
#include "referral/referral.h"

#include "common/utf8.h"
#include "deviceapi/client.h"
#include "referral/format.h"

namespace tarnix::referral {

using console::Color;

std::string NormalizeReferralCode(std::string_view code) {
  // A code copied from a web page or a chat often brings a no-break space along.
  std::string normalized(TrimWhiteSpace(code));
  // Only ASCII a to z are changed. No byte of a multi-byte UTF-8 character falls in that range, so
  // those bytes pass through unchanged.
  for (char& c : normalized) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return normalized;
}

std::string WalletAddressOf(const config::Config& config) {
  // A missing profile and a profile with an empty wallet both give "", which the silent operations
  // treat as not registered.
  return config.user ? config.user->wallet_address : "";
}

Status GenerateReferralCodeSilent(config::Config& config, console::Console& console) {
  const std::string wallet = WalletAddressOf(config);
  // The wallet is checked before the client is built, so an unregistered user causes no request.
  if (wallet.empty()) return Fail("user not registered");
  auto generated = deviceapi::DeviceApiClient::ForConfig(config, console)
                       .GenerateReferralCodeSilent({.user_address = wallet});
  if (!generated) return std::unexpected(generated.error());
  // The in-memory record holds the new code even if SaveConfig then fails. The returned Status is
  // the save's.
  config.referral_code = generated->code;
  return config.SaveConfig();
}

Status ApplyReferralCodeSilent(std::string_view code, const config::Config& config,
                               console::Console& console) {
  // Normalising first means "  ab12cd34 " passes the length test as "AB12CD34", which is also the
  // form that is sent.
  const std::string normalized = NormalizeReferralCode(code);
  const std::string wallet = WalletAddressOf(config);
  // The wallet is tested before the length, so an unregistered user with a bad code gets "user not
  // registered".
  if (wallet.empty()) return Fail("user not registered");
  if (normalized.size() != kReferralCodeLength) return Fail("invalid code format");
  auto applied = deviceapi::DeviceApiClient::ForConfig(config, console)
                     .ApplyReferralCodeSilent({.code = normalized, .referee_address = wallet});
  if (!applied) return std::unexpected(applied.error());
  // Nothing from the service's answer is kept; only success or failure comes back.
  return Ok();
}

Result<deviceapi::ReferralStats> FetchReferralSummary(const config::Config& config,
                                                      console::Console& console) {
  // There is no wallet check here, so an empty address is passed on as it is.
  auto stats = deviceapi::DeviceApiClient::ForConfig(config, console)
                   .FetchReferralStatsSummary(WalletAddressOf(config));
  if (!stats) return std::unexpected(stats.error());
  // Only the statistics inside the answer are returned, moved out of it.
  return std::move(stats->data);
}

void PrintReferralSummary(const deviceapi::ReferralStats& stats, console::Console& console) {
  // An empty code counts as no code, so no "Code:" line appears for it.
  if (stats.code && !stats.code->empty()) {
    console.Write("   Code: " + console.Paint(Color::kGreen, *stats.code) + "\n");
  }
  console.Write(
      "   Total Referrals: " + console.Paint(Color::kCyan, std::to_string(stats.total_referrals)) +
      " (" + console.Paint(Color::kGreen, std::to_string(stats.verified_referrals)) +
      " verified, " + console.Paint(Color::kYellow, std::to_string(stats.pending_referrals)) +
      " pending)\n");
  // The reward text is formatted as sent, so unreadable text such as "n/a" shows as 0.00.
  console.Write(
      "   Total Rewards: " + console.Paint(Color::kGreen, FormatRewardAmount(stats.total_rewards)) +
      " " + std::string(kRewardUnit) + "\n");
}

json::OrderedJson ReferralSummaryJson(const deviceapi::ReferralStats& stats) {
  json::OrderedJson summary = json::OrderedJson::object();
  // The member is null rather than "" when there is no code, and an empty string counts as no
  // code, as in the printed summary.
  summary["referralCode"] =
      stats.code && !stats.code->empty() ? json::OrderedJson(*stats.code) : json::OrderedJson();
  summary["totalReferrals"] = stats.total_referrals;
  summary["pendingReferrals"] = stats.pending_referrals;
  summary["verifiedReferrals"] = stats.verified_referrals;
  summary["totalRewards"] = FormatRewardAmount(stats.total_rewards);
  // Both amounts are derived from the same text, so the shown and the exact amount always agree.
  summary["totalRewardsWei"] = RewardAmountUnits(stats.total_rewards);
  return summary;
}

Status DisplayReferralStatsSummary(const config::Config& config, console::Console& console) {
  auto stats = FetchReferralSummary(config, console);
  if (!stats) return std::unexpected(stats.error());
  PrintReferralSummary(*stats, console);
  return Ok();
}

}  // namespace tarnix::referral
