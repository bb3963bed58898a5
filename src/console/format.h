// Values as messages show them: durations as 2m0s, lists as [a b], records as {Name:value}.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnix::console {

// "2m0s", "4s", "1h0m0s", "1.5s", "250ms", "0s": hours, minutes and seconds with the fraction of a
// second trimmed of trailing zeros; below one second in ms, µs or ns.
std::string FormatDuration(std::chrono::nanoseconds duration);

// A size limit as people read it: "10 MiB", or "1500 bytes" for one that is no whole number of
// MiB.
std::string FormatSizeLimit(uint64_t bytes);

// Elements in square brackets separated by blanks: "[websocket https]"; "[]" when empty.
std::string FormatList(const std::vector<std::string>& items);

// A record with its field names, in field order: "{Name:Lisk Mainnet ChainId:1135}".
std::string FormatRecord(const std::vector<std::pair<std::string, std::string>>& fields);

// A map with its keys in ascending order: "map[a:1 b:2]".
std::string FormatMap(const std::map<std::string, std::string>& entries);

}  // namespace tarnix::console
