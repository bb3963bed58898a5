// JSON text the way peers and stored files expect it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "common/error.h"

namespace tarnix::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Encodes with `indent` blanks per level (negative: compact), "<", ">" and "&" escaped as
// \u003c, \u003e and \u0026 so the text is safe inside HTML, invalid UTF-8 replaced by U+FFFD.
// No final line break. Object members keep the order of the value: OrderedJson keeps insertion
// order, Json sorts its keys.
std::string Encode(const OrderedJson& value, int indent = -1);
std::string Encode(const Json& value, int indent = -1);

// Parses JSON text; the error says what is wrong and where, without the library's prefix.
Result<Json> Parse(std::string_view text);
Result<OrderedJson> ParseOrdered(std::string_view text);

// The text of a library exception without its "[json.exception.xxx.nnn] " prefix.
std::string ExceptionText(const std::exception& exception);

}  // namespace tarnix::json
