// Decides whether a proposed device name may be listed, and proposes neutral names instead.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnix::host {

// Words a device name must not contain: makers, product lines, operating systems, processors,
// hosting services and generic hardware words, lower case. "intel", "amd" and "xbox" are listed
// twice on purpose; every copy counts, so each shows up twice in a rejection message.
extern const std::array<std::string_view, 140> kBrandBlacklist;

// Disguised spellings (digits for letters) and the word each stands for.
extern const std::array<std::pair<std::string_view, std::string_view>, 11> kCommonVariations;

inline constexpr std::string_view kFallbackSuggestion = "Personal Device";
inline constexpr std::array<std::string_view, 5> kSafeSuggestions = {
    "Personal Node", "Primary Node", "Tarnix Node", "Earnings Node", "Mining Node"};

struct DeviceNameVerdict {
  bool valid = false;
  std::string message;                   // empty when valid
  std::vector<std::string> suggestions;  // empty when valid

  bool operator==(const DeviceNameVerdict&) const = default;
};

// Checks device names against the blacklist, its disguised spellings and generic model-name
// patterns. Holds no mutable state: one validator may serve any number of threads at once.
class DeviceNameValidator {
 public:
  DeviceNameValidator();

  // Whether `name` may be used; when not, the message lists every violation in the order found
  // (duplicates included) and the suggestions are one or two replacement names.
  DeviceNameVerdict ValidateDeviceName(std::string_view name) const;

  // Up to three distinct names to offer instead of `name`, the one built from its own words first.
  std::vector<std::string> SuggestAlternatives(std::string_view name) const;

  // The personal words of `name` (longer than two bytes, free of blacklisted words) followed by
  // " Node", or "Personal Device" when none is left.
  std::string GenerateSuggestion(std::string_view name) const;

  // A model-name pattern: a head word starting at an ASCII word boundary, then any white space,
  // then one of the tail words when there are any, then a digit when one is required. Matches
  // anywhere in the text, ignoring case.
  struct ModelPattern {
    std::vector<std::string_view> heads;
    std::vector<std::string_view> tails;
    bool digit = false;

    bool Matches(std::string_view text) const;
  };

 private:
  std::span<const std::string_view> blacklist_;
  std::span<const std::pair<std::string_view, std::string_view>> variations_;
  std::vector<ModelPattern> patterns_;
};

}  // namespace tarnix::host
