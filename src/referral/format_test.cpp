// Tests of how referral facts are shown: reward amounts, shortened addresses, referral dates.
#include "referral/format.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnix::referral {
namespace {

TEST(RewardAmount, ExactTwoDecimalsWithTiesToEven) {
  struct Case {
    std::string units, want;
  };
  const Case cases[] = {
      {"2500000000000000000", "2.50"},
      {"1500000000000000000", "1.50"},
      {"1000000000000000000", "1.00"},
      {"10000000000000000", "0.01"},
      {"1", "0.00"},
      {"0", "0.00"},
      // Halfway between two hundredths goes to the even one.
      {"5000000000000000", "0.00"},
      {"15000000000000000", "0.02"},
      {"25000000000000000", "0.02"},
      {"35000000000000000", "0.04"},
      {"5000000000000001", "0.01"},
      {"4999999999999999", "0.00"},
      {"999999999999999999", "1.00"},
      {"1994999999999999999", "1.99"},
      {"1995000000000000000", "2.00"},
      // Far beyond what any floating-point type holds exactly.
      {"123456789012345678901234567890000000000000000000", "123456789012345678901234567890.00"},
      {"123456789012345678901234567890005000000000000001", "123456789012345678901234567890.01"},
      // Malformed or empty text: the leading digits only, else zero.
      {"", "0.00"},
      {"abc", "0.00"},
      {"12abc", "0.00"},
      {"2500000000000000000.75", "2.50"},
      {"2500000000000000000 ZELS", "2.50"},
      {" 2500000000000000000", "0.00"},
      {"+2500000000000000000", "2.50"},
      {"-2500000000000000000", "-2.50"},
      {"-1", "0.00"},
      {"-", "0.00"},
      {"0000000000000000000001000000000000000000", "1.00"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRewardAmount(c.units), c.want) << c.units;
}

TEST(ShortenAddress, FirstSixAndLastFourAroundThreeDots) {
  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      {"0x1234567890abcdef1234567890abcdef12345678", "0x1234...5678"},
      {"123456789", "123456789"},
      {"1234567890", "123456...7890"},
      {"", ""},
      // Characters, not bytes: nothing is cut apart and a short text stays whole.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"\xE6\x97\xA5"
       "123456789\xE6\x9C\xAC",
       "\xE6\x97\xA5"
       "12345...789\xE6\x9C\xAC"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortenAddress(c.address), c.want) << c.address;
  EXPECT_EQ(ShortenAddress("0x1234567890abcdef1234567890abcdef12345678").size(), 13u);
}

TEST(ReferralDate, TheDateAsWrittenOrTheZeroDate) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"2025-03-07T10:00:00Z", "2025-03-07"},
      {"2025-03-07T23:30:00-05:00", "2025-03-07"},
      {"2025-03-07T00:30:00+14:00", "2025-03-07"},
      {"2025-03-07T10:00:00.123456789Z", "2025-03-07"},
      {"2024-02-29T12:00:00Z", "2024-02-29"},
      {"2000-02-29T12:00:00Z", "2000-02-29"},
      {"2025-02-29T12:00:00Z", "0001-01-01"},
      {"1900-02-29T12:00:00Z", "0001-01-01"},
      {"2025-04-31T12:00:00Z", "0001-01-01"},
      {"2025-13-01T00:00:00Z", "0001-01-01"},
      {"2025-00-01T00:00:00Z", "0001-01-01"},
      {"2025-03-07T24:00:00Z", "0001-01-01"},
      {"2025-03-07T10:60:00Z", "0001-01-01"},
      {"2025-03-07T10:00:60Z", "0001-01-01"},
      {"2025-03-07T10:00:00", "0001-01-01"},
      {"2025-03-07T10:00:00+0200", "0001-01-01"},
      {"2025-03-07T10:00:00+02:60", "0001-01-01"},
      {"2025-03-07T10:00:00.Z", "0001-01-01"},
      {"2025-03-07 10:00:00Z", "0001-01-01"},
      {"2025-03-07", "0001-01-01"},
      {"25-03-07T10:00:00Z", "0001-01-01"},
      {"", "0001-01-01"},
      {"yesterday", "0001-01-01"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReferralDate(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tarnix::referral
