// JSON encoding with HTML-safe escapes, and parsing with clean error texts.
#include "common/json.h"

namespace tarnix::json {
namespace {

// "<", ">" and "&" can only occur inside strings in JSON text, so replacing them everywhere
// escapes exactly the string contents.
std::string EscapeHtml(std::string text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        escaped += "\\u003c";
        break;
      case '>':
        escaped += "\\u003e";
        break;
      case '&':
        escaped += "\\u0026";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

template <typename Value>
Result<Value> ParseAs(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const std::exception& exception) {
    return Fail(ExceptionText(exception));
  }
}

}  // namespace

std::string Encode(const OrderedJson& value, int indent) {
  return EscapeHtml(value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace));
}

std::string Encode(const Json& value, int indent) {
  return EscapeHtml(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

Result<Json> Parse(std::string_view text) { return ParseAs<Json>(text); }
Result<OrderedJson> ParseOrdered(std::string_view text) { return ParseAs<OrderedJson>(text); }

std::string ExceptionText(const std::exception& exception) {
  std::string text = exception.what();
  if (text.starts_with("[json.exception.")) {
    if (size_t end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

}  // namespace tarnix::json
