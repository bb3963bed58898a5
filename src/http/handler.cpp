// The request accessors and the two answer forms every route uses.
#include "http/handler.h"

#include "http/text.h"

namespace tarnix::http {
namespace {

// Builds a response whose first header is always Content-Type; the callers below append any
// further headers after it.
Response WithBody(int status, std::string content_type, std::string body) {
  Response response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

}  // namespace

// Scans in received order, so a repeated header yields its first value; names compare through
// EqualFold.
std::optional<std::string> ServerRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

// Names compare exactly. PathPattern::Match never records an empty value, so an empty result means
// the pattern has no such variable.
std::string ServerRequest::PathValue(std::string_view name) const {
  for (const auto& [key, value] : path_values) {
    if (key == name) return value;
  }
  return "";
}

// Nullopt tells an absent parameter apart from one sent empty ("?x="), and the first of repeated
// values wins.
std::optional<std::string> ServerRequest::QueryValue(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

Response JsonResponse(const json::OrderedJson& value, int status) {
  return WithBody(status, "application/json", json::Encode(value) + "\n");
}

Response JsonResponse(const json::Json& value, int status) {
  return WithBody(status, "application/json", json::Encode(value) + "\n");
}

Response TextError(int status, std::string_view text) {
  Response response = WithBody(status, "text/plain; charset=utf-8", std::string(text) + "\n");
  // Added after Content-Type, so the response carries two headers.
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return response;
}

Response NotFound() { return TextError(404, "404 page not found"); }

}  // namespace tarnix::http
