// Device name checks: blacklisted words, disguised spellings, model-name patterns, suggestions.
#include "host/device_name_validator.h"

#include <algorithm>

#include "common/utf8.h"

namespace tarnix::host {

const std::array<std::string_view, 140> kBrandBlacklist = {
    "apple",
    "microsoft",
    "google",
    "amazon",
    "samsung",
    "intel",
    "amd",
    "nvidia",
    "sony",
    "lg",
    "hp",
    "dell",
    "lenovo",
    "asus",
    "acer",
    "huawei",
    "xiaomi",
    "oneplus",
    "oppo",
    "vivo",
    "realme",
    "nothing",
    "fairphone",
    "framework",
    "windows",
    "macos",
    "linux",
    "android",
    "ios",
    "ubuntu",
    "debian",
    "fedora",
    "centos",
    "arch",
    "manjaro",
    "mint",
    "elementary",
    "zorin",
    "pop",
    "kali",
    "iphone",
    "ipad",
    "ipod",
    "imac",
    "macbook",
    "mac",
    "airpods",
    "macbookpro",
    "macbookair",
    "macpro",
    "macmini",
    "appletv",
    "applewatch",
    "surface",
    "xbox",
    "surfacepro",
    "surfacebook",
    "surfacelaptop",
    "surfacestudio",
    "hololens",
    "pixel",
    "chromebook",
    "chromecast",
    "nest",
    "nexus",
    "googlepixel",
    "pixelbook",
    "pixelbuds",
    "googlenest",
    "googlehome",
    "galaxy",
    "galaxys",
    "galaxynote",
    "galaxytab",
    "galaxybook",
    "galaxywatch",
    "galaxybuds",
    "samsunggalaxy",
    "laptop",
    "desktop",
    "pc",
    "workstation",
    "smartphone",
    "phone",
    "mobile",
    "tablet",
    "machine",
    "system",
    "host",
    "intel",
    "amd",
    "ryzen",
    "corei",
    "xeon",
    "pentium",
    "celeron",
    "athlon",
    "threadripper",
    "epyc",
    "snapdragon",
    "exynos",
    "kirin",
    "mediatek",
    "a14",
    "a15",
    "a16",
    "a17",
    "m1",
    "m2",
    "m3",
    "m4",
    "playstation",
    "xbox",
    "nintendo",
    "switch",
    "steamdeck",
    "rog",
    "alienware",
    "predator",
    "legion",
    "omen",
    "pavilion",
    "inspiron",
    "latitude",
    "thinkpad",
    "aws",
    "azure",
    "gcp",
    "digitalocean",
    "linode",
    "vultr",
    "heroku",
    "vercel",
    "netlify",
    "cloudflare",
    "oracle",
    "ibm",
    "vmware",
    "docker",
    "kubernetes",
};

const std::array<std::pair<std::string_view, std::string_view>, 11> kCommonVariations = {{
    {"appl3", "apple"},
    {"g00gle", "google"},
    {"m1cr0s0ft", "microsoft"},
    {"1phone", "iphone"},
    {"w1nd0ws", "windows"},
    {"l1nux", "linux"},
    {"4ndroid", "android"},
    {"s4msung", "samsung"},
    {"goog1e", "google"},
    {"micr0soft", "microsoft"},
    {"app1e", "apple"},
}};

namespace {

constexpr std::string_view kEmptyNameMessage = "Device name cannot be empty";
constexpr std::string_view kProhibitedMessage = "Device name contains prohibited brand names: ";
constexpr std::string_view kPatternViolation = "generic device naming pattern";
constexpr std::string_view kSuggestionSuffix = " Node";
// Names of more words than this read as a sentence, not a model name, so patterns are skipped.
constexpr size_t kMaxWordsForPatterns = 2;
// Words this short ("My", "12") carry nothing personal into a suggestion.
constexpr size_t kMaxDroppedWordLength = 2;
constexpr size_t kMaxAlternatives = 3;

// Characters whose simple lower-case form is an ASCII letter and which would otherwise hide a
// blacklisted word: LATIN CAPITAL LETTER I WITH DOT ABOVE and KELVIN SIGN.
constexpr char32_t kCapitalIWithDot = 0x0130;
constexpr char32_t kKelvinSign = 0x212A;

// The Unicode White_Space characters.
bool IsSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    Utf8Character c = DecodeUtf8(text, begin);
    if (!IsSpace(c.code_point)) break;
    begin += c.length;
  }
  size_t end = begin;  // one past the last character that is not white space
  for (size_t position = begin; position < text.size();) {
    Utf8Character c = DecodeUtf8(text, position);
    position += c.length;
    if (!IsSpace(c.code_point)) end = position;
  }
  return text.substr(begin, end - begin);
}

// The pieces between runs of white space, without empty pieces.
std::vector<std::string_view> SplitWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t word_begin = std::string_view::npos;
  size_t position = 0;
  while (position < text.size()) {
    Utf8Character c = DecodeUtf8(text, position);
    if (IsSpace(c.code_point)) {
      if (word_begin != std::string_view::npos) {
        words.push_back(text.substr(word_begin, position - word_begin));
        word_begin = std::string_view::npos;
      }
    } else if (word_begin == std::string_view::npos) {
      word_begin = position;
    }
    position += c.length;
  }
  if (word_begin != std::string_view::npos) words.push_back(text.substr(word_begin));
  return words;
}

// Lower case as far as it can matter: the blacklist is ASCII, so only characters that lower to
// ASCII change; everything else, invalid bytes included, is kept as it is.
std::string ToLower(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  for (size_t position = 0; position < text.size();) {
    Utf8Character c = DecodeUtf8(text, position);
    if (c.length == 1 && text[position] >= 'A' && text[position] <= 'Z') {
      lower += static_cast<char>(text[position] - 'A' + 'a');
    } else if (c.code_point == kCapitalIWithDot) {
      lower += 'i';
    } else if (c.code_point == kKelvinSign) {
      lower += 'k';
    } else {
      lower.append(text, position, c.length);
    }
    position += c.length;
  }
  return lower;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string WithoutSpaces(std::string_view text) {
  std::string compact(text);
  std::erase(compact, ' ');
  return compact;
}

bool IsAsciiWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// An ASCII word boundary: a word byte on exactly one side, the ends of the text counting as
// non-word. Bytes of multi-byte characters are never word bytes.
bool AtWordBoundary(std::string_view text, size_t position) {
  bool before = position > 0 && IsAsciiWordByte(text[position - 1]);
  bool after = position < text.size() && IsAsciiWordByte(text[position]);
  return before != after;
}

// The white space the patterns skip: tab, line feed, form feed, carriage return and blank.
bool IsPatternSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Case-insensitive match of a lower-case ASCII word at `position`, the way case folding treats
// it: besides upper and lower case, the long s (U+017F) folds to "s" and the Kelvin sign to "k".
// Returns the bytes matched, or 0.
size_t MatchFolded(std::string_view text, size_t position, std::string_view word) {
  static constexpr std::string_view kLongS = "\xC5\xBF";
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  size_t start = position;
  for (char want : word) {
    if (position >= text.size()) return 0;
    char got = text[position];
    if (got >= 'A' && got <= 'Z') got = static_cast<char>(got - 'A' + 'a');
    if (got == want) {
      ++position;
    } else if (want == 's' && text.substr(position).starts_with(kLongS)) {
      position += kLongS.size();
    } else if (want == 'k' && text.substr(position).starts_with(kKelvin)) {
      position += kKelvin.size();
    } else {
      return 0;
    }
  }
  return position - start;
}

// Matches the rest of a pattern after its head, from `position`.
bool MatchesAfterHead(const DeviceNameValidator::ModelPattern& pattern, std::string_view text,
                      size_t position) {
  // The white space run is taken whole: neither a tail word nor a digit starts with white space,
  // so giving some of it back could never help.
  while (position < text.size() && IsPatternSpace(text[position])) ++position;
  auto digit_at = [&](size_t at) { return at < text.size() && IsAsciiDigit(text[at]); };
  if (pattern.tails.empty()) return !pattern.digit || digit_at(position);
  for (std::string_view tail : pattern.tails) {
    size_t length = MatchFolded(text, position, tail);
    if (length > 0 && (!pattern.digit || digit_at(position + length))) return true;
  }
  return false;
}

}  // namespace

bool DeviceNameValidator::ModelPattern::Matches(std::string_view text) const {
  for (size_t position = 0; position < text.size(); ++position) {
    if (!AtWordBoundary(text, position)) continue;
    for (std::string_view head : heads) {
      size_t length = MatchFolded(text, position, head);
      if (length > 0 && MatchesAfterHead(*this, text, position + length)) return true;
    }
  }
  return false;
}

DeviceNameValidator::DeviceNameValidator()
    : blacklist_(kBrandBlacklist),
      variations_(kCommonVariations),
      // Model names as people write them: "iPhone 12", "Galaxy S21", "Surface Pro".
      patterns_{
          // \b(iphone|ipad|macbook)\s*\d+
          {.heads = {"iphone", "ipad", "macbook"}, .digit = true},
          // \b(galaxy)\s*(s|note|tab)\d+
          {.heads = {"galaxy"}, .tails = {"s", "note", "tab"}, .digit = true},
          // \b(pixel)\s*\d+
          {.heads = {"pixel"}, .digit = true},
          // \b(surface)\s*(pro|book|laptop)
          {.heads = {"surface"}, .tails = {"pro", "book", "laptop"}},
          // \b(thinkpad|inspiron|pavilion)
          {.heads = {"thinkpad", "inspiron", "pavilion"}},
          // \b(ryzen|intel|corei)\s*\d+
          {.heads = {"ryzen", "intel", "corei"}, .digit = true},
      } {}

DeviceNameVerdict DeviceNameValidator::ValidateDeviceName(std::string_view name) const {
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) {
    return {.valid = false,
            .message = std::string(kEmptyNameMessage),
            .suggestions = SuggestAlternatives("")};
  }

  const std::string normalized = ToLower(trimmed);
  const std::vector<std::string_view> words = SplitWords(normalized);
  std::vector<std::string> violations;

  // Every check runs to the end and every hit is kept, duplicates included, so the message shows
  // each reason the name was refused.
  for (std::string_view word : words) {
    for (std::string_view entry : blacklist_) {
      if (word == entry) violations.emplace_back(entry);
    }
  }
  for (const auto& [variation, word] : variations_) {
    if (Contains(normalized, variation)) {
      violations.push_back(std::string(word) + " (variation: " + std::string(variation) + ")");
    }
  }
  if (words.size() <= kMaxWordsForPatterns) {
    for (const ModelPattern& pattern : patterns_) {
      if (pattern.Matches(normalized)) violations.emplace_back(kPatternViolation);
    }
  }
  const std::string compact = WithoutSpaces(normalized);
  for (std::string_view entry : blacklist_) {
    if (Contains(compact, WithoutSpaces(entry))) violations.emplace_back(entry);
  }

  if (violations.empty()) return {.valid = true};

  std::string message(kProhibitedMessage);
  for (size_t i = 0; i < violations.size(); ++i) {
    if (i > 0) message += ", ";
    message += violations[i];
  }
  std::string suggestion = GenerateSuggestion(name);
  std::vector<std::string> suggestions{suggestion};
  if (suggestion != kFallbackSuggestion) suggestions.emplace_back(kFallbackSuggestion);
  return {.valid = false, .message = std::move(message), .suggestions = std::move(suggestions)};
}

std::string DeviceNameValidator::GenerateSuggestion(std::string_view name) const {
  std::string suggestion;
  for (std::string_view word : SplitWords(name)) {
    if (word.size() <= kMaxDroppedWordLength) continue;
    const std::string lower = ToLower(word);
    bool blacklisted = std::any_of(blacklist_.begin(), blacklist_.end(),
                                   [&](std::string_view entry) { return Contains(lower, entry); });
    if (blacklisted) continue;
    if (!suggestion.empty()) suggestion += ' ';
    suggestion += word;
  }
  if (suggestion.empty()) return std::string(kFallbackSuggestion);
  return suggestion + std::string(kSuggestionSuffix);
}

std::vector<std::string> DeviceNameValidator::SuggestAlternatives(std::string_view name) const {
  std::vector<std::string> candidates;
  if (!name.empty()) {
    std::string own = GenerateSuggestion(name);
    if (!own.empty() && own != kSafeSuggestions.front()) candidates.push_back(std::move(own));
  }
  candidates.insert(candidates.end(), kSafeSuggestions.begin(), kSafeSuggestions.end());

  std::vector<std::string> chosen;
  for (std::string& candidate : candidates) {
    if (chosen.size() == kMaxAlternatives) break;
    if (std::find(chosen.begin(), chosen.end(), candidate) == chosen.end()) {
      chosen.push_back(std::move(candidate));
    }
  }
  return chosen;
}

}  // namespace tarnix::host
