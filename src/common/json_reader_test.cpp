// The JSON reader: what each read takes, what it leaves alone, and how a fault names its member.
#include "common/json_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace tarnix::json {
namespace {

using ::testing::HasSubstr;

// This is a small nested record. The defaulted == lets whole decoded values be compared in one
// EXPECT_EQ.
struct Inner {
  std::string name;
  int64_t size = 0;
  bool operator==(const Inner&) const = default;
};

// There is one field for each kind of read the Reader offers, so one ReadMembers exercises them
// all.
struct Sample {
  std::string text;
  std::string lenient;
  std::optional<std::string> maybe_text;
  int64_t number = 0;
  std::optional<int64_t> maybe_number;
  bool flag = false;
  std::vector<std::string> words;
  Inner inner;
  std::optional<Inner> maybe_inner;
  std::vector<Inner> list;
  std::map<std::string, Inner> map;
  double real = 0;
  std::map<std::string, std::string> strings;
  bool operator==(const Sample&) const = default;
};

// Records in an unnamed namespace have their readers beside them, where lookup finds them.
void ReadMembers(Reader& r, Inner& out) {
  r.String("name", out.name);
  r.Integer("size", out.size);
}

// Each field is read under a camelCase key, in field order. The tests' JSON uses these keys.
void ReadMembers(Reader& r, Sample& out) {
  r.String("text", out.text);
  r.LenientString("lenient", out.lenient);
  r.NullableString("maybeText", out.maybe_text);
  r.Integer("number", out.number);
  r.NullableInteger("maybeNumber", out.maybe_number);
  r.Bool("flag", out.flag);
  r.StringList("words", out.words);
  r.Object("inner", out.inner);
  r.NullableObject("maybeInner", out.maybe_inner);
  r.ObjectList("list", out.list);
  r.ObjectMap("map", out.map);
  r.Real("real", out.real);
  r.StringMap("strings", out.strings);
}

TEST(JsonReader, ReadsEveryKindOfMember) {
  // The two integers are the bounds of int64_t. The smaller parses as signed and the larger as
  // unsigned, which still fits. The "unknown" members, at the top and inside "inner", are ignored.
  // The null list element and the null map member each give a default Inner.
  auto decoded = Decode<Sample>(R"({
    "text": "t", "lenient": "l", "maybeText": "m", "number": -9223372036854775808,
    "maybeNumber": 9223372036854775807, "flag": true, "words": ["a", "b"],
    "inner": {"name": "i", "size": 1, "unknown": [1]}, "maybeInner": {"size": 2},
    "list": [{"name": "x"}, null], "map": {"b": {"size": 3}, "a": null},
    "real": 0.5, "strings": {"B": "2", "A": ""},
    "unknown": {"deep": [null]}})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  // "maybeInner" has only a size, so its name stays empty. The maps are std::map, so the order
  // written here does not matter.
  const Sample want{.text = "t",
                    .lenient = "l",
                    .maybe_text = "m",
                    .number = INT64_MIN,
                    .maybe_number = INT64_MAX,
                    .flag = true,
                    .words = {"a", "b"},
                    .inner = {"i", 1},
                    .maybe_inner = Inner{"", 2},
                    .list = {{"x", 0}, {}},
                    .map = {{"a", {}}, {"b", {"", 3}}},
                    .real = 0.5,
                    .strings = {{"A", ""}, {"B", "2"}}};
  EXPECT_EQ(*decoded, want);
}

TEST(JsonReader, MissingMembersAndNullsLeaveFieldsAsTheyWere) {
  Sample before{.text = "t",
                .lenient = "l",
                .maybe_text = "m",
                .number = 7,
                .maybe_number = 8,
                .flag = true,
                .words = {"w"},
                .inner = {"i", 1},
                .maybe_inner = Inner{"j", 2},
                .list = {{"x", 3}},
                .map = {{"k", {"y", 4}}},
                .real = 1.5,
                .strings = {{"k", "v"}}};
  // The three texts are an empty object, a top-level null (ReadInto returns Ok without reading
  // anything) and an object whose every member is null.
  for (const char* text :
       {"{}", "null",
        R"({"text":null,"lenient":null,"maybeText":null,"number":null,"maybeNumber":null,)"
        R"("flag":null,"words":null,"inner":null,"maybeInner":null,"list":null,"map":null,)"
        R"("real":null,"strings":null})"}) {
    SCOPED_TRACE(text);
    // Copying gives each text the same fully filled record, so a field that any read changed would
    // show in the comparison.
    Sample sample = before;
    ASSERT_TRUE(ReadInto(*Parse(text), sample));
    EXPECT_EQ(sample, before);
  }
}

TEST(JsonReader, LenientStringSkipsOtherTypes) {
  // A number, an array and an object are each skipped without a fault, and the field keeps its
  // earlier value.
  for (const char* text : {R"({"lenient":5})", R"({"lenient":["x"]})", R"({"lenient":{}})"}) {
    Sample sample{.lenient = "kept"};
    ASSERT_TRUE(ReadInto(*Parse(text), sample)) << text;
    EXPECT_EQ(sample.lenient, "kept") << text;
  }
}

TEST(JsonReader, FaultsNameTheMember) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The first two cases fail in ReadInto before any member is read. The rest show how a path is
  // built. "number":1.5 fails as a non-integer, and 9223372036854775808 is one past INT64_MAX. In
  // "list":[null,{"name":5}] the null element is passed over and the fault names "list[1]" and
  // then its member.
  const Case cases[] = {
      {"[]", "expected a JSON object, got array"},
      {"\"text\"", "expected a JSON object, got string"},
      {R"({"text":1})", R"("text": expected a string, got number)"},
      {R"({"maybeText":[]})", R"("maybeText": expected a string or null, got array)"},
      {R"({"number":"1"})", R"("number": expected an integer, got string)"},
      {R"({"number":1.5})", R"("number": expected an integer, got number)"},
      {R"({"number":9223372036854775808})", R"("number": integer out of range)"},
      {R"({"maybeNumber":true})", R"("maybeNumber": expected an integer or null, got boolean)"},
      {R"({"flag":"true"})", R"("flag": expected a boolean, got string)"},
      {R"({"words":"a"})", R"("words": expected an array, got string)"},
      {R"({"words":["a",2]})", R"("words[1]": expected a string, got number)"},
      {R"({"inner":[]})", R"("inner": expected an object, got array)"},
      {R"({"inner":{"size":"x"}})", R"("inner"."size": expected an integer, got string)"},
      {R"({"maybeInner":1})", R"("maybeInner": expected an object or null, got number)"},
      {R"({"list":{}})", R"("list": expected an array, got object)"},
      {R"({"list":[{},3]})", R"("list[1]": expected an object, got number)"},
      {R"({"list":[null,{"name":5}]})", R"("list[1]"."name": expected a string, got number)"},
      {R"({"map":[]})", R"("map": expected an object, got array)"},
      {R"({"map":{"a":"x"}})", R"("map"."a": expected an object, got string)"},
      {R"({"map":{"a":{"size":true}}})", R"("map"."a"."size": expected an integer, got boolean)"},
      {R"({"real":"1.5"})", R"("real": expected a number, got string)"},
      {R"({"strings":[]})", R"("strings": expected an object, got array)"},
      {R"({"strings":{"a":"x","b":2}})", R"("strings"."b": expected a string, got number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = Decode<Sample>(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.want);
  }
}

TEST(JsonReader, TheFirstFaultStopsTheReading) {
  Sample sample;
  // "text" faults first. After that the "number" and "flag" reads do nothing, so only the first
  // fault is reported.
  Status status = ReadInto(*Parse(R"({"text":1,"number":"x","flag":true})"), sample);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), R"("text": expected a string, got number)");
  EXPECT_FALSE(sample.flag);  // read after the fault: left alone
}

TEST(JsonReader, TextThatIsNotOneJsonValueFails) {
  // The empty text, the non-JSON text and the valid object followed by extra bytes all fail in
  // Parse before any member is read. The library's "parse error" wording is kept once its prefix
  // is removed.
  for (const char* text : {"", "not json", R"({"text":"a"} x)"}) {
    auto decoded = Decode<Sample>(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_THAT(decoded.error().message(), HasSubstr("parse error")) << text;
  }
}

TEST(JsonReader, AReadFunctionInPlaceOfTheRecordsOwn) {
  // This lambda reads "label" into name and ignores the "name" member, which shows that the given
  // function replaces Inner's own ReadMembers.
  auto read_name = [](Reader& r, Inner& out) { r.String("label", out.name); };
  auto inner = Decode<Inner>(R"({"label":"a","name":"b"})", read_name);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->name, "a");

  // Here the record is the whole map, read by a lambda. ObjectMap passes read_name on to each
  // entry, so "x" gets name "c" and the size default of 0.
  auto whole = Decode<std::map<std::string, Inner>>(
      R"({"entries":{"x":{"label":"c"}}})", [&](Reader& r, std::map<std::string, Inner>& out) {
        r.ObjectMap("entries", out, read_name);
      });
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, (std::map<std::string, Inner>{{"x", {"c", 0}}}));
}

}  // namespace
}  // namespace tarnix::json
