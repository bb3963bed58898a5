// The "referral" commands: generate a code, show the statistics, apply someone's code.
#include "referral/referral.h"

#include "cli/groups.h"

namespace tarnix::cli {
namespace {

// Each handler only hands its console, and its argument or switch, to the referral module and
// returns that module's status unchanged.
Status GenerateReferralCode(const Invocation& invocation) {
  return referral::RunGenerate(invocation.console());
}

Status ShowReferralStatus(const Invocation& invocation) {
  // The value comes from the --json switch that ReferralCommand registers on the status leaf only.
  return referral::RunStatus(invocation.console(), invocation.Bool("json"));
}

Status ApplyReferralCode(const Invocation& invocation) {
  // front() relies on the exactly-one argument rule given to the apply leaf below.
  return referral::RunApply(invocation.args().front(), invocation.console());
}

}  // namespace

std::unique_ptr<Command> ReferralCommand() {
  auto referral =
      Group("referral", "Referral system management",
            "Generate referral codes, view referral statistics, and apply referral codes");
  referral->Add(Leaf("generate", "Generate your referral code",
                     "Generate a unique referral code to share with friends and earn rewards",
                     GenerateReferralCode));
  // AddFlag is chained on the leaf that Add returns, so --json belongs to "referral status" alone
  // and not to the group.
  referral
      ->Add(Leaf("status", "View referral statistics",
                 "View your referral statistics including total referrals and rewards earned",
                 ShowReferralStatus))
      .AddFlag(SwitchFlag("json", 0, "Output statistics as JSON"));
  referral->Add(Leaf("apply <code>", "Apply a referral code",
                     "Apply a referral code to link your account with a referrer and earn benefits",
                     ApplyReferralCode, ArgsRule::kExactlyOne));
  return referral;
}

}  // namespace tarnix::cli
