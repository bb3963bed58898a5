// Tests of device name validation and the suggested replacement names.
#include "host/device_name_validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <set>

namespace tarnix::host {

// Failures show the verdict's text, not its bytes.
void PrintTo(const DeviceNameVerdict& verdict, std::ostream* out) {
  *out << "{valid: " << verdict.valid << ", message: \"" << verdict.message
       << "\", suggestions: " << ::testing::PrintToString(verdict.suggestions) << "}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

const std::string kProhibited = "Device name contains prohibited brand names: ";
const std::vector<std::string> kFirstThreeSafe = {"Personal Node", "Primary Node", "Tarnix Node"};

TEST(BrandBlacklistTest, KeepsItsDuplicatesAndOrder) {
  EXPECT_EQ(kBrandBlacklist.size(), 140u);
  EXPECT_EQ(kBrandBlacklist.front(), "apple");
  EXPECT_EQ(kBrandBlacklist.back(), "kubernetes");
  std::multiset<std::string_view> counted(kBrandBlacklist.begin(), kBrandBlacklist.end());
  for (std::string_view twice : {"intel", "amd", "xbox"}) EXPECT_EQ(counted.count(twice), 2u);
  EXPECT_EQ(std::set<std::string_view>(kBrandBlacklist.begin(), kBrandBlacklist.end()).size(),
            137u);
  for (std::string_view entry : kBrandBlacklist) {
    for (char c : entry) EXPECT_FALSE(c >= 'A' && c <= 'Z') << entry;
  }
}

struct ValidateCase {
  std::string name;
  DeviceNameVerdict want;
};

DeviceNameVerdict Refused(std::string violations, std::vector<std::string> suggestions) {
  return {false, kProhibited + violations, std::move(suggestions)};
}

TEST(DeviceNameValidator, GivesVerdicts) {
  const std::vector<ValidateCase> cases = {
      ValidateCase{"", {false, "Device name cannot be empty", kFirstThreeSafe}},
      ValidateCase{"   ", {false, "Device name cannot be empty", kFirstThreeSafe}},
      ValidateCase{"\t\n \xC2\xA0", {false, "Device name cannot be empty", kFirstThreeSafe}},
      ValidateCase{"Kitchen Server", {true, "", {}}},
      ValidateCase{"Studio Rig", {true, "", {}}},
      ValidateCase{"Personal", {true, "", {}}},
      // Exact word twice (word step, then containment), plus every entry the compact name
      // contains, in list order.
      ValidateCase{"MacBook Pro",
                   Refused("macbook, macbook, mac, macbookpro", {"Pro Node", "Personal Device"})},
      // Three words: no pattern entry; "My" and "12" are too short to suggest.
      ValidateCase{"My iPhone 12", Refused("iphone, iphone, phone", {"Personal Device"})},
      ValidateCase{"iphone12",
                   Refused("generic device naming pattern, iphone, phone", {"Personal Device"})},
      // Listed twice, so found twice as a word and twice inside the name.
      ValidateCase{"Intel", Refused("intel, intel, intel, intel", {"Personal Device"})},
      ValidateCase{"ThinkPad", Refused("thinkpad, generic device naming pattern, thinkpad",
                                       {"Personal Device"})},
      ValidateCase{"Ghost Runner", Refused("host", {"Runner Node", "Personal Device"})},
      ValidateCase{"w1nd0ws box", Refused("windows (variation: w1nd0ws)",
                                          {"w1nd0ws box Node", "Personal Device"})},
      // Surrounding white space is ignored for the checks, but the suggestion is built from
      // the name as given.
      ValidateCase{"  Ghost   Runner \t", Refused("host", {"Runner Node", "Personal Device"})},
      // Two matching patterns append the pattern entry twice.
      ValidateCase{"intel5 iphone5",
                   Refused("generic device naming pattern, generic device naming pattern, "
                           "intel, iphone, phone, intel",
                           {"Personal Device"})},
      // Patterns need the head at a word boundary: "myiphone5" has none before "iphone".
      ValidateCase{"myiphone5", Refused("iphone, phone", {"Personal Device"})},
      // "_" is a word character, so it hides the boundary too; "-" does not.
      ValidateCase{"x_pixel7", Refused("pixel", {"Personal Device"})},
      ValidateCase{"x-pixel7",
                   Refused("generic device naming pattern, pixel", {"Personal Device"})},
      // White space between head, tail and digit.
      ValidateCase{"Galaxy S21", Refused("galaxy, generic device naming pattern, galaxy, galaxys",
                                         {"S21 Node", "Personal Device"})},
      ValidateCase{"galaxy note 9",
                   Refused("galaxy, galaxy, galaxynote", {"note Node", "Personal Device"})},
      ValidateCase{"galaxy\tnote9", Refused("galaxy, generic device naming pattern, galaxy",
                                            {"note9 Node", "Personal Device"})},
      ValidateCase{"Surface  Laptop",
                   Refused("surface, laptop, generic device naming pattern, surface, "
                           "surfacelaptop, laptop",
                           {"Personal Device"})},
      // Vertical tab separates words but is not pattern white space.
      ValidateCase{"ryzen\v7", Refused("ryzen, ryzen", {"Personal Device"})},
      ValidateCase{"Ryzen 7",
                   Refused("ryzen, generic device naming pattern, ryzen", {"Personal Device"})},
      // Characters that lower-case to ASCII cannot hide a word.
      ValidateCase{"\xC4\xB0PHONE", Refused("iphone, iphone, phone", {"Personal Device"})},
      // Long s folds to "s" in the pattern match only.
      ValidateCase{"galaxy \xC5\xBF"
                   "9",
                   Refused("galaxy, generic device naming pattern, galaxy", {"\xC5\xBF"
                                                                             "9 Node",
                                                                             "Personal Device"})},
      // Containment ignores blanks between words.
      ValidateCase{"Ma C", Refused("mac", {"Personal Device"})},
  };
  DeviceNameValidator validator;
  for (const ValidateCase& c : cases) {
    EXPECT_EQ(validator.ValidateDeviceName(c.name), c.want) << "name: \"" << c.name << "\"";
  }
}

TEST(ValidateDeviceNameTest, ListsVariationsInAnyOrder) {
  DeviceNameValidator validator;
  DeviceNameVerdict verdict = validator.ValidateDeviceName("g00gle appl3");
  EXPECT_FALSE(verdict.valid);
  ASSERT_TRUE(verdict.message.starts_with(kProhibited));
  std::vector<std::string> listed;
  std::string rest = verdict.message.substr(kProhibited.size());
  for (size_t at = 0; at != std::string::npos;) {
    size_t comma = rest.find(", ", at);
    listed.push_back(rest.substr(at, comma == std::string::npos ? comma : comma - at));
    at = comma == std::string::npos ? comma : comma + 2;
  }
  EXPECT_THAT(listed, UnorderedElementsAreArray(
                          {"google (variation: g00gle)", "apple (variation: appl3)"}));
  EXPECT_THAT(verdict.suggestions, ElementsAre("g00gle appl3 Node", "Personal Device"));
}

TEST(ValidateDeviceNameTest, EveryVariationIsRecognised) {
  DeviceNameValidator validator;
  for (const auto& [variation, word] : kCommonVariations) {
    std::string name = "x" + std::string(variation) + "x";
    DeviceNameVerdict verdict = validator.ValidateDeviceName(name);
    EXPECT_THAT(
        verdict.message,
        ::testing::HasSubstr(std::string(word) + " (variation: " + std::string(variation) + ")"))
        << name;
  }
}

TEST(ValidateDeviceNameTest, HandlesLongAndInvalidInput) {
  DeviceNameValidator validator;
  EXPECT_TRUE(validator.ValidateDeviceName(std::string(100000, 'z')).valid);
  EXPECT_TRUE(validator.ValidateDeviceName("Caf\xC3\xA9 \xFF\xFE Rig").valid);
}

// Names assembled from pieces that stress the scanning: multi-byte and invalid bytes, every kind
// of white space, blacklisted words, pattern heads and digits. Whatever the verdict, its parts
// must agree and the suggestions must hold.
TEST(ValidateDeviceNameTest, AnyInputGivesAConsistentVerdict) {
  const std::vector<std::string> pieces = {
      "a",        "Z",        "_",       "-",        "7",
      " ",        "\t",       "\v",      "\xC2\xA0", "\xE3\x80\x80",
      "\xC5\xBF", "\xC4\xB0", "\xFF",    "\xC3",     "\xE2\x84\xAA",
      "iphone",   "galaxy",   "surface", "pro",      "intel",
      "w1nd0ws",  "host",     "Rig",     "\xC3\xA9"};
  std::mt19937 random(20261215);  // fixed, so a failure can be reproduced
  DeviceNameValidator validator;
  for (int round = 0; round < 3000; ++round) {
    std::string name;
    for (int count = random() % 8; count > 0; --count) name += pieces[random() % pieces.size()];
    DeviceNameVerdict verdict = validator.ValidateDeviceName(name);
    if (verdict.valid) {
      EXPECT_TRUE(verdict.message.empty() && verdict.suggestions.empty()) << name;
    } else {
      EXPECT_FALSE(verdict.message.empty()) << name;
      EXPECT_GE(verdict.suggestions.size(), 1u) << name;
      EXPECT_LE(verdict.suggestions.size(), 3u) << name;
    }
    std::vector<std::string> alternatives = validator.SuggestAlternatives(name);
    EXPECT_EQ(alternatives.size(), 3u) << name;
    EXPECT_EQ(std::set<std::string>(alternatives.begin(), alternatives.end()).size(),
              alternatives.size())
        << name;
    // A suggestion built from the name's own words passes the blacklist checks on its own.
    std::string own = validator.GenerateSuggestion(name);
    if (own != kFallbackSuggestion) {
      for (std::string_view entry : kBrandBlacklist) {
        std::string lower = own;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(lower.find(entry), std::string::npos) << name << " -> " << own;
      }
    }
  }
}

struct SuggestionCase {
  std::string name;
  std::string want;
};

TEST(GenerateSuggestionTest, KeepsPersonalWords) {
  const SuggestionCase cases[] = {
      {"Kitchen Server", "Kitchen Server Node"},
      {"MacBook Pro", "Pro Node"},
      {"My iPhone 12", "Personal Device"},
      {"w1nd0ws box", "w1nd0ws box Node"},
      {"", "Personal Device"},
      {"   ", "Personal Device"},
      {"  Alice's   Rig  ", "Alice's Rig Node"},
      // Length is counted in bytes: "é" alone is two.
      {"\xC3\xA9 ab abc", "abc Node"},
      {"\xC3\xA9x", "\xC3\xA9x Node"},
      {"GHOST Writer", "Writer Node"},
  };
  DeviceNameValidator validator;
  for (const SuggestionCase& c : cases) {
    EXPECT_EQ(validator.GenerateSuggestion(c.name), c.want) << c.name;
  }
}

struct AlternativesCase {
  std::string name;
  std::vector<std::string> want;
};

TEST(SuggestAlternativesTest, PutsOwnSuggestionFirstWithoutRepeats) {
  const AlternativesCase cases[] = {
      {"", kFirstThreeSafe},
      {"   ", {"Personal Device", "Personal Node", "Primary Node"}},
      {"Personal", kFirstThreeSafe},
      {"Kitchen Server", {"Kitchen Server Node", "Personal Node", "Primary Node"}},
      {"MacBook", {"Personal Device", "Personal Node", "Primary Node"}},
      {"Primary", {"Primary Node", "Personal Node", "Tarnix Node"}},
  };
  DeviceNameValidator validator;
  for (const AlternativesCase& c : cases) {
    EXPECT_EQ(validator.SuggestAlternatives(c.name), c.want) << c.name;
  }
}

struct PatternCase {
  std::string text;
  bool want;
};

TEST(ModelPatternTest, MatchesAnywhereAtAWordBoundary) {
  DeviceNameValidator::ModelPattern galaxy{
      .heads = {"galaxy"}, .tails = {"s", "note", "tab"}, .digit = true};
  const PatternCase cases[] = {
      {"galaxy s21", true},       {"GALAXY NOTE 9", false},   {"GALAXY NOTE9", true},
      {"my galaxy tab7", true},   {"galaxys", false},         {"xgalaxy s2", false},
      {"galaxy galaxy s2", true}, {"galaxy ", false},         {"", false},
      {"1galaxys2", false},       {"\xC3\xA9galaxys2", true},
  };
  for (const PatternCase& c : cases) EXPECT_EQ(galaxy.Matches(c.text), c.want) << c.text;

  DeviceNameValidator::ModelPattern thinkpad{.heads = {"thinkpad", "inspiron"}};
  EXPECT_TRUE(thinkpad.Matches("thinkpad"));
  EXPECT_TRUE(thinkpad.Matches("old-inspiron"));
  EXPECT_FALSE(thinkpad.Matches("mythinkpad"));
}

}  // namespace
}  // namespace tarnix::host
