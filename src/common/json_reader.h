// Decoding JSON into records: every member type-checked, missing members and nulls tolerated,
// and the first fault named by the member's path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tarnix::json {

// Reads the members of one JSON object into a record. A record's reader is a flat list of reads:
//
//   void ReadMembers(json::Reader& r, Tunnel& out) {
//     r.String("tunnelId", out.tunnel_id);
//     r.Integer("targetPort", out.target_port);
//     r.Object("owner", out.owner);  // a nested record, read by its own ReadMembers
//   }
//
// The rules every read follows: a missing member or a null leaves the field as it was; members
// nobody reads are ignored; a member of another type is a fault such as
// "\"data\".\"targetPort\": expected an integer, got string". The first fault is kept and every
// later read does nothing, so a reader never checks results between reads.
//
// Nested records are read by the record's `ReadMembers(json::Reader&, Record&)`, found by
// argument-dependent lookup, so it must be declared in the record's own namespace (for a record
// in an unnamed namespace, in that unnamed namespace); or the caller passes a read function.
//
// A reader lives for one decoding, on one thread; ReadInto makes the outermost one.
class Reader {
 public:
  // `object` is a JSON object that outlives the reader; `path` names it in faults ("" at the
  // top); faults go to `*fault`, shared with the nested readers.
  Reader(const Json& object, std::string path, std::string* fault);

  void String(const char* key, std::string& out);
  // A string, or nothing: a member of another type is skipped like a missing one. For services
  // whose answers are taken member by member.
  void LenientString(const char* key, std::string& out);
  void NullableString(const char* key, std::optional<std::string>& out);
  // Whole numbers in the range of int64_t; a fraction is as wrong as text is.
  void Integer(const char* key, int64_t& out);
  void NullableInteger(const char* key, std::optional<int64_t>& out);
  void Bool(const char* key, bool& out);
  // Any JSON number, whole or not.
  void Real(const char* key, double& out);
  void StringList(const char* key, std::vector<std::string>& out);
  // An object whose members are all strings, by name; entries already in `out` under other names
  // stay.
  void StringMap(const char* key, std::map<std::string, std::string>& out);

  struct ReadByLookup {
    template <typename Record>
    void operator()(Reader& reader, Record& out) const {
      ReadMembers(reader, out);
    }
  };

  template <typename Record, typename ReadFn = ReadByLookup>
  void Object(const char* key, Record& out, const ReadFn& read = {}) {
    const Json* value = Find(key);
    if (value == nullptr) return;
    if (!value->is_object()) return Mismatch(key, "an object", *value);
    Reader nested(*value, Path(key), fault_);
    read(nested, out);
  }

  // Absent (missing or null), or a record read from an object.
  template <typename Record, typename ReadFn = ReadByLookup>
  void NullableObject(const char* key, std::optional<Record>& out, const ReadFn& read = {}) {
    const Json* value = Find(key);
    if (value == nullptr) return;
    if (!value->is_object()) return Mismatch(key, "an object or null", *value);
    Record record;
    Reader nested(*value, Path(key), fault_);
    read(nested, record);
    if (ok()) out = std::move(record);
  }

  // An array of objects; a null element gives an empty record.
  template <typename Record, typename ReadFn = ReadByLookup>
  void ObjectList(const char* key, std::vector<Record>& out, const ReadFn& read = {}) {
    const Json* value = Find(key);
    if (value == nullptr) return;
    if (!value->is_array()) return Mismatch(key, "an array", *value);
    out.clear();
    for (size_t i = 0; i < value->size() && ok(); ++i) {
      const std::string element_key = std::string(key) + "[" + std::to_string(i) + "]";
      out.push_back(Element<Record>((*value)[i], element_key, read));
    }
  }

  // An object whose members are all records of one kind, by name; a null member gives an empty
  // record. Entries already in `out` under other names stay.
  template <typename Record, typename ReadFn = ReadByLookup>
  void ObjectMap(const char* key, std::map<std::string, Record>& out, const ReadFn& read = {}) {
    const Json* value = Find(key);
    if (value == nullptr) return;
    if (!value->is_object()) return Mismatch(key, "an object", *value);
    Reader entries(*value, Path(key), fault_);
    for (auto it = value->begin(); it != value->end() && ok(); ++it) {
      Record record = entries.Element<Record>(it.value(), it.key(), read);
      if (ok()) out[it.key()] = std::move(record);
    }
  }

  // The member itself, for values kept free-form; nullptr when missing.
  const Json* Raw(const char* key) const;

  // No fault so far.
  bool ok() const { return fault_->empty(); }

 private:
  // The member, or nullptr when it is missing, null, or an earlier read already failed.
  const Json* Find(const char* key) const;
  void ReadInteger(const char* key, std::string_view want, int64_t& out);
  // One record from an element of an array or object, named `key` in faults.
  template <typename Record, typename ReadFn>
  Record Element(const Json& element, const std::string& key, const ReadFn& read) {
    Record record;
    if (element.is_null()) return record;
    if (!element.is_object()) {
      Mismatch(key, "an object", element);
      return record;
    }
    Reader nested(element, Path(key), fault_);
    read(nested, record);
    return record;
  }
  std::string Path(std::string_view key) const;
  void Mismatch(std::string_view key, std::string_view want, const Json& got);
  void Fault(std::string_view key, std::string_view what);

  const Json& object_;
  std::string path_;
  std::string* fault_;
};

// Reads `value` into `record` with `read` (the record's ReadMembers unless given). A null reads
// nothing; a value that is not an object fails with "expected a JSON object, got <type>", a
// member of the wrong type with the reader's fault. On failure `record` may be partly filled.
template <typename Record, typename ReadFn = Reader::ReadByLookup>
Status ReadInto(const Json& value, Record& record, const ReadFn& read = {}) {
  if (value.is_null()) return Ok();
  if (!value.is_object()) return Fail("expected a JSON object, got {}", value.type_name());
  std::string fault;
  Reader reader(value, "", &fault);
  read(reader, record);
  if (!fault.empty()) return Fail(std::move(fault));
  return Ok();
}

// The record a parsed document holds, by the rules of ReadInto.
template <typename Record, typename ReadFn = Reader::ReadByLookup>
Result<Record> ReadDocument(const Json& document, const ReadFn& read = {}) {
  Record record;
  if (auto status = ReadInto(document, record, read); !status) {
    return std::unexpected(status.error());
  }
  return record;
}

// The record a JSON text holds: Parse's error for text that is not JSON (trailing bytes
// included), else ReadDocument's result.
template <typename Record, typename ReadFn = Reader::ReadByLookup>
Result<Record> Decode(std::string_view text, const ReadFn& read = {}) {
  auto document = Parse(text);
  if (!document) return std::unexpected(document.error());
  return ReadDocument<Record>(*document, read);
}

}  // namespace tarnix::json
