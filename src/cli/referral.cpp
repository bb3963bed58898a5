// The "referral" commands: generate a code, show the statistics, apply someone's code.
#include "cli/groups.h"

namespace tarnix::cli {

std::unique_ptr<Command> ReferralCommand() {
  auto referral =
      Group("referral", "Referral system management",
            "Generate referral codes, view referral statistics, and apply referral codes");
  referral->Add(Leaf("generate", "Generate your referral code",
                     "Generate a unique referral code to share with friends and earn rewards",
                     NotInThisBuild));
  referral->Add(Leaf("status", "View referral statistics",
                     "View your referral statistics including total referrals and rewards earned",
                     NotInThisBuild));
  referral->Add(Leaf("apply <code>", "Apply a referral code",
                     "Apply a referral code to link your account with a referrer and earn benefits",
                     NotInThisBuild, ArgsRule::kExactlyOne));
  return referral;
}

}  // namespace tarnix::cli
