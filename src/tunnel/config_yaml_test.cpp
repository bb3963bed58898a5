// "config.yml" as a record: read, written back in its own order, and refused when broken.
#include "tunnel/config_yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tunnel/files.h"

namespace tarnix::tunnel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The input carries a comment line and an unknown key "extra", both of which the reader drops. It
// also has a hostname "*", which only reads as text because it is quoted, and a last rule with
// neither hostname nor path.
TEST(TunnelConfigTest, ReadsAndWritesTheRecord) {
  auto config = ParseTunnelConfig(
      "# comment\ntunnel: tid\ncredentials-file: /c.json\nextra: 1\ningress:\n"
      "  - hostname: \"*\"\n    service: http://localhost:4222\n    path: /api\n"
      "  - service: http_status:404\n");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->tunnel_id, "tid");
  EXPECT_EQ(config->credentials_file, "/c.json");
  EXPECT_THAT(config->ingress, ElementsAre(IngressRule{"*", "http://localhost:4222", "/api"},
                                           IngressRule{"", "http_status:404", ""}));
  // On writing, the comment and "extra" are gone and the keys come out in the record's order. "*"
  // is quoted again because it starts with an indicator. The last rule's empty hostname and path
  // are left out, so it is written as a bare "- service:" line.
  EXPECT_EQ(EncodeTunnelConfig(*config),
            "tunnel: tid\ncredentials-file: /c.json\ningress:\n"
            "  - hostname: \"*\"\n    service: http://localhost:4222\n    path: /api\n"
            "  - service: http_status:404\n");
  // Reading the written text back must give a record equal to the first, compared by the defaulted
  // operator== over the three fields and every rule.
  auto again = ParseTunnelConfig(EncodeTunnelConfig(*config));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *config);

  // Each of these must be refused: an unclosed flow list, ingress given as a plain text, a
  // top-level sequence, and tunnel given a mapping. Only the shared prefix is checked here;
  // RefusesBrokenFilesWithTheLine checks each exact message.
  for (const char* broken : {"tunnel: [a", "ingress: text", "- a\n- b\n", "tunnel: {a: 1}"}) {
    auto parsed = ParseTunnelConfig(broken);
    ASSERT_FALSE(parsed) << broken;
    EXPECT_THAT(parsed.error().message(), ::testing::StartsWith("failed to parse config: "));
  }
  // Empty text is a valid file that reads as an empty record, not an error.
  auto empty = ParseTunnelConfig("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ingress.empty());
  // The writer still writes all three keys when they are empty. YamlScalar turns the empty
  // credentials text into "", and an ingress list with no rules is written in flow form as [].
  EXPECT_EQ(EncodeTunnelConfig(TunnelConfig{.tunnel_id = "t"}),
            "tunnel: t\ncredentials-file: \"\"\ningress: []\n");
}

// Each case is a style of hand-written YAML paired with the record it must read to. Only the three
// record fields are compared, so the keys the reader skips may hold anything.
TEST(TunnelConfigTest, ReadsTheYamlPeopleWrite) {
  struct Case {
    const char* name;
    std::string text;
    TunnelConfig want;
  };
  // The rule most cases end with: no hostname, no path, only the 404 status service.
  const IngressRule catch_all{.service = "http_status:404"};
  // Two worked block-scalar cases. "|+" keeps every trailing break, so "a" followed by two empty
  // lines reads as "a\n\n\n". "|2" fixes the indentation at two spaces, so the line "        x"
  // under "- service:" keeps two extra spaces and reads as "  x\n".
  const std::vector<Case> cases = {
      {"a byte order mark, CRLF line ends and both document markers",
       "\xef\xbb\xbf---\r\ntunnel: t\r\ningress:\r\n  - service: http_status:404\r\n...\r\n",
       {.tunnel_id = "t", .ingress = {catch_all}}},
      {"a sequence at its key's indentation, then another key",
       "tunnel: t\ningress:\n- hostname: a.example.com\n  service: http://localhost:1\n"
       "- service: http_status:404\ncredentials-file: /c.json\n",
       {.tunnel_id = "t",
        .credentials_file = "/c.json",
        .ingress = {{.hostname = "a.example.com", .service = "http://localhost:1"}, catch_all}}},
      {"a rule's mapping on the lines below its dash",
       "ingress:\n  -\n    hostname: h.example.com\n    service: s\n",
       {.ingress = {{.hostname = "h.example.com", .service = "s"}}}},
      {"double quotes with escapes, single quotes with a doubled quote",
       R"(tunnel: "a\"b\\c\n\t\x41\u00e9\U0001F600\uD83D\uDE00\/\ \_")"
       "\n"
       "credentials-file: 'it''s #not a comment'\n",
       {.tunnel_id = "a\"b\\c\n\tA\xc3\xa9\xf0\x9f\x98\x80\xf0\x9f\x98\x80/ \xc2\xa0",
        .credentials_file = "it's #not a comment"}},
      {"comments after white space end a value, a # inside a word does not",
       "# top\ntunnel: a#b   # the tunnel\n  # indented comment\ncredentials-file: c.json#x\n",
       {.tunnel_id = "a#b", .credentials_file = "c.json#x"}},
      {"null, ~ and empty values are empty; quoted ones are texts",
       "tunnel: ~\ncredentials-file:\ningress:\n  - hostname: null\n    service: \"null\"\n"
       "    path: ''\n",
       {.ingress = {{.service = "null"}}}},
      {"a list written as null has no rules", "tunnel: t\ningress: null\n", {.tunnel_id = "t"}},
      {"an empty flow list has no rules", "tunnel: t\ningress: []\n", {.tunnel_id = "t"}},
      {"other keys are skipped whatever they hold",
       "tunnel: t\nmetrics: localhost:2000\nloglevel: debug\nwarp-routing: {enabled: true}\n"
       "protocol: [quic, http2, {a: [1, 2]}]\nnotes: |\n  ingress: not this\n  - nor this\n"
       "folded: >-\n  text\n\n  more\noriginRequest:\n  connectTimeout: 30s\n  access:\n"
       "    required: true\n    teamName: x\ningress:\n  - hostname: h.example.com\n"
       "    originRequest:\n      noTLSVerify: true\n      httpHostHeader: \"x\"\n"
       "      headers: [a, b]\n      nested:\n        - one\n        - two: 2\n"
       "    service: http://localhost:1\n    extra: |+\n      kept\n\n  - service: "
       "http_status:404\n",
       {.tunnel_id = "t",
        .ingress = {{.hostname = "h.example.com", .service = "http://localhost:1"}, catch_all}}},
      {"flow collections over several lines with comments",
       "list: [a,   # first\n  b,\n  {c: d}\n]\nmap: {\n  x: 1,\n  \"y\":2\n}\ntunnel: t\n",
       {.tunnel_id = "t"}},
      {"a plain value over two lines folds into one",
       "tunnel: first\n  second\ncredentials-file: c\n",
       {.tunnel_id = "first second", .credentials_file = "c"}},
      {"quoted keys and a quoted value over two lines",
       "\"tunnel\": t\n'credentials-file': \"one\n  two\"\n",
       {.tunnel_id = "t", .credentials_file = "one two"}},
      {"block scalars as known values",
       "tunnel: |\n  tid\ncredentials-file: >-\n  /a\n  b\n",
       {.tunnel_id = "tid\n", .credentials_file = "/a b"}},
      {"a literal block scalar keeps its lines, a folded one joins its plain lines",
       "tunnel: |\n  a\n\n  b\n   c\ncredentials-file: >\n  a\n  b\n\n  c\n   d\n  e\n",
       {.tunnel_id = "a\n\nb\n c\n", .credentials_file = "a b\nc\n d\ne\n"}},
      {"block scalars keep, strip or indent as their headers say",
       "tunnel: |+\n  a\n\n\ncredentials-file: |-\n  b\n\ningress:\n  - service: |2\n        x\n",
       {.tunnel_id = "a\n\n\n", .credentials_file = "b", .ingress = {{.service = "  x\n"}}}},
      {"a whole document indented",
       "  tunnel: t\n  ingress:\n    - service: s\n",
       {.tunnel_id = "t", .ingress = {{.service = "s"}}}},
      {"values that other readers take for numbers and booleans stay texts",
       "tunnel: 123\ncredentials-file: true\n",
       {.tunnel_id = "123", .credentials_file = "true"}},
      {"only comments", "# nothing here\n\n   # still nothing\n", {}},
      {"only a start marker", "---\n", {}},
  };
  // The first case that fails to parse stops the test, printing its name and the reader's message;
  // the field checks that follow would mean nothing on a failed result.
  for (const Case& c : cases) {
    auto parsed = ParseTunnelConfig(c.text);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
    EXPECT_EQ(parsed->tunnel_id, c.want.tunnel_id) << c.name;
    EXPECT_EQ(parsed->credentials_file, c.want.credentials_file) << c.name;
    EXPECT_EQ(parsed->ingress, c.want.ingress) << c.name;
  }
}

TEST(TunnelConfigTest, RefusesBrokenFilesWithTheLine) {
  struct Case {
    std::string text;
    std::string want;  // the whole message after "failed to parse config: "
  };
  const std::vector<Case> cases = {
      {"tunnel: t\ntunnel: u\n", "line 2: the key \"tunnel\" appears twice"},
      {"ingress:\n  - service: a\n    service: b\n", "line 3: the key \"service\" appears twice"},
      {"x: {a: 1, a: 2}\n", "line 1: the key \"a\" appears twice"},
      {"tunnel: &anchor t\n", "line 1: anchors, aliases and tags are not supported"},
      {"tunnel: t\ncredentials-file: *anchor\n",
       "line 2: anchors, aliases and tags are not supported"},
      {"tunnel: !!str t\n", "line 1: anchors, aliases and tags are not supported"},
      {"x: [a, *b]\n", "line 1: anchors, aliases and tags are not supported"},
      {"tunnel: t\ningress: text\n", "line 2: ingress is not a list"},
      {"ingress: {service: s}\n", "line 1: ingress is not a list"},
      {"ingress:\n  - service: s\n  - just text\n", "line 3: an ingress rule is no mapping"},
      {"ingress:\n  - service: [a]\n", "line 2: service is not a text"},
      {"tunnel:\n  id: t\n", "line 2: tunnel is not a text"},
      {"- a\n- b\n", "line 1: the file is not a mapping"},
      {"just text\n", "line 1: the file is not a mapping"},
      {"tunnel: [a\n", "line 1: a flow collection (\"[\" or \"{\") is not closed"},
      {"x: {a: 1\ntunnel: t\n", "line 2: expected ',' or '}' in a flow collection"},
      {"x: [a b c}\n", "line 1: expected ',' or ']' in a flow collection"},
      {"tunnel: \"open\n", "line 1: a double-quoted value has no closing quote"},
      {"tunnel: 'open\n", "line 1: a single-quoted value has no closing quote"},
      {"tunnel: \"a\\qb\"\n", "line 1: an unknown escape \"\\q\""},
      {"tunnel: \"\\uD800x\"\n", "line 1: a lone UTF-16 surrogate"},
      {"tunnel: \"\\u12\"\n", "line 1: an escape needs 4 hexadecimal digits"},
      {"tunnel: \"\\U00110000\"\n", "line 1: an escape beyond Unicode"},
      {"tunnel: \"a\" b\n", "line 1: unexpected text after a value"},
      {"tunnel: a: b\n", "line 1: a mapping cannot start on the line of its key"},
      {"tunnel: a\n  b: c\n", "line 2: \": \" inside a plain value (quote the value)"},
      {"ingress: - service: s\n", "line 1: a sequence cannot start on the line of its key"},
      {"tunnel: t\n  ingress:\n", "line 2: \": \" inside a plain value (quote the value)"},
      {"ingress:\n  - service: s\n   bad: b\n", "line 3: unexpected indentation"},
      {"tunnel: t\nnot a key\n", "line 2: expected a key (\"name: value\")"},
      {"\ttunnel: t\n", "line 1: a tab in the indentation"},
      {"tunnel: t\n---\ntunnel: u\n", "line 2: more than one document"},
      {"tunnel: t\n...\nmore: x\n", "line 3: text after the end of the document"},
      {"tunnel: t\x01\n", "line 1: a control character (0x01)"},
      {"a: 1\n? complex\n", "line 2: expected a key (\"name: value\")"},
      {"tunnel: @t\n", "line 1: a value cannot start with '@'"},
      {"notes: |x\n  a\n", "line 1: a block scalar's header has text after it"},
      {std::string(100, '[') + std::string(100, ']'), "line 1: nested deeper than 64 levels"},
  };
  // The message is compared whole, prefix included, so any change to a cause's wording or to how
  // lines are counted must be made in these cases as well.
  for (const Case& c : cases) {
    auto parsed = ParseTunnelConfig(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), "failed to parse config: " + c.want) << c.text;
  }
}

TEST(TunnelConfigTest, BoundsHostileFiles) {
  // Block nesting as deep as flow nesting is refused at the same depth, before the stack grows.
  std::string deep;
  // Line n is indented n spaces and holds a key with no value, so each line opens a mapping one
  // level deeper than the last, 200 levels in all.
  for (int level = 0; level < 200; ++level) deep += std::string(level, ' ') + "a:\n";
  auto nested = ParseTunnelConfig(deep);
  ASSERT_FALSE(nested);
  EXPECT_THAT(nested.error().message(), HasSubstr("nested deeper than 64 levels"));
  // "- " repeated 200 times puts 200 nested sequences on one line under the key x.
  std::string dashes;
  for (int level = 0; level < 200; ++level) dashes += "- ";
  EXPECT_THAT(ParseTunnelConfig("x:\n  " + dashes + "a\n").error().message(),
              HasSubstr("nested deeper than 64 levels"));

  // "tunnel: t\n" is 10 bytes, plus 1 << 20 = 1048576 '#' bytes, gives 1048586 bytes, just over
  // the limit. This message, unlike every other, carries no line number.
  auto big = ParseTunnelConfig("tunnel: t\n" + std::string(1 << 20, '#'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "failed to parse config: the file is larger than 1048576 bytes");

  // Many keys in one mapping read in about linear time.
  std::string wide;
  // 40000 distinct keys, "k0" to "k39999", each with the value v. The test asserts only that the
  // parse succeeds.
  for (int key = 0; key < 40000; ++key) wide += "k" + std::to_string(key) + ": v\n";
  EXPECT_TRUE(ParseTunnelConfig(wide));
  // As do long runs of empty lines inside a folded block scalar.
  auto folded = ParseTunnelConfig("tunnel: >\n  a\n" + std::string(500000, '\n') + "   b\n");
  ASSERT_TRUE(folded) << folded.error().message();
  // Trace: the break after "a" plus the 500000 empty lines give 500001 breaks. They are all kept
  // because the next line, "   b", is indented one space deeper than the block's two. That extra
  // space stays in " b", and the default chomping keeps its final "\n".
  EXPECT_EQ(folded->tunnel_id, "a" + std::string(500001, '\n') + " b\n");

  // Every cut of a file that uses most of what the reader knows reads or fails with the form.
  const std::string rich =
      "\xef\xbb\xbf--- # start\r\ntunnel: \"t\\u00e9\"\r\ncredentials-file: 'c''s'\r\n"
      "x: [a, {b: \"c\", d: [e]}, 'f']\nnotes: |-\n  text\n  more\ningress:\n"
      "- hostname: h  # c\n  originRequest: {a: 1}\n  service: >\n    long\n    text\n"
      "- service: http_status:404\n...\n";
  // The whole rich text must parse first, so that any failure below belongs to a cut, not to the
  // full text.
  ASSERT_TRUE(ParseTunnelConfig(rich)) << ParseTunnelConfig(rich).error().message();
  // Every prefix is tried, from empty to the whole text, including cuts inside the byte order
  // mark, a CRLF pair, an escape or a quoted value. A prefix may parse, but if it fails its
  // message must carry a line number.
  for (size_t cut = 0; cut <= rich.size(); ++cut) {
    auto parsed = ParseTunnelConfig(std::string_view(rich).substr(0, cut));
    if (!parsed) {
      EXPECT_THAT(parsed.error().message(), StartsWith("failed to parse config: line ")) << cut;
    }
  }
}

// Each value must come out exactly as listed. "a#b" and say "hi" stay plain because '#' without a
// space before it and a quote that is not first mean nothing to a reader. "'q'" gets double quotes
// because it starts with a quote. "no" is quoted as a word readers take for a boolean.
TEST(TunnelConfigTest, QuotesOnlyWhereYamlNeedsIt) {
  struct Case {
    const char* value;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"http://localhost:4222", "http://localhost:4222"},
      {"http_status:404", "http_status:404"},
      {"/home/me/.cloudflared/t.json", "/home/me/.cloudflared/t.json"},
      {"a#b", "a#b"},
      {"3f2c8a9e-1b4d-4c6e", "3f2c8a9e-1b4d-4c6e"},
      {"b\xc3\xbc.example", "b\xc3\xbc.example"},
      {"*", "\"*\""},
      {"", "\"\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"true", "\"true\""},
      {"no", "\"no\""},
      {"123", "\"123\""},
      {"-1.5e3", "\"-1.5e3\""},
      {".inf", "\".inf\""},
      {"-x", "\"-x\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"end:", "\"end:\""},
      {" lead", "\" lead\""},
      {"say \"hi\"", "say \"hi\""},
      {"'q'", "\"'q'\""},
      {"line\nbreak\\", "\"line\\nbreak\\\\\""},
      {"tab\there\x01\x7f", "\"tab\\there\\x01\\x7f\""},
      {"a\xe2\x80\xa8"
       "b",
       "\"a\\Lb\""},
  };
  for (const Case& c : cases) EXPECT_EQ(YamlScalar(c.value), c.want) << c.value;
}

TEST(TunnelConfigTest, EveryWrittenValueReadsBackAsItself) {
  // The values are chosen to look like other YAML: indicators in first place, null and boolean
  // words in several cases, numbers in several notations, quotes, line breaks and control bytes.
  // The NUL byte is built with an explicit length of 8 so the string keeps it and the bytes after
  // it.
  const std::vector<std::string> values = {"",
                                           " ",
                                           " lead",
                                           "trail ",
                                           "a  b",
                                           "a: b",
                                           "a #b",
                                           "a#b",
                                           "#x",
                                           "-x",
                                           "- x",
                                           "--- x",
                                           "...",
                                           "? x",
                                           ": x",
                                           "end:",
                                           "null",
                                           "Null",
                                           "~",
                                           "true",
                                           "FALSE",
                                           "yes",
                                           "off",
                                           "123",
                                           "-1.5e3",
                                           "0x1F",
                                           "0o17",
                                           ".inf",
                                           ".NaN",
                                           "1:30",
                                           "*",
                                           "&a",
                                           "!t",
                                           "|",
                                           ">",
                                           "%x",
                                           "@x",
                                           "`x",
                                           "[a]",
                                           "{a: 1}",
                                           "a, b",
                                           "'q'",
                                           "\"dq\"",
                                           "a\"b",
                                           "it's",
                                           "back\\slash",
                                           "line\nbreak",
                                           "\n",
                                           "cr\r\nlf",
                                           "tab\there",
                                           std::string("nul\0byte", 8),
                                           "\x01\x1f\x7f",
                                           "b\xc3\xbc.example",
                                           "\xe6\x97\xa5\xe6\x9c\xac",
                                           "\xf0\x9f\x98\x80",
                                           "\xc2\x85",
                                           "x\xe2\x80\xa8y",
                                           "\xe2\x80\xa9",
                                           "\xef\xbb\xbf"
                                           "bom",
                                           "http://localhost:4222",
                                           "http_status:404",
                                           "unix:/var/run/x.sock"};
  for (const std::string& value : values) {
    // One value goes into all five text fields at once, so it is checked both as a top-level value
    // and inside a rule's mapping under a dash. The empty value uses "h" as its hostname instead.
    const TunnelConfig config{
        .tunnel_id = value,
        .credentials_file = value,
        .ingress = {{.hostname = value.empty() ? "h" : value, .service = value, .path = value}}};
    const std::string text = EncodeTunnelConfig(config);
    auto parsed = ParseTunnelConfig(text);
    ASSERT_TRUE(parsed) << text << parsed.error().message();
    EXPECT_EQ(*parsed, config) << text;
  }
}

// Both writers in tunnel/files.h must produce text this reader accepts.
TEST(TunnelConfigTest, TheSetUpsFilesReadBack) {
  auto reconfigured = ComposeReconfiguredYaml("123", "/h/tid.json", "abc.tunnel.test", 8080);
  ASSERT_TRUE(reconfigured);
  auto parsed = ParseTunnelConfig(*reconfigured);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->tunnel_id, "123");
  EXPECT_THAT(parsed->ingress, ElementsAre(IngressRule{.hostname = "abc.tunnel.test",
                                                       .service = "http://localhost:8080"},
                                           IngressRule{.service = "http_status:404"}));

  // defaults is passed as an out parameter; this test does not check it.
  bool defaults = false;
  // The rules from the JSON document use values that would misread unquoted: "a: b", "*" and
  // "#404". The extra rule's hostname is the word null.
  auto composed = ComposeConfigYaml(
      "t", "/h/t.json",
      *json::Parse(R"({"ingress":[{"hostname":"a: b","service":"*"},{"service":"#404"}]})"),
      {{.hostname = "null", .service = "http://localhost:1"}}, &defaults);
  ASSERT_TRUE(composed);
  parsed = ParseTunnelConfig(*composed);
  ASSERT_TRUE(parsed) << *composed << parsed.error().message();
  // The extra rule is expected after the document's first rule and before its "#404" catch-all.
  EXPECT_THAT(parsed->ingress,
              ElementsAre(IngressRule{.hostname = "a: b", .service = "*"},
                          IngressRule{.hostname = "null", .service = "http://localhost:1"},
                          IngressRule{.service = "#404"}));
}

}  // namespace
}  // namespace tarnix::tunnel
