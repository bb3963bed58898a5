// The referral commands: generate a code, show the statistics with the table of referred
// wallets, apply somebody's code.
#include <fmt/format.h>

#include <memory>

#include "common/utf8.h"
#include "deviceapi/client.h"
#include "referral/format.h"
#include "referral/referral.h"
#include "registration/registration.h"

namespace tarnix::referral {
namespace {

using console::Color;

// Widths of the referral table's columns and of the line under its header.
constexpr size_t kAddressColumn = 42;
constexpr size_t kStatusColumn = 12;
constexpr size_t kRewardColumn = 15;
// The header row takes 42 + 1 + 12 + 1 + 15 + 1 = 72 characters before the date, which leaves 18
// of the 90 for the date column.
constexpr size_t kTableRuleWidth = 90;
// A transaction hash is shown cut to this many characters.
constexpr size_t kShownHashLength = 20;

// Uses the report's rule width, not the table's kTableRuleWidth.
void PrintRule(console::Console& console) {
  console.Line(Color::kCyan, console::Rule(console::kReportRuleWidth));
}

// The configuration, or the error every command reports when it cannot be read.
Result<config::Config> Load(console::Console& console) {
  auto config = config::LoadConfig(console);
  // Wrap puts "failed to load config" in front of the loader's error, so every command reports the
  // same context.
  if (!config) return Wrap(config.error(), "failed to load config");
  return config;
}

// Not an error: each caller returns Ok after printing this.
void PrintUserNotRegistered(console::Console& console) {
  console.Line(Color::kRed, "❌ User not registered");
  console.Write("   Please register your device first using 'tarnix device register'\n");
}

// Registers the wallet when the service does not know it yet and keeps the new access token.
// The registration is a request of its own: it takes the Device API address from the
// configuration again, environment line included.
deviceapi::WalletRecovery RecoveryFor(config::Config& config, console::Console& console) {
  // The lambdas hold references to config and console, so the recovery is built right before each
  // request and must not outlive either.
  return deviceapi::WalletRecovery{
      .console = console,
      .wallet_address = WalletAddressOf(config),
      .keep =
          [&config](const deviceapi::WalletRegistrationResponse& response) {
            // Stores the response in the configuration, which includes the new access token.
            return registration::StoreWalletRegistration(config, response);
          },
      .register_wallet =
          [&config, &console] {
            // A new client is built from config at the time of the call, so it sees whatever
            // config holds by then.
            return deviceapi::DeviceApiClient::ForConfig(config, console)
                .RegisterWallet(WalletAddressOf(config));
          },
  };
}

// Whether an entry's amount says a reward was paid: the service sends null, "" or "0" otherwise.
bool RewardPaid(const std::optional<std::string>& amount) {
  // Only the exact string "0" counts as unpaid; "0.0" or "00" would count as paid.
  return amount && !amount->empty() && *amount != "0";
}

// The reward cell: "-" when nothing was paid.
std::string RewardCell(const std::optional<std::string>& amount) {
  if (!RewardPaid(amount)) return "-";
  // A paid amount is formatted, then followed by a space and kRewardUnit.
  return FormatRewardAmount(*amount) + " " + std::string(kRewardUnit);
}

std::optional<Color> StatusColor(std::string_view status) {
  if (status == "EXPIRED") return Color::kRed;
  if (status == "PENDING") return Color::kYellow;
  if (status == "REWARDED") return Color::kGreen;
  if (status == "VERIFIED") return Color::kBlue;
  // Any other status is printed without color.
  return std::nullopt;
}

void PrintStatistics(const deviceapi::ReferralStats& stats, console::Console& console) {
  console.Write("\n");
  console.Line(Color::kGreen, "✅ Referral Statistics");
  console.Write("\n");
  PrintRule(console);
  // A missing or empty code shows the yellow hint in its place.
  const std::string code =
      stats.code && !stats.code->empty()
          ? console.Paint(Color::kGreen, *stats.code)
          : console.Paint(Color::kYellow, "Not generated yet - run 'tarnix referral generate'");
  console.Write("   Referral Code:      " + code + "\n");
  console.Write("   Total Referrals:    " +
                console.Paint(Color::kCyan, std::to_string(stats.total_referrals)) + "\n");
  // The three sub-counts are printed as sent; nothing checks that they add up to the total.
  console.Write("   └─ Pending:         " +
                console.Paint(Color::kYellow, std::to_string(stats.pending_referrals)) + "\n");
  console.Write("   └─ Verified:        " +
                console.Paint(Color::kGreen, std::to_string(stats.verified_referrals)) + "\n");
  console.Write("   └─ Rewarded:        " +
                console.Paint(Color::kGreen, std::to_string(stats.rewarded_referrals)) + "\n");
  console.Write("   Total Rewards:      " +
                console.Paint(Color::kGreen, FormatRewardAmount(stats.total_rewards)) + " " +
                std::string(kRewardUnit) + "\n");
  PrintRule(console);
  console.Write("\n");

  if (!stats.referrals.empty()) {
    console.Line(Color::kCyan, "📋 Referral Details:");
    console.Write("\n");
    // Cells are filled by display width, so a wide or multi-byte character in what the service
    // sent cannot push the later columns out of line.
    console.Write(PadToWidth("Referee Address", kAddressColumn) + " " +
                  PadToWidth("Status", kStatusColumn) + " " + PadToWidth("Reward", kRewardColumn) +
                  " Date\n");
    std::string rule;
    // "─" is three bytes in UTF-8, so the rule is built by appending the string 90 times: 90
    // characters, 270 bytes.
    for (size_t i = 0; i < kTableRuleWidth; ++i) rule += "─";
    console.Write(rule + "\n");
    for (const deviceapi::ReferralEntry& entry : stats.referrals) {
      // The cell is padded before it is painted, so whatever Paint adds around the text is not
      // counted in the column width.
      std::string status = PadToWidth(entry.status, kStatusColumn);
      if (auto color = StatusColor(entry.status)) status = console.Paint(*color, status);
      console.Write(PadToWidth(ShortenAddress(entry.referee_address), kAddressColumn) + " " +
                    status + " " + PadToWidth(RewardCell(entry.reward_amount), kRewardColumn) +
                    " " + ReferralDate(entry.referred_at) + "\n");
    }
    console.Write("\n");
  }

  console.Write("💡 Commands:\n");
  console.Write(
      "   • Generate new code:  " + console.Paint(Color::kCyan, "tarnix referral generate") + "\n");
  console.Write("   • Check device status: " + console.Paint(Color::kCyan, "tarnix device status") +
                "\n");
  console.Write("\n");
}

void PrintJson(const json::OrderedJson& document, console::Console& console) {
  // Encodes with an indent of 2, followed by one newline.
  console.Write(json::Encode(document, 2) + "\n");
}

}  // namespace

// OrderedJson keeps the insertion order: userRegistered first, then the summary's keys in their
// order, with rewardedReferrals placed right after verifiedReferrals, then the referrals array. An
// unpaid reward or an unreadable date becomes JSON null.
json::OrderedJson ReferralStatisticsJson(const deviceapi::ReferralStats& stats) {
  json::OrderedJson document = json::OrderedJson::object();
  document["userRegistered"] = true;
  const json::OrderedJson summary = ReferralSummaryJson(stats);
  for (const auto& [key, value] : summary.items()) {
    document[key] = value;
    // The count the summary leaves out stands with the others.
    if (key == "verifiedReferrals") document["rewardedReferrals"] = stats.rewarded_referrals;
  }
  json::OrderedJson referrals = json::OrderedJson::array();
  for (const deviceapi::ReferralEntry& entry : stats.referrals) {
    // reward and rewardWei are both null unless RewardPaid holds, so the two fields are never half
    // filled.
    const bool paid = RewardPaid(entry.reward_amount);
    const std::optional<std::string> date = ReadReferralDate(entry.referred_at);
    referrals.push_back(json::OrderedJson{
        {"refereeAddress", entry.referee_address},
        {"status", entry.status},
        {"reward",
         paid ? json::OrderedJson(FormatRewardAmount(*entry.reward_amount)) : json::OrderedJson()},
        {"rewardWei",
         paid ? json::OrderedJson(RewardAmountUnits(*entry.reward_amount)) : json::OrderedJson()},
        {"date", date ? json::OrderedJson(*date) : json::OrderedJson()},
    });
  }
  document["referrals"] = std::move(referrals);
  return document;
}

// A wallet that is not registered ends in a message and Ok. A failed save of the new code only
// warns, and the code is still shown and the command succeeds.
Status RunGenerate(console::Console& console) {
  auto config = Load(console);
  if (!config) return std::unexpected(config.error());
  const std::string wallet = WalletAddressOf(*config);
  if (wallet.empty()) {
    PrintUserNotRegistered(console);
    return Ok();
  }

  console.Line(Color::kCyan, "🎁 Generating referral code...");
  deviceapi::WalletRecovery recovery = RecoveryFor(*config, console);
  auto generated = deviceapi::DeviceApiClient::ForConfig(*config, console)
                       .GenerateReferralCode({.user_address = wallet}, recovery);
  if (!generated) return std::unexpected(generated.error());

  // The config is changed in memory first, so it holds the new code even when saving it fails.
  config->referral_code = generated->code;
  if (Status saved = config->SaveConfig(); !saved) {
    console.Line(Color::kYellow, "⚠️  Generated code but failed to save to config: {}",
                 saved.error().message());
  }

  console.Line(Color::kGreen, "\n✅ Referral Code Generated Successfully!");
  console.Write("\n");
  PrintRule(console);
  console.Write("   Your Referral Code: " + console.Paint(Color::kGreen, generated->code) + "\n");
  PrintRule(console);
  console.Write("\n");
  console.Write("📋 Share this code with friends to earn rewards!\n");
  console.Write("   Friends can apply it during registration with:\n");
  console.Write(
      "   " +
      console.Paint(Color::kCyan, "tarnix device register --referral-code " + generated->code) +
      "\n");
  console.Write("\n");
  console.Write("💡 Commands:\n");
  console.Write("   • View stats:    " + console.Paint(Color::kCyan, "tarnix referral status") +
                "\n");
  console.Write("\n");
  return Ok();
}

Status RunStatus(console::Console& console, bool json) {
  // With JSON, standard output carries the object alone; everything else is a note.
  std::unique_ptr<console::Console> notes_console;
  // notes_console lives until the function ends, so the notes reference below stays valid for
  // every use.
  if (json) notes_console = console::NotesConsole(console);
  console::Console& notes = json ? *notes_console : console;

  auto config = Load(notes);
  if (!config) return std::unexpected(config.error());
  const std::string wallet = WalletAddressOf(*config);
  if (wallet.empty()) {
    if (json) {
      // An unregistered user in JSON mode gets {"userRegistered": false} on standard output, not
      // the text message.
      PrintJson(json::OrderedJson{{"userRegistered", false}}, console);
    } else {
      PrintUserNotRegistered(console);
    }
    return Ok();
  }

  // The progress line goes to notes, so in JSON mode standard output holds only the object.
  notes.Line(Color::kCyan, "📊 Fetching referral statistics...");
  deviceapi::WalletRecovery recovery = RecoveryFor(*config, notes);
  auto stats =
      deviceapi::DeviceApiClient::ForConfig(*config, notes).FetchReferralStats(wallet, recovery);
  // On failure nothing is printed to standard output, not even in JSON mode.
  if (!stats) return std::unexpected(stats.error());

  if (json) {
    PrintJson(ReferralStatisticsJson(stats->data), console);
  } else {
    PrintStatistics(stats->data, console);
  }
  return Ok();
}

Status RunApply(std::string_view code, console::Console& console) {
  auto config = Load(console);
  if (!config) return std::unexpected(config.error());
  const std::string normalized = NormalizeReferralCode(code);
  const std::string wallet = WalletAddressOf(*config);
  // The wallet is checked before the code, so an unregistered user with a malformed code gets the
  // not-registered message and Ok.
  if (wallet.empty()) {
    PrintUserNotRegistered(console);
    return Ok();
  }
  // The length is measured on the normalized code in bytes, so whatever NormalizeReferralCode
  // changes is counted in its changed form.
  if (normalized.size() != kReferralCodeLength) {
    return Fail("invalid referral code format: must be 8 characters");
  }

  console.Line(Color::kCyan, "🔗 Applying referral code...");
  deviceapi::WalletRecovery recovery = RecoveryFor(*config, console);
  auto applied = deviceapi::DeviceApiClient::ForConfig(*config, console)
                     .ApplyReferralCode({.code = normalized, .referee_address = wallet}, recovery);
  if (!applied) return std::unexpected(applied.error());

  console.Line(Color::kGreen, "\n✅ Referral Code Applied Successfully!");
  console.Write("\n");
  PrintRule(console);
  console.Write("   Code:               " + console.Paint(Color::kGreen, normalized) + "\n");

  // The verified block needs both the sync flag and a verification record. A sync without a record
  // is still shown as pending.
  if (applied->synced_to_blockchain && applied->verification) {
    const deviceapi::ReferralVerification& verification = *applied->verification;
    std::string hash = verification.transaction_hash;
    // Counts characters, not bytes. A 66-character hash becomes its first 20 characters plus
    // "...", 23 in all, and the full hash is still used in the explorer link.
    if (CharacterCount(hash) > kShownHashLength) {
      hash = std::string(FirstCharacters(hash, kShownHashLength)) + "...";
    }
    console.Write(
        "   Status:             " + console.Paint(Color::kGreen, "✅ VERIFIED & REWARDED") + "\n");
    console.Write("   Reward Tier:        " +
                  console.Paint(Color::kCyan, fmt::format("Tier {}", verification.tier)) + "\n");
    console.Write("   Reward Distributed: " +
                  console.Paint(Color::kGreen, FormatRewardAmount(verification.reward_amount)) +
                  " " + std::string(kRewardUnit) + "\n");
    console.Write("   Transaction:        " + console.Paint(Color::kYellow, hash) + "\n");
    PrintRule(console);
    console.Write("\n");
    console.Line(Color::kGreen, "🎉 Reward distributed to your referrer instantly!");
    // If the network cannot be read or has no explorer address, the link line is left out and the
    // command still succeeds.
    auto network = config->GetCurrentNetwork(console);
    if (network && !network->block_explorer_url.empty()) {
      // The link is the explorer address, then "/tx/", then the full transaction hash.
      console.Write("   View transaction: " +
                    console.Paint(Color::kCyan, fmt::format("{}/tx/{}", network->block_explorer_url,
                                                            verification.transaction_hash)) +
                    "\n");
    }
  } else {
    console.Write(
        "   Status:             " + console.Paint(Color::kYellow, "⏳ PENDING VERIFICATION") + "\n");
    PrintRule(console);
    console.Write("\n");
    console.Line(Color::kYellow, "⚠️  Referral stored - verification pending");
    console.Write("   Your referral will be verified and rewards distributed soon.\n");
  }

  console.Write("\n");
  console.Write("💡 Check your status anytime with: " +
                console.Paint(Color::kCyan, "tarnix device status") + "\n");
  console.Write("\n");
  return Ok();
}

}  // namespace tarnix::referral
