// Reading and writing "config.yml" as a record: a reader of the YAML people and the set-up write
// in this file (block and flow collections, the three scalar styles, block scalars, comments),
// and the writer of the record.
#include "tunnel/config_yaml.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

namespace tarnix::tunnel {
namespace {

// The ingress API reads this file on request: a hostile file gets a bounded reader, which never
// recurses deeper than kMaxYamlDepth collections.
constexpr size_t kMaxYamlBytes = 1 << 20;
constexpr int kMaxYamlDepth = 64;

// A node of the document. Plain "~", "null" and empty values are kNull; quoted ones are texts.
struct YamlNode {
  enum class Kind { kNull, kScalar, kMapping, kSequence };
  Kind kind = Kind::kNull;
  int line = 0;  // 1-based, where the node starts
  std::string text;
  std::vector<std::pair<std::string, YamlNode>> entries;  // kMapping, in document order
  std::vector<YamlNode> items;                            // kSequence
};

// Thrown inside the reader only and turned into an Error at its edge: the reader is recursive,
// and unwinding is the plainest way out of any depth.
struct YamlError {
  int line;
  std::string cause;
};

[[noreturn]] void ThrowAt(int line, std::string cause) { throw YamlError{line, std::move(cause)}; }

bool IsBlankChar(char c) { return c == ' ' || c == '\t'; }
bool IsFlowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

bool IsNullText(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

class YamlReader {
 public:
  explicit YamlReader(std::string_view text) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\n' && text[i] != '\r') continue;
      lines_.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
    if (start < text.size()) lines_.push_back(text.substr(start));
  }

  YamlNode ReadDocument() {
    size_t line = NextContent(0);
    // Directives may come before the start marker; none changes how this file reads.
    while (line < lines_.size() && lines_[line].starts_with('%')) line = NextContent(line + 1);
    YamlNode root{.line = Number(line)};
    bool have_root = false;
    if (line < lines_.size() && IsMarker(line, "---")) {
      size_t after = 3;
      SkipSpaces(line, after);
      if (!RestIsBlank(line, after)) {
        // "--- value": the document is that one value on the marker's line.
        root = ReadInline(line, after, -1, 0);
        have_root = true;
        line = NextContent(cursor_);
      } else {
        line = NextContent(line + 1);
      }
    }
    if (!have_root && line < lines_.size() && !IsMarker(line, "---") && !IsMarker(line, "...")) {
      root = ReadBlockNode(line, static_cast<size_t>(Indent(line)), -1, 0);
      line = NextContent(cursor_);
    }
    if (line < lines_.size() && IsMarker(line, "...")) {
      if (!RestIsBlank(line, 3)) ThrowAt(Number(line), "text after the document end marker");
      line = NextContent(line + 1);
    }
    if (line < lines_.size()) {
      ThrowAt(Number(line), IsMarker(line, "---") ? "more than one document"
                                                  : "text after the end of the document");
    }
    return root;
  }

 private:
  static int Number(size_t line) { return static_cast<int>(line + 1); }

  char At(size_t line, size_t column) const {
    return column < lines_[line].size() ? lines_[line][column] : '\0';
  }

  // A document marker: "---" or "..." at the line's start, alone or followed by white space.
  bool IsMarker(size_t line, std::string_view marker) const {
    std::string_view text = lines_[line];
    return text.starts_with(marker) && (text.size() == 3 || IsBlankChar(text[3]));
  }

  void SkipSpaces(size_t line, size_t& column) const {
    while (IsBlankChar(At(line, column))) ++column;
  }

  // Nothing but white space and a comment from `column` on.
  bool RestIsBlank(size_t line, size_t column) const {
    SkipSpaces(line, column);
    return column >= lines_[line].size() || lines_[line][column] == '#';
  }

  // The first line from `line` on that holds more than white space and a comment.
  size_t NextContent(size_t line) const {
    while (line < lines_.size() && RestIsBlank(line, 0)) ++line;
    return line;
  }

  // The spaces before a content line's text; a tab there is refused, as YAML indents with spaces.
  int Indent(size_t line) const {
    size_t column = 0;
    while (At(line, column) == ' ') ++column;
    if (At(line, column) == '\t') ThrowAt(Number(line), "a tab in the indentation");
    return static_cast<int>(column);
  }

  // "-", "?" or ":" followed by white space or the line's end.
  bool IsIndicator(size_t line, size_t column, char indicator) const {
    const char next = At(line, column + 1);
    return At(line, column) == indicator && (next == '\0' || IsBlankChar(next));
  }

  static void CheckDepth(int depth, int line) {
    if (depth > kMaxYamlDepth)
      ThrowAt(line, fmt::format("nested deeper than {} levels", kMaxYamlDepth));
  }

  // A node in block context that starts at `column` of `line`, where `column` is also the
  // indentation of a collection starting there; `parent` is the indentation of the enclosing
  // collection. Leaves cursor_ at the line after the node.
  YamlNode ReadBlockNode(size_t line, size_t column, int parent, int depth) {
    if (IsIndicator(line, column, '-')) return ReadBlockSequence(line, column, depth + 1);
    if (KeyEnd(line, column)) return ReadBlockMapping(line, column, depth + 1);
    return ReadInline(line, column, parent, depth);
  }

  // Where the ':' of a mapping key that starts at `column` is, or 0 when the line has no key
  // there. Keys are scalars on one line.
  size_t KeyEnd(size_t line, size_t column) const {
    const char first = At(line, column);
    size_t end = column;
    if (first == '"' || first == '\'') {
      end = column + 1;
      while (end < lines_[line].size()) {
        const char c = lines_[line][end];
        if (first == '"' && c == '\\') {
          end += 2;
          continue;
        }
        if (c == first) {
          if (first == '\'' && At(line, end + 1) == '\'') {
            end += 2;
            continue;
          }
          break;
        }
        ++end;
      }
      if (end >= lines_[line].size()) return 0;
      ++end;
      SkipSpaces(line, end);
      return IsIndicator(line, end, ':') ? end : 0;
    }
    if (!CanStartPlain(line, column, false)) return 0;
    for (end = column; end < lines_[line].size(); ++end) {
      const char c = lines_[line][end];
      if (c == '#' && end > column && IsBlankChar(lines_[line][end - 1])) return 0;
      if (IsIndicator(line, end, ':')) return end;
    }
    return 0;
  }

  // Whether a plain scalar may start here: not with an indicator character, and "-", "?", ":"
  // only when text follows them directly.
  bool CanStartPlain(size_t line, size_t column, bool flow) const {
    const char c = At(line, column);
    if (c == '\0' || IsBlankChar(c)) return false;
    if (std::string_view("#,[]{}&*!|>'\"%@`").find(c) != std::string_view::npos) return false;
    if (c == '-' || c == '?' || c == ':') {
      const char next = At(line, column + 1);
      return next != '\0' && !IsBlankChar(next) && !(flow && IsFlowIndicator(next));
    }
    return true;
  }

  YamlNode ReadBlockMapping(size_t line, size_t column, int depth) {
    CheckDepth(depth, Number(line));
    YamlNode node{.kind = YamlNode::Kind::kMapping, .line = Number(line)};
    const int indent = static_cast<int>(column);
    std::set<std::string> keys;
    while (true) {
      const size_t colon = KeyEnd(line, column);
      if (colon == 0) ThrowAt(Number(line), "expected a key (\"name: value\")");
      std::string key = KeyText(line, column, colon);
      if (!keys.insert(key).second) {
        ThrowAt(Number(line), fmt::format("the key \"{}\" appears twice", key));
      }
      YamlNode value = ReadValueAfter(line, colon + 1, indent, true, depth);
      node.entries.emplace_back(std::move(key), std::move(value));
      const size_t next = NextContent(cursor_);
      if (next >= lines_.size() || IsMarker(next, "---") || IsMarker(next, "...")) break;
      const int next_indent = Indent(next);
      if (next_indent < indent) break;
      if (next_indent > indent) ThrowAt(Number(next), "unexpected indentation");
      line = next;
      column = static_cast<size_t>(indent);
    }
    return node;
  }

  std::string KeyText(size_t line, size_t column, size_t colon) {
    const char first = At(line, column);
    if (first == '"' || first == '\'') {
      size_t end_line = line;
      size_t end_column = column;
      std::string text = ReadQuoted(end_line, end_column);
      return text;
    }
    size_t end = colon;
    while (end > column && IsBlankChar(lines_[line][end - 1])) --end;
    return std::string(lines_[line].substr(column, end - column));
  }

  YamlNode ReadBlockSequence(size_t line, size_t column, int depth) {
    CheckDepth(depth, Number(line));
    YamlNode node{.kind = YamlNode::Kind::kSequence, .line = Number(line)};
    const int indent = static_cast<int>(column);
    while (true) {
      node.items.push_back(ReadValueAfter(line, column + 1, indent, false, depth));
      const size_t next = NextContent(cursor_);
      if (next >= lines_.size() || IsMarker(next, "---") || IsMarker(next, "...")) break;
      const int next_indent = Indent(next);
      if (next_indent < indent) break;
      if (next_indent > indent) ThrowAt(Number(next), "unexpected indentation");
      // A sequence written at its key's indentation ends where the mapping's next key starts.
      if (!IsIndicator(next, column, '-')) break;
      line = next;
    }
    return node;
  }

  // The value after a mapping's ':' or a sequence's '-' at `column`: on the same line, or on the
  // lines below, indented more than `indent` (a mapping's value may also be a sequence at the
  // mapping's own indentation).
  YamlNode ReadValueAfter(size_t line, size_t column, int indent, bool mapping_value, int depth) {
    SkipSpaces(line, column);
    if (!RestIsBlank(line, column)) {
      if (mapping_value) {
        if (IsIndicator(line, column, '-')) {
          ThrowAt(Number(line), "a sequence cannot start on the line of its key");
        }
        return ReadInline(line, column, indent, depth);
      }
      return ReadBlockNode(line, column, indent, depth);
    }
    const size_t next = NextContent(line + 1);
    cursor_ = line + 1;
    if (next >= lines_.size() || IsMarker(next, "---") || IsMarker(next, "...")) {
      return YamlNode{.line = Number(line)};
    }
    const int next_indent = Indent(next);
    if (next_indent > indent)
      return ReadBlockNode(next, static_cast<size_t>(next_indent), indent, depth);
    if (mapping_value && next_indent == indent && IsIndicator(next, next_indent, '-')) {
      return ReadBlockSequence(next, static_cast<size_t>(next_indent), depth + 1);
    }
    return YamlNode{.line = Number(line)};
  }

  // A scalar, a flow collection or a block scalar starting at `column`; nothing but a comment may
  // follow it on its last line.
  YamlNode ReadInline(size_t line, size_t column, int parent, int depth) {
    const char c = At(line, column);
    YamlNode node{.line = Number(line)};
    if (c == '&' || c == '*' || c == '!') {
      ThrowAt(Number(line), "anchors, aliases and tags are not supported");
    }
    if (c == '|' || c == '>') return ReadBlockScalar(line, column, parent);
    if (c == '[' || c == '{') {
      size_t end_line = line;
      size_t end_column = column;
      node = ReadFlow(end_line, end_column, depth + 1);
      EndOfValue(end_line, end_column);
      return node;
    }
    if (c == '"' || c == '\'') {
      size_t end_line = line;
      size_t end_column = column;
      node.kind = YamlNode::Kind::kScalar;
      node.text = ReadQuoted(end_line, end_column);
      EndOfValue(end_line, end_column);
      return node;
    }
    if (c == '?' && IsIndicator(line, column, '?'))
      ThrowAt(Number(line), "complex keys are not supported");
    if (!CanStartPlain(line, column, false)) {
      ThrowAt(Number(line), fmt::format("a value cannot start with '{}'", c));
    }
    return ReadPlainBlock(line, column, parent);
  }

  void EndOfValue(size_t line, size_t column) {
    if (!RestIsBlank(line, column)) ThrowAt(Number(line), "unexpected text after a value");
    cursor_ = line + 1;
  }

  // A plain scalar in block context; its further lines are indented more than `parent` and are
  // folded into one line.
  YamlNode ReadPlainBlock(size_t line, size_t column, int parent) {
    YamlNode node{.line = Number(line)};
    std::string text;
    size_t empty_lines = 0;
    bool first = true;
    size_t current = line;
    while (true) {
      std::string_view part = lines_[current];
      size_t end = column;
      bool comment = false;
      for (; end < part.size(); ++end) {
        if (part[end] == '#' && end > column && IsBlankChar(part[end - 1])) {
          comment = true;
          break;
        }
        if (IsIndicator(current, end, ':')) {
          ThrowAt(Number(current), first ? "a mapping cannot start on the line of its key"
                                         : "\": \" inside a plain value (quote the value)");
        }
      }
      while (end > column && IsBlankChar(part[end - 1])) --end;
      if (!first) text += empty_lines > 0 ? std::string(empty_lines, '\n') : std::string(" ");
      text += part.substr(column, end - column);
      first = false;
      cursor_ = current + 1;
      if (comment) break;
      // The next line continues the scalar when it is indented more than the parent and is no
      // comment; empty lines between become line breaks.
      size_t next = current + 1;
      empty_lines = 0;
      while (next < lines_.size() &&
             std::all_of(lines_[next].begin(), lines_[next].end(), IsBlankChar)) {
        ++next;
        ++empty_lines;
      }
      if (next >= lines_.size() || IsMarker(next, "---") || IsMarker(next, "...")) break;
      size_t indent = 0;
      while (IsBlankChar(At(next, indent))) ++indent;
      size_t spaces = 0;
      while (At(next, spaces) == ' ') ++spaces;
      if (static_cast<int>(spaces) <= parent || At(next, indent) == '#') break;
      current = next;
      column = indent;
    }
    if (!IsNullText(text)) {
      node.kind = YamlNode::Kind::kScalar;
      node.text = std::move(text);
    }
    return node;
  }

  // "|" or ">" with an optional chomping indicator and indentation digit, then the lines
  // indented more than `parent`.
  YamlNode ReadBlockScalar(size_t line, size_t column, int parent) {
    const bool literal = At(line, column) == '|';
    char chomp = 'c';
    int explicit_indent = 0;
    size_t at = column + 1;
    for (int i = 0; i < 2; ++i) {
      const char c = At(line, at);
      if ((c == '+' || c == '-') && chomp == 'c') {
        chomp = c;
        ++at;
      } else if (c >= '1' && c <= '9' && explicit_indent == 0) {
        explicit_indent = c - '0';
        ++at;
      }
    }
    if (!IsBlankChar(At(line, at)) && At(line, at) != '\0') {
      ThrowAt(Number(line), "a block scalar's header has text after it");
    }
    if (!RestIsBlank(line, at)) ThrowAt(Number(line), "a block scalar's header has text after it");
    const int base = std::max(parent, 0);
    int indent = explicit_indent > 0 ? base + explicit_indent : -1;
    std::vector<std::string_view> body;
    size_t current = line + 1;
    for (; current < lines_.size(); ++current) {
      std::string_view text = lines_[current];
      size_t spaces = 0;
      while (spaces < text.size() && text[spaces] == ' ') ++spaces;
      const bool blank = spaces == text.size();
      if (blank) {
        body.push_back(static_cast<int>(text.size()) > indent && indent >= 0
                           ? text.substr(static_cast<size_t>(indent))
                           : std::string_view());
        continue;
      }
      if (indent < 0) {
        if (static_cast<int>(spaces) <= parent) break;
        indent = static_cast<int>(spaces);
      }
      if (static_cast<int>(spaces) < indent) break;
      body.push_back(text.substr(static_cast<size_t>(indent)));
    }
    cursor_ = current;
    // Trailing empty lines belong to the chomping, not the text.
    size_t kept = body.size();
    while (kept > 0 && body[kept - 1].empty()) --kept;
    std::string out;
    // Line breaks are kept, except that a folded scalar joins two lines of text that start without
    // indentation: with a space when they are adjacent, otherwise with one break per empty line.
    bool have_previous = false;
    bool previous_normal = false;
    size_t empty_lines = 0;
    for (size_t i = 0; i < kept; ++i) {
      const std::string_view part = body[i];
      if (part.empty()) {
        ++empty_lines;
        continue;
      }
      const bool normal = !IsBlankChar(part[0]);
      if (!have_previous) {
        out.append(empty_lines, '\n');
      } else if (!literal && previous_normal && normal) {
        out += empty_lines == 0 ? std::string(" ") : std::string(empty_lines, '\n');
      } else {
        out.append(empty_lines + 1, '\n');
      }
      out += part;
      have_previous = true;
      previous_normal = normal;
      empty_lines = 0;
    }
    if (chomp != '-' && kept > 0) out += '\n';
    if (chomp == '+') out.append(body.size() - kept, '\n');
    return YamlNode{.kind = YamlNode::Kind::kScalar, .line = Number(line), .text = std::move(out)};
  }

  // A quoted scalar from the quote at (line, column), which may go on over further lines; leaves
  // (line, column) after its closing quote.
  std::string ReadQuoted(size_t& line, size_t& column) {
    const char quote = At(line, column);
    const int start = Number(line);
    std::string out;
    ++column;
    while (true) {
      if (column >= lines_[line].size()) {
        // A line break inside quotes: trailing white space goes, one break is a space, each
        // further empty line one line break.
        while (!out.empty() && IsBlankChar(out.back())) out.pop_back();
        size_t empty_lines = 0;
        while (true) {
          ++line;
          if (line >= lines_.size() || IsMarker(line, "---") || IsMarker(line, "...")) {
            ThrowAt(start, quote == '"' ? "a double-quoted value has no closing quote"
                                        : "a single-quoted value has no closing quote");
          }
          column = 0;
          SkipSpaces(line, column);
          if (column < lines_[line].size()) break;
          ++empty_lines;
        }
        out += empty_lines > 0 ? std::string(empty_lines, '\n') : std::string(" ");
        continue;
      }
      const char c = lines_[line][column];
      if (quote == '\'') {
        if (c == '\'') {
          if (At(line, column + 1) == '\'') {
            out += '\'';
            column += 2;
            continue;
          }
          ++column;
          return out;
        }
        out += c;
        ++column;
        continue;
      }
      if (c == '"') {
        ++column;
        return out;
      }
      if (c != '\\') {
        out += c;
        ++column;
        continue;
      }
      ++column;
      if (column >= lines_[line].size()) {
        // An escaped line break joins the lines without a space.
        ++line;
        if (line >= lines_.size()) ThrowAt(start, "a double-quoted value has no closing quote");
        column = 0;
        SkipSpaces(line, column);
        continue;
      }
      ReadEscape(line, column, out);
    }
  }

  void ReadEscape(size_t line, size_t& column, std::string& out) {
    const char c = lines_[line][column++];
    switch (c) {
      case '0':
        out += '\0';
        return;
      case 'a':
        out += '\a';
        return;
      case 'b':
        out += '\b';
        return;
      case 't':
      case '\t':
        out += '\t';
        return;
      case 'n':
        out += '\n';
        return;
      case 'v':
        out += '\v';
        return;
      case 'f':
        out += '\f';
        return;
      case 'r':
        out += '\r';
        return;
      case 'e':
        out += '\x1b';
        return;
      case ' ':
        out += ' ';
        return;
      case '"':
        out += '"';
        return;
      case '/':
        out += '/';
        return;
      case '\\':
        out += '\\';
        return;
      case 'N':
        AppendUtf8(out, 0x85);
        return;
      case '_':
        AppendUtf8(out, 0xa0);
        return;
      case 'L':
        AppendUtf8(out, 0x2028);
        return;
      case 'P':
        AppendUtf8(out, 0x2029);
        return;
      case 'x':
        AppendUtf8(out, Hex(line, column, 2));
        return;
      case 'u': {
        uint32_t code = Hex(line, column, 4);
        if (code >= 0xdc00 && code <= 0xdfff) ThrowAt(Number(line), "a lone UTF-16 surrogate");
        if (code >= 0xd800 && code <= 0xdbff) {
          // A character beyond the basic plane, written as a UTF-16 surrogate pair.
          if (At(line, column) != '\\' || At(line, column + 1) != 'u') {
            ThrowAt(Number(line), "a lone UTF-16 surrogate");
          }
          column += 2;
          const uint32_t low = Hex(line, column, 4);
          if (low < 0xdc00 || low > 0xdfff) ThrowAt(Number(line), "a lone UTF-16 surrogate");
          code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
        AppendUtf8(out, code);
        return;
      }
      case 'U': {
        const uint32_t code = Hex(line, column, 8);
        if (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
          ThrowAt(Number(line), "an escape beyond Unicode");
        }
        AppendUtf8(out, code);
        return;
      }
      default:
        ThrowAt(Number(line), fmt::format("an unknown escape \"\\{}\"", c));
    }
  }

  uint32_t Hex(size_t line, size_t& column, int digits) {
    uint32_t value = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = At(line, column);
      uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        ThrowAt(Number(line), fmt::format("an escape needs {} hexadecimal digits", digits));
      }
      value = value * 16 + digit;
      ++column;
    }
    return value;
  }

  // Moves (line, column) past white space, comments and line breaks inside a flow collection.
  void SkipFlowSpace(size_t& line, size_t& column, int start) {
    while (true) {
      SkipSpaces(line, column);
      if (column < lines_[line].size() && lines_[line][column] != '#') return;
      ++line;
      column = 0;
      if (line >= lines_.size() || IsMarker(line, "---") || IsMarker(line, "...")) {
        ThrowAt(start, "a flow collection (\"[\" or \"{\") is not closed");
      }
    }
  }

  // A flow collection ("[a, b]", "{a: 1}"), which may span lines; leaves (line, column) after
  // its closing bracket.
  YamlNode ReadFlow(size_t& line, size_t& column, int depth) {
    const int start = Number(line);
    CheckDepth(depth, start);
    const char open = lines_[line][column++];
    const char close = open == '[' ? ']' : '}';
    YamlNode node{.kind = open == '[' ? YamlNode::Kind::kSequence : YamlNode::Kind::kMapping,
                  .line = start};
    std::set<std::string> keys;
    while (true) {
      SkipFlowSpace(line, column, start);
      if (lines_[line][column] == close) {
        ++column;
        return node;
      }
      // An entry: a node, or in a sequence also a single "key: value" pair.
      // After a quoted key (as in JSON) the ':' needs no space after it.
      const bool quoted = lines_[line][column] == '"' || lines_[line][column] == '\'';
      YamlNode key = ReadFlowNode(line, column, depth, start);
      SkipFlowSpace(line, column, start);
      bool pair = false;
      if (lines_[line][column] == ':') {
        const char next = At(line, column + 1);
        pair = quoted || next == '\0' || IsBlankChar(next) || IsFlowIndicator(next);
      }
      if (pair) {
        if (key.kind == YamlNode::Kind::kMapping || key.kind == YamlNode::Kind::kSequence) {
          ThrowAt(Number(line), "complex keys are not supported");
        }
        ++column;
        SkipFlowSpace(line, column, start);
        YamlNode value;
        value.line = Number(line);
        if (lines_[line][column] != ',' && lines_[line][column] != close) {
          value = ReadFlowNode(line, column, depth, start);
          SkipFlowSpace(line, column, start);
        }
        if (node.kind == YamlNode::Kind::kSequence) {
          YamlNode single{.kind = YamlNode::Kind::kMapping, .line = key.line};
          single.entries.emplace_back(std::move(key.text), std::move(value));
          node.items.push_back(std::move(single));
        } else {
          AddFlowEntry(node, keys, std::move(key), std::move(value));
        }
      } else if (node.kind == YamlNode::Kind::kSequence) {
        node.items.push_back(std::move(key));
      } else {
        AddFlowEntry(node, keys, std::move(key), YamlNode{.line = Number(line)});
      }
      const char separator = lines_[line][column];
      if (separator == ',') {
        ++column;
        continue;
      }
      if (separator != close) {
        ThrowAt(Number(line), fmt::format("expected ',' or '{}' in a flow collection", close));
      }
    }
  }

  void AddFlowEntry(YamlNode& mapping, std::set<std::string>& keys, YamlNode key, YamlNode value) {
    if (key.kind == YamlNode::Kind::kMapping || key.kind == YamlNode::Kind::kSequence) {
      ThrowAt(key.line, "complex keys are not supported");
    }
    if (!keys.insert(key.text).second) {
      ThrowAt(key.line, fmt::format("the key \"{}\" appears twice", key.text));
    }
    mapping.entries.emplace_back(std::move(key.text), std::move(value));
  }

  YamlNode ReadFlowNode(size_t& line, size_t& column, int depth, int start) {
    const char c = lines_[line][column];
    YamlNode node{.line = Number(line)};
    if (c == '[' || c == '{') return ReadFlow(line, column, depth + 1);
    if (c == '"' || c == '\'') {
      node.kind = YamlNode::Kind::kScalar;
      node.text = ReadQuoted(line, column);
      return node;
    }
    if (c == '&' || c == '*' || c == '!') {
      ThrowAt(Number(line), "anchors, aliases and tags are not supported");
    }
    if (!CanStartPlain(line, column, true)) {
      ThrowAt(Number(line), fmt::format("unexpected '{}' in a flow collection", c));
    }
    // A plain scalar in a flow collection ends at a flow indicator, ": ", a comment or the line's
    // end; further lines fold into it.
    std::string text;
    while (true) {
      std::string_view part = lines_[line];
      size_t end = column;
      for (; end < part.size(); ++end) {
        const char d = part[end];
        if (IsFlowIndicator(d)) break;
        if (d == '#' && end > column && IsBlankChar(part[end - 1])) break;
        if (d == ':') {
          const char next = At(line, end + 1);
          if (next == '\0' || IsBlankChar(next) || IsFlowIndicator(next)) break;
        }
      }
      size_t trimmed = end;
      while (trimmed > column && IsBlankChar(part[trimmed - 1])) --trimmed;
      if (!text.empty() && trimmed > column) text += ' ';
      text += part.substr(column, trimmed - column);
      column = end;
      if (end < part.size() && part[end] != '#') break;
      const bool comment = end < part.size();
      SkipFlowSpace(line, column, start);
      const char next = lines_[line][column];
      const char after = At(line, column + 1);
      if (comment || IsFlowIndicator(next) ||
          (next == ':' && (after == '\0' || IsBlankChar(after) || IsFlowIndicator(after)))) {
        break;
      }
    }
    if (!IsNullText(text)) {
      node.kind = YamlNode::Kind::kScalar;
      node.text = std::move(text);
    }
    return node;
  }

  std::vector<std::string_view> lines_;
  size_t cursor_ = 0;  // the line after the node read last
};

const YamlNode* FindKey(const YamlNode& mapping, std::string_view key) {
  for (const auto& [name, value] : mapping.entries) {
    if (name == key) return &value;
  }
  return nullptr;
}

// A known key's text: absent and null are empty, a collection is refused.
std::string TextAt(const YamlNode& mapping, std::string_view key) {
  const YamlNode* value = FindKey(mapping, key);
  if (value == nullptr || value->kind == YamlNode::Kind::kNull) return "";
  if (value->kind != YamlNode::Kind::kScalar) {
    ThrowAt(value->line, fmt::format("{} is not a text", key));
  }
  return value->text;
}

bool AllOf(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// Integers (decimal, 0x, 0o, 0b, with underscores), decimals with a point or an exponent, and
// YAML 1.1's base-60 numbers such as 1:30.
bool LooksLikeNumber(std::string_view text) {
  constexpr std::string_view kDigits = "0123456789_";
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text.size() > 2 && text[0] == '0') {
    const std::string_view rest = text.substr(2);
    if (text[1] == 'x' || text[1] == 'X') return AllOf(rest, "0123456789abcdefABCDEF_");
    if (text[1] == 'o' || text[1] == 'O') return AllOf(rest, "01234567_");
    if (text[1] == 'b' || text[1] == 'B') return AllOf(rest, "01_");
  }
  if (text.empty() || text.find_first_of("0123456789") == std::string_view::npos) return false;
  if (text.find(':') != std::string_view::npos) return AllOf(text, "0123456789_:.");
  const size_t exponent = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exponent);
  if (exponent != std::string_view::npos) {
    std::string_view power = text.substr(exponent + 1);
    if (!power.empty() && (power[0] == '-' || power[0] == '+')) power.remove_prefix(1);
    if (!AllOf(power, "0123456789")) return false;
  }
  const size_t point = mantissa.find('.');
  if (point == std::string_view::npos) return AllOf(mantissa, kDigits);
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = mantissa.substr(point + 1);
  return (whole.empty() || AllOf(whole, kDigits)) &&
         (fraction.empty() || AllOf(fraction, kDigits)) && (!whole.empty() || !fraction.empty());
}

// Values that a YAML reader would take for something other than a text when unquoted: null,
// booleans (YAML 1.1's too, which some readers of this file still follow), numbers.
bool LooksLikeOtherType(std::string_view text) {
  static constexpr std::string_view kWords[] = {
      "~",     "null", "Null",  "NULL",  "true",  "True",  "TRUE", "false", "False",
      "FALSE", "yes",  "Yes",   "YES",   "no",    "No",    "NO",   "on",    "On",
      "ON",    "off",  "Off",   "OFF",   "y",     "Y",     "n",    "N",     ".inf",
      ".Inf",  ".INF", "-.inf", "-.Inf", "-.INF", "+.inf", ".nan", ".NaN",  ".NAN"};
  if (std::ranges::find(kWords, text) != std::end(kWords)) return true;
  return LooksLikeNumber(text);
}

}  // namespace

std::string YamlScalar(std::string_view value) {
  bool quote =
      value.empty() || IsBlankChar(value.front()) || IsBlankChar(value.back()) ||
      std::string_view("-?:,[]{}#&*!|>'\"%@`").find(value.front()) != std::string_view::npos ||
      value.back() == ':' || value.find(": ") != std::string_view::npos ||
      value.find(" #") != std::string_view::npos || LooksLikeOtherType(value);
  for (size_t i = 0; i < value.size() && !quote; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    // Control characters, and the characters YAML also takes for line breaks or a byte order mark
    // (U+0085, U+2028, U+2029, U+FEFF), go in escaped.
    quote = c < 0x20 || c == 0x7f ||
            (c == 0xc2 && i + 1 < value.size() && value[i + 1] == '\x85') ||
            (c == 0xe2 && value.substr(i, 3) == "\xe2\x80\xa8") ||
            (c == 0xe2 && value.substr(i, 3) == "\xe2\x80\xa9") ||
            (c == 0xef && value.substr(i, 3) == "\xef\xbb\xbf");
  }
  if (!quote) return std::string(value);
  std::string out = "\"";
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < value.size() && value[i + 1] == '\x85') {
      out += "\\N";
      ++i;
    } else if (value.substr(i, 3) == "\xe2\x80\xa8") {
      out += "\\L";
      i += 2;
    } else if (value.substr(i, 3) == "\xe2\x80\xa9") {
      out += "\\P";
      i += 2;
    } else if (value.substr(i, 3) == "\xef\xbb\xbf") {
      out += "\\uFEFF";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Result<TunnelConfig> ParseTunnelConfig(std::string_view text) {
  if (text.size() > kMaxYamlBytes) {
    return Fail("failed to parse config: the file is larger than {} bytes", kMaxYamlBytes);
  }
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  int line = 1;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') ++line;
    if ((byte < 0x20 && c != '\n' && c != '\r' && c != '\t') || byte == 0x7f) {
      return Fail("failed to parse config: line {}: a control character (0x{:02x})", line, byte);
    }
  }
  try {
    const YamlNode root = YamlReader(text).ReadDocument();
    TunnelConfig config;
    if (root.kind == YamlNode::Kind::kNull) return config;
    if (root.kind != YamlNode::Kind::kMapping) ThrowAt(root.line, "the file is not a mapping");
    config.tunnel_id = TextAt(root, "tunnel");
    config.credentials_file = TextAt(root, "credentials-file");
    const YamlNode* ingress = FindKey(root, "ingress");
    if (ingress != nullptr && ingress->kind != YamlNode::Kind::kNull) {
      if (ingress->kind != YamlNode::Kind::kSequence)
        ThrowAt(ingress->line, "ingress is not a list");
      for (const YamlNode& element : ingress->items) {
        if (element.kind != YamlNode::Kind::kMapping) {
          ThrowAt(element.line, "an ingress rule is no mapping");
        }
        config.ingress.push_back({.hostname = TextAt(element, "hostname"),
                                  .service = TextAt(element, "service"),
                                  .path = TextAt(element, "path")});
      }
    }
    return config;
  } catch (const YamlError& error) {
    return Fail("failed to parse config: line {}: {}", error.line, error.cause);
  }
}

std::string EncodeTunnelConfig(const TunnelConfig& config) {
  std::string out = fmt::format("tunnel: {}\ncredentials-file: {}\n", YamlScalar(config.tunnel_id),
                                YamlScalar(config.credentials_file));
  if (config.ingress.empty()) return out + "ingress: []\n";
  out += "ingress:\n";
  for (const IngressRule& rule : config.ingress) {
    std::string_view lead = "  - ";
    if (!rule.hostname.empty()) {
      out += fmt::format("{}hostname: {}\n", lead, YamlScalar(rule.hostname));
      lead = "    ";
    }
    out += fmt::format("{}service: {}\n", lead, YamlScalar(rule.service));
    if (!rule.path.empty()) out += fmt::format("    path: {}\n", YamlScalar(rule.path));
  }
  return out;
}

}  // namespace tarnix::tunnel
