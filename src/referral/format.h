// How referral facts are shown: reward amounts, shortened addresses and referral dates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnix::referral {

// The reward token's name, shown after an amount.
inline constexpr std::string_view kRewardUnit = "ZELS";

// A reward amount given in units of 10^-18 of the token as decimal text, shown with exactly two
// decimals: "2500000000000000000" is "2.50". The value is the run of decimal digits at the start
// of the text, after an optional sign; whatever follows is ignored and text without such digits
// is 0. The amount is rounded to the nearest hundredth, a tie to the even hundredth; exact at any
// size (no floating point). A negative amount keeps its sign unless it rounds to 0.00.
std::string FormatRewardAmount(std::string_view units);

// The exact amount FormatRewardAmount shows, as a plain decimal integer in units of 10^-18 of the
// token: the same leading digits, without leading zeros, with the sign of a negative amount;
// "0" for text without digits. For JSON, where a number this large would lose digits.
std::string RewardAmountUnits(std::string_view units);

// "0x1234...abcd": the first 6 and the last 4 characters around "..."; text of fewer than 10
// characters is returned unchanged. Counts characters, not bytes, so a multi-byte character is
// never cut apart.
std::string ShortenAddress(std::string_view address);

// The calendar date of an RFC 3339 time as written ("2025-03-07T10:00:00+02:00" is
// "2025-03-07"), or "0001-01-01" when the text is not such a time.
std::string ReferralDate(std::string_view rfc3339);

// The same date, or nullopt when the text is not an RFC 3339 time.
std::optional<std::string> ReadReferralDate(std::string_view rfc3339);

// Whether the text is an RFC 3339 date and time: "2006-01-02T15:04:05" with an optional fraction
// of a second and a "Z" or "+hh:mm"/"-hh:mm" offset, every field in range (the day for its month).
bool IsRfc3339(std::string_view text);

}  // namespace tarnix::referral
