// The member reads of json::Reader.
#include "common/json_reader.h"

#include <fmt/format.h>

#include <limits>

namespace tarnix::json {

Reader::Reader(const Json& object, std::string path, std::string* fault)
    : object_(object), path_(std::move(path)), fault_(fault) {}

// A missing or null member leaves `out` as it was. A member of another type records a Mismatch and
// leaves `out` untouched, and `return Mismatch(...)` compiles because Mismatch returns void.
void Reader::String(const char* key, std::string& out) {
  const Json* value = Find(key);
  if (value == nullptr) return;
  if (!value->is_string()) return Mismatch(key, "a string", *value);
  out = value->get<std::string>();
}

// This read never records a fault. After an earlier fault it still does nothing, because Find then
// returns nullptr.
void Reader::LenientString(const char* key, std::string& out) {
  const Json* value = Find(key);
  if (value != nullptr && value->is_string()) out = value->get<std::string>();
}

void Reader::NullableString(const char* key, std::optional<std::string>& out) {
  const Json* value = Find(key);
  if (value == nullptr) return;
  if (!value->is_string()) return Mismatch(key, "a string or null", *value);
  out = value->get<std::string>();
}

void Reader::Integer(const char* key, int64_t& out) { ReadInteger(key, "an integer", out); }

void Reader::NullableInteger(const char* key, std::optional<int64_t>& out) {
  // The member is checked first so that a missing or null member leaves `out` unchanged instead of
  // resetting it. The number goes into a local, and `out` is set only if ReadInteger added no
  // fault.
  if (Find(key) == nullptr) return;
  int64_t number = 0;
  ReadInteger(key, "an integer or null", number);
  if (ok()) out = number;
}

void Reader::Bool(const char* key, bool& out) {
  const Json* value = Find(key);
  if (value == nullptr) return;
  if (!value->is_boolean()) return Mismatch(key, "a boolean", *value);
  out = value->get<bool>();
}

void Reader::Real(const char* key, double& out) {
  const Json* value = Find(key);
  if (value == nullptr) return;
  if (!value->is_number()) return Mismatch(key, "a number", *value);
  out = value->get<double>();
}

void Reader::StringMap(const char* key, std::map<std::string, std::string>& out) {
  const Json* value = Find(key);
  if (value == nullptr) return;
  if (!value->is_object()) return Mismatch(key, "an object", *value);
  // Entries are written as they are read. A non-string member further on therefore leaves the
  // earlier entries already stored in `out`.
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (!it.value().is_string()) {
      // The fault goes through a reader of the inner object so its path names the member inside
      // it, e.g. "strings"."b". That reader shares fault_, so the fault lands where this reader's
      // would.
      Reader entries(*value, Path(key), fault_);
      return entries.Mismatch(it.key(), "a string", it.value());
    }
    out[it.key()] = it.value().get<std::string>();
  }
}

void Reader::StringList(const char* key, std::vector<std::string>& out) {
  const Json* value = Find(key);
  if (value == nullptr) return;
  if (!value->is_array()) return Mismatch(key, "an array", *value);
  // The list is cleared only after the type check, so "words":"a" keeps the old list. A bad
  // element keeps the elements read before it.
  out.clear();
  for (size_t i = 0; i < value->size(); ++i) {
    const Json& element = (*value)[i];
    if (!element.is_string()) {
      return Mismatch(fmt::format("{}[{}]", key, i), "a string", element);
    }
    out.push_back(element.get<std::string>());
  }
}

const Json* Reader::Raw(const char* key) const {
  // Unlike Find, this neither checks ok() nor hides a null member.
  auto found = object_.find(key);
  return found == object_.end() ? nullptr : &*found;
}

const Json* Reader::Find(const char* key) const {
  if (!ok()) return nullptr;
  const Json* value = Raw(key);
  // A null member is treated exactly like a missing one, which is how every read leaves its field
  // alone for null.
  return value == nullptr || value->is_null() ? nullptr : value;
}

void Reader::ReadInteger(const char* key, std::string_view want, int64_t& out) {
  const Json* value = Find(key);
  if (value == nullptr) return;
  // The unsigned case is tested first. Non-negative integers can come in unsigned, and
  // 9223372036854775808, one past INT64_MAX, must be reported as out of range rather than cast.
  // Negative numbers and the remaining whole numbers take the signed path, and a fraction such as
  // 1.5 fails is_number_integer and is reported as "got number".
  if (value->is_number_unsigned()) {
    if (value->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return Fault(key, "integer out of range");
    }
    out = int64_t(value->get<uint64_t>());
    return;
  }
  if (!value->is_number_integer()) return Mismatch(key, want, *value);
  out = value->get<int64_t>();
}

std::string Reader::Path(std::string_view key) const {
  // At the top the path is empty and "size" becomes "\"size\"". Inside "\"inner\"" it becomes
  // "\"inner\".\"size\"". Array keys such as list[1] are quoted whole.
  return path_.empty() ? fmt::format("\"{}\"", key) : fmt::format("{}.\"{}\"", path_, key);
}

void Reader::Mismatch(std::string_view key, std::string_view want, const Json& got) {
  Fault(key, fmt::format("expected {}, got {}", want, got.type_name()));
}

void Reader::Fault(std::string_view key, std::string_view what) {
  // Only the first fault is stored. Any later Fault, from this reader or a nested one sharing
  // fault_, is dropped.
  if (ok()) *fault_ = fmt::format("{}: {}", Path(key), what);
}

}  // namespace tarnix::json
