// Reward amounts in exact decimal arithmetic, shortened addresses and referral dates.
#include "referral/format.h"

#include <fmt/format.h>

#include <boost/multiprecision/cpp_int.hpp>

#include "common/utf8.h"

namespace tarnix::referral {
namespace {

using boost::multiprecision::cpp_int;

// Units per hundredth of the token: the amount has 18 decimals, two are shown.
const cpp_int& UnitsPerHundredth() {
  // Built once on first use and then shared. 10^16 units make one hundredth because the amount has
  // 18 decimals and two are shown, so 2500000000000000000 units are 250 hundredths.
  static const cpp_int units = boost::multiprecision::pow(cpp_int(10), 16);
  return units;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number of the two digits at `text[at]`, or -1 when they are not two digits.
int TwoDigits(std::string_view text, size_t at) {
  // The bounds test comes first, so a text that ends early gives -1 instead of reading past its
  // end. IsRfc3339 rejects -1 in every range check.
  if (at + 2 > text.size() || !IsDigit(text[at]) || !IsDigit(text[at + 1])) return -1;
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The sign is kept apart from the magnitude so "-1" and "-0" stay distinct: the exact form prints
// "-1", and both forms drop the sign of a zero.
struct RewardAmount {
  bool negative = false;
  cpp_int value;  // the magnitude
};

// The run of decimal digits at the start of the text, after an optional sign.
RewardAmount ReadRewardAmount(std::string_view units) {
  RewardAmount amount;
  size_t at = 0;
  if (at < units.size() && (units[at] == '+' || units[at] == '-')) {
    amount.negative = units[at] == '-';
    ++at;
  }
  // Leading zeros are skipped: the big-integer reader takes a leading 0 as the mark of octal.
  while (at < units.size() && units[at] == '0') ++at;
  // A run of zeros only, as in "000" or "-0", leaves no digits after them, so the value keeps its
  // default of 0.
  const size_t digits_begin = at;
  while (at < units.size() && IsDigit(units[at])) ++at;
  if (at > digits_begin) {
    // Only the digit run is read, so ".75" or " ZELS" after it is ignored. A leading space stops
    // the sign test and both loops, which gives 0.
    amount.value = cpp_int(std::string(units.substr(digits_begin, at - digits_begin)));
  }
  return amount;
}

}  // namespace

std::string RewardAmountUnits(std::string_view units) {
  const RewardAmount amount = ReadRewardAmount(units);
  return (amount.negative && amount.value != 0 ? "-" : "") + amount.value.str();
}

std::string FormatRewardAmount(std::string_view units) {
  const RewardAmount amount = ReadRewardAmount(units);
  const bool negative = amount.negative;
  const cpp_int& value = amount.value;

  cpp_int hundredths = value / UnitsPerHundredth();
  const cpp_int rest = value % UnitsPerHundredth();
  // Twice the remainder is compared with one hundredth, so no half is ever formed.
  // 15000000000000000 gives 1 hundredth and a remainder of exactly half; the odd 1 rounds up to
  // 0.02. 25000000000000000 keeps the even 2.
  const cpp_int twice_rest = rest * 2;
  if (twice_rest > UnitsPerHundredth() ||
      (twice_rest == UnitsPerHundredth() && (hundredths & 1) != 0)) {
    ++hundredths;
  }
  const cpp_int whole = hundredths / 100;
  const int cents = cpp_int(hundredths % 100).convert_to<int>();
  // The sign is printed only when the rounded hundredths are not zero, so "-1" shows "0.00". The
  // {:02} field pads the cents, so 1 cent shows as "01".
  return fmt::format("{}{}.{:02}", negative && hundredths != 0 ? "-" : "", whole.str(), cents);
}

std::string ShortenAddress(std::string_view address) {
  if (CharacterCount(address) < 10) return std::string(address);
  return fmt::format("{}...{}", FirstCharacters(address, 6), LastCharacters(address, 4));
}

bool IsRfc3339(std::string_view text) {
  // "2006-01-02T15:04:05": the fixed part.
  if (text.size() < 20) return false;
  // All four year bytes must be digits, so std::stoi gets exactly four of them and cannot throw or
  // stop early.
  for (size_t i = 0; i < 4; ++i) {
    if (!IsDigit(text[i])) return false;
  }
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return false;
  }
  const int year = std::stoi(std::string(text.substr(0, 4)));
  const int month = TwoDigits(text, 5), day = TwoDigits(text, 8);
  const int hour = TwoDigits(text, 11), minute = TwoDigits(text, 14), second = TwoDigits(text, 17);
  // The month range is tested before DaysInMonth is called, so its table index stays in range.
  // "2025-02-29" fails because 2025 is not a leap year.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return false;

  size_t at = 19;
  if (text[at] == '.') {
    const size_t fraction_begin = ++at;
    while (at < text.size() && IsDigit(text[at])) ++at;
    if (at == fraction_begin) return false;
  }
  std::string_view zone = text.substr(at);
  if (zone == "Z") return true;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  const int zone_hours = TwoDigits(zone, 1), zone_minutes = TwoDigits(zone, 4);
  return zone_hours >= 0 && zone_hours <= 23 && zone_minutes >= 0 && zone_minutes <= 59;
}

std::optional<std::string> ReadReferralDate(std::string_view rfc3339) {
  if (!IsRfc3339(rfc3339)) return std::nullopt;
  // The first ten bytes are the date as written, with no shift by the offset:
  // "2025-03-08T23:30:00-05:00" gives "2025-03-08".
  return std::string(rfc3339.substr(0, 10));
}

std::string ReferralDate(std::string_view rfc3339) {
  return ReadReferralDate(rfc3339).value_or("0001-01-01");
}

}  // namespace tarnix::referral
