// Tests of how referral facts are shown: reward amounts, shortened addresses, referral dates.
#include "referral/format.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnix::referral {
namespace {

// The shown amount and the exact integer beside it come from the same digits.
TEST(RewardAmount, ExactTwoDecimalsWithTiesToEvenAndTheExactUnits) {
  struct Case {
    std::string units, want, want_units;
  };
  const Case cases[] = {
      {"2500000000000000000", "2.50", "2500000000000000000"},
      {"1500000000000000000", "1.50", "1500000000000000000"},
      {"1000000000000000000", "1.00", "1000000000000000000"},
      {"10000000000000000", "0.01", "10000000000000000"},
      {"1", "0.00", "1"},
      {"0", "0.00", "0"},
      // Halfway between two hundredths goes to the even one.
      {"5000000000000000", "0.00", "5000000000000000"},
      {"15000000000000000", "0.02", "15000000000000000"},
      {"25000000000000000", "0.02", "25000000000000000"},
      {"35000000000000000", "0.04", "35000000000000000"},
      {"5000000000000001", "0.01", "5000000000000001"},
      {"4999999999999999", "0.00", "4999999999999999"},
      {"999999999999999999", "1.00", "999999999999999999"},
      {"1994999999999999999", "1.99", "1994999999999999999"},
      {"1995000000000000000", "2.00", "1995000000000000000"},
      // Far beyond what any floating-point type holds exactly.
      {"123456789012345678901234567890000000000000000000", "123456789012345678901234567890.00",
       "123456789012345678901234567890000000000000000000"},
      {"123456789012345678901234567890005000000000000001", "123456789012345678901234567890.01",
       "123456789012345678901234567890005000000000000001"},
      // Malformed or empty text: the leading digits only, else zero.
      {"", "0.00", "0"},
      {"abc", "0.00", "0"},
      {"12abc", "0.00", "12"},
      {"2500000000000000000.75", "2.50", "2500000000000000000"},
      {"2500000000000000000 ZELS", "2.50", "2500000000000000000"},
      {" 2500000000000000000", "0.00", "0"},
      {"+2500000000000000000", "2.50", "2500000000000000000"},
      {"-2500000000000000000", "-2.50", "-2500000000000000000"},
      // The exact amount keeps a sign that the rounded one loses.
      {"-1", "0.00", "-1"},
      {"-0", "0.00", "0"},
      {"-", "0.00", "0"},
      {"0000000000000000000001000000000000000000", "1.00", "1000000000000000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRewardAmount(c.units), c.want) << c.units;
    EXPECT_EQ(RewardAmountUnits(c.units), c.want_units) << c.units;
  }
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

// For people an unreadable time shows as the zero date; for programs it is no date at all.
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
  for (const Case& c : cases) {
    EXPECT_EQ(ReferralDate(c.text), c.want) << c.text;
    const std::optional<std::string> want_read =
        c.want == "0001-01-01" ? std::nullopt : std::optional<std::string>(c.want);
    EXPECT_EQ(ReadReferralDate(c.text), want_read) << c.text;
  }
}

}  // namespace
}  // namespace tarnix::referral
