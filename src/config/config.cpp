#include "ostreld/config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "ostreld/core/atomic_file.hpp"
#include "ostreld/core/text.hpp"

namespace ostreld::config {
namespace {

// ---------------------------------------------------------------------------------------------
// Positions and spans

/// A region of the document in toml++'s terms: 1-based lines, 1-based columns in code points,
/// end exclusive.
struct Span {
  toml::source_position begin{1, 1};
  toml::source_position end{1, 1};
};

Span span_of(const toml::source_region& region) {
  Span s{region.begin, region.end};
  if (s.begin.line == 0)
    s.begin = {1, 1};
  if (s.end.line == 0 || s.end.line < s.begin.line ||
      (s.end.line == s.begin.line && s.end.column < s.begin.column)) {
    s.end = s.begin;
  }
  return s;
}

/// The `index`-th line (0-based) of `text`, without its line feed.
std::string_view line_of(std::string_view text, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos)
      return {};
    start = nl + 1;
  }
  const auto nl = text.find('\n', start);
  auto line = text.substr(start, nl == std::string_view::npos ? text.size() - start : nl - start);
  // A CRLF file would otherwise print its carriage return into the report.
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  return line;
}

/// Number of code points in a UTF-8 text (continuation bytes are not counted).
std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

TomlError error_at(std::string_view doc, Span span, std::string message) {
  TomlError e;
  e.message = std::move(message);
  e.position = TomlPosition{span.begin.line, span.begin.column};
  const auto line = line_of(doc, span.begin.line - 1);
  e.source_line = std::string(line);
  const std::size_t col0 = span.begin.column - 1;
  const std::size_t line_chars = count_chars(line);
  std::size_t len = 0;
  if (span.end.line == span.begin.line) {
    len = span.end.column - span.begin.column;
  } else {
    len = std::numeric_limits<std::size_t>::max();
  }
  // The highlight may run to the end of the line but not past it; there is always one caret.
  len = std::min(len, line_chars > col0 ? line_chars - col0 : 0);
  e.caret_count = static_cast<std::uint32_t>(std::max<std::size_t>(len, 1));
  return e;
}

/// The region of the document root: its very start, as an empty span.
Span root_span() {
  return Span{{1, 1}, {1, 1}};
}

// ---------------------------------------------------------------------------------------------
// Characters toml++ 3.3 cannot classify

/// toml++ 3.3's test for non-ASCII horizontal white space reaches an "unreachable" point
/// (undefined behaviour) for most code points of U+00A1..U+0499, U+2C5E..U+3057 and
/// U+FB26..U+FEFE, and the parser asks it about characters in many places, inside strings too.
bool unclassifiable(char32_t c) {
  if (c < 0xA1 || c > 0xFEFE || c == 0x3000)
    return false;
  const auto block = (static_cast<std::uint32_t>(c) - 0xA0) / 0x3FA;
  return block == 0 || block == 11 || block == 63;
}

/// The document as toml++ may safely see it: every character it cannot classify replaced by a
/// stand-in of the same UTF-8 length that the document neither holds nor can make with an
/// escape, so byte offsets, columns and the parser's verdicts stay the same. Texts coming back
/// from the parser are mapped back with `restore`.
class Substitution {
 public:
  /// Nullopt when the document holds more distinct such characters than there are stand-ins.
  static std::optional<Substitution> make(std::string_view doc) {
    Substitution s;
    std::vector<std::size_t> offsets;
    std::unordered_set<char32_t> used;
    for (std::size_t i = 0; i < doc.size();) {
      // An ill-formed byte is stepped over alone: the stand-ins keep every byte offset.
      const auto cp = core::decode_utf8(doc, i);
      if (!cp.valid) {
        ++i;
        continue;
      }
      used.insert(cp.code_point);
      if (unclassifiable(cp.code_point))
        offsets.push_back(i);
      i += cp.length;
    }
    if (offsets.empty())
      return s;
    // Escapes can make any code point: none of theirs may serve as a stand-in either.
    for (std::size_t i = 0; i + 1 < doc.size(); ++i) {
      if (doc[i] != '\\' || (doc[i + 1] != 'u' && doc[i + 1] != 'U'))
        continue;
      const std::size_t digits = doc[i + 1] == 'u' ? 4 : 8;
      if (i + 2 + digits > doc.size())
        continue;
      std::uint32_t v = 0;
      const auto hex = doc.substr(i + 2, digits);
      const auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
      if (ec == std::errc() && ptr == hex.data() + hex.size())
        used.insert(static_cast<char32_t>(v));
    }
    s.text_ = std::string(doc);
    char32_t next2 = 0x500;   // two-byte stand-ins: U+0500..U+07FF
    char32_t next3 = 0x4E00;  // three-byte stand-ins: U+4E00..U+9FFF
    std::unordered_map<char32_t, char32_t> forward;
    for (const std::size_t at : offsets) {
      const auto cp = core::decode_utf8(doc, at);
      const char32_t c = cp.code_point;
      const std::size_t len = cp.length;
      auto it = forward.find(c);
      if (it == forward.end()) {
        char32_t& next = len == 2 ? next2 : next3;
        const char32_t last = len == 2 ? 0x7FF : 0x9FFF;
        while (next <= last && used.contains(next))
          ++next;
        if (next > last)
          return std::nullopt;
        it = forward.emplace(c, next++).first;
        s.back_.emplace(it->second, c);
      }
      std::string stand_in;
      core::append_utf8(stand_in, it->second);
      s.text_.replace(at, len, stand_in);
    }
    return s;
  }

  /// The text to parse (the document itself when nothing was replaced).
  std::string_view text(std::string_view doc) const {
    return back_.empty() ? doc : std::string_view(text_);
  }

  /// `s` with every stand-in turned back into the character it replaced.
  std::string restore(std::string_view s) const {
    if (back_.empty())
      return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
      const auto cp = core::decode_utf8(s, i);
      if (!cp.valid) {
        out += s[i++];
        continue;
      }
      if (const auto it = back_.find(cp.code_point); it != back_.end()) {
        core::append_utf8(out, it->second);
      } else {
        out.append(s.substr(i, cp.length));
      }
      i += cp.length;
    }
    return out;
  }

 private:
  std::string text_;
  std::unordered_map<char32_t, char32_t> back_;
};

// ---------------------------------------------------------------------------------------------
// The reader's descriptions of unexpected values

/// A float as the reader shows it: shortest round-trip digits in plain decimal notation, with a
/// ".0" added when there is no decimal point; "inf", "-inf" and "NaN" for the others.
std::string float_text(double v) {
  if (std::isnan(v))
    return "NaN";
  if (std::isinf(v))
    return v < 0 ? "-inf" : "inf";
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  std::string s(buf.data(), end);
  const auto e = s.find('e');
  if (e != std::string::npos) {
    // Expand d.ddde±N into plain notation.
    const int exp = std::stoi(s.substr(e + 1));
    std::string mant = s.substr(0, e);
    bool neg = false;
    if (!mant.empty() && mant[0] == '-') {
      neg = true;
      mant.erase(0, 1);
    }
    std::string digits;
    int point = 0;  // digits before the decimal point
    const auto dot = mant.find('.');
    if (dot == std::string::npos) {
      digits = mant;
      point = static_cast<int>(mant.size());
    } else {
      digits = mant.substr(0, dot) + mant.substr(dot + 1);
      point = static_cast<int>(dot);
    }
    point += exp;
    std::string out;
    if (point <= 0) {
      out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
      out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
            digits.substr(static_cast<std::size_t>(point));
    }
    s = (neg ? "-" : "") + out;
  }
  if (s.find('.') == std::string::npos)
    s += ".0";
  return s;
}

/// How the reader names a value it did not expect: "string \"x\"", "integer `5`", "map", ...
std::string unexpected(const toml::node& node, const Substitution& sub) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + core::debug_quote(sub.restore(*node.value<std::string_view>()));
    case toml::node_type::integer:
      return fmt::format("integer `{}`", *node.value<std::int64_t>());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(*node.value<double>()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", *node.value<bool>() ? "true" : "false");
    case toml::node_type::array:
      return "sequence";
    default:
      // Tables, and dates and times, which the reader hands over as maps.
      return "map";
  }
}

std::string invalid_type(const toml::node& node, std::string_view expected,
                         const Substitution& sub) {
  return fmt::format("invalid type: {}, expected {}", unexpected(node, sub), expected);
}

// ---------------------------------------------------------------------------------------------
// Value readers

using Read = std::expected<void, TomlError>;

struct Reader {
  std::string_view doc;
  const Substitution& sub;

  std::string invalid_type(const toml::node& node, std::string_view expected) const {
    return config::invalid_type(node, expected, sub);
  }

  TomlError fail(const toml::node& node, std::string message) const {
    return error_at(doc, span_of(node.source()), std::move(message));
  }

  Read text(const toml::node& node, std::string& out) const {
    const auto* s = node.as_string();
    if (s == nullptr)
      return std::unexpected(fail(node, invalid_type(node, "a string")));
    out = sub.restore(s->get());
    return {};
  }

  Read path(const toml::node& node, std::filesystem::path& out) const {
    const auto* s = node.as_string();
    if (s == nullptr)
      return std::unexpected(fail(node, invalid_type(node, "path string")));
    out = std::filesystem::path(sub.restore(s->get()));
    return {};
  }

  Read boolean(const toml::node& node, bool& out) const {
    const auto* b = node.as_boolean();
    if (b == nullptr)
      return std::unexpected(fail(node, invalid_type(node, "a boolean")));
    out = b->get();
    return {};
  }

  template <typename U>
  Read unsigned_int(const toml::node& node, U& out, std::string_view name) const {
    const auto* i = node.as_integer();
    if (i == nullptr)
      return std::unexpected(fail(node, invalid_type(node, name)));
    const std::int64_t v = i->get();
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max()) {
      return std::unexpected(
          fail(node, fmt::format("invalid value: integer `{}`, expected {}", v, name)));
    }
    out = static_cast<U>(v);
    return {};
  }

  Read org(const toml::node& node, std::optional<core::OrgId>& out) const {
    const auto* s = node.as_string();
    if (s == nullptr)
      return std::unexpected(fail(node, invalid_type(node, "a string")));
    auto parsed = core::OrgId::parse(sub.restore(s->get()));
    if (!parsed)
      return std::unexpected(fail(node, parsed.error().to_string()));
    out = std::move(*parsed);
    return {};
  }

  Read daemon_id(const toml::node& node, std::optional<core::DaemonId>& out) const {
    if (const auto* s = node.as_string()) {
      auto parsed = core::DaemonId::parse(sub.restore(s->get()));
      if (!parsed)
        return std::unexpected(fail(node, parsed.error().reader_message()));
      out = *parsed;
      return {};
    }
    if (const auto* arr = node.as_array()) {
      // A sequence is read as the UUID's 16 bytes in order.
      std::array<std::uint8_t, 16> bytes{};
      std::size_t n = 0;
      for (const auto& element : *arr) {
        if (n == bytes.size()) {
          return std::unexpected(fail(
              node,
              fmt::format("invalid length {}, expected 16 elements in sequence", arr->size())));
        }
        if (auto r = unsigned_int(element, bytes[n], "u8"); !r)
          return r;
        ++n;
      }
      if (n < bytes.size()) {
        return std::unexpected(
            fail(node, fmt::format("invalid length {}, expected {}", n, core::UUID_EXPECTING)));
      }
      auto parsed = core::DaemonId::from_bytes(bytes);
      if (!parsed)
        return std::unexpected(fail(node, parsed.error().reader_message()));
      out = *parsed;
      return {};
    }
    return std::unexpected(fail(node, invalid_type(node, core::UUID_EXPECTING)));
  }

  Read mode(const toml::node& node, core::Mode& out) const {
    if (const auto* s = node.as_string()) {
      auto parsed = core::Mode::from_name(sub.restore(s->get()));
      if (!parsed)
        return std::unexpected(fail(node, parsed.error()));
      out = *parsed;
      return {};
    }
    const auto* table = node.as_table();
    if (table == nullptr)
      return std::unexpected(fail(node, "wanted string or table"));
    // The externally tagged form: a table whose one key names the variant, with an empty value.
    if (table->empty()) {
      return std::unexpected(fail(node, "wanted exactly 1 element, found 0 elements"));
    }
    if (table->size() != 1) {
      return std::unexpected(fail(node, "wanted exactly 1 element, more than 1 element"));
    }
    // toml++'s iterator owns the key/value pair it hands out: keep it alive.
    const auto first = table->begin();
    const auto& [key, value] = *first;
    auto parsed = core::Mode::from_name(sub.restore(key.str()));
    if (!parsed) {
      return std::unexpected(error_at(doc, span_of(key.source()), parsed.error()));
    }
    if (const auto* t = value.as_table()) {
      if (!t->empty())
        return std::unexpected(fail(value, "expected empty table"));
    } else if (const auto* a = value.as_array()) {
      if (!a->empty())
        return std::unexpected(fail(value, "expected empty array"));
    } else {
      return std::unexpected(
          fail(value, fmt::format("expected table, found {}", toml_type_name(value))));
    }
    out = *parsed;
    return {};
  }

  static std::string_view toml_type_name(const toml::node& node) {
    switch (node.type()) {
      case toml::node_type::string:
        return "string";
      case toml::node_type::integer:
        return "integer";
      case toml::node_type::floating_point:
        return "float";
      case toml::node_type::boolean:
        return "boolean";
      default:
        return "datetime";
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Syntax errors

/// Whether the character at `pos` (1-based line and code-point column) is '['.
bool opens_with_bracket(std::string_view doc, toml::source_position pos) {
  const std::string_view line = line_of(doc, pos.line - 1);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80)
      continue;
    if (++chars == pos.column)
      return line[i] == '[';
  }
  return false;
}

/// The table a line of the document belongs to: the last `[header]` or `[[header]]` that starts
/// before it, found by parsing the lines before it (which the parser already accepted).
std::optional<std::string> table_before_line(std::string_view doc, std::uint32_t line,
                                             const Substitution& sub) {
  std::size_t start = 0;
  for (std::uint32_t i = 1; i < line; ++i) {
    const auto nl = doc.find('\n', start);
    if (nl == std::string_view::npos)
      return std::nullopt;
    start = nl + 1;
  }
  auto prefix = toml::parse(doc.substr(0, start));
  if (!prefix)
    return std::nullopt;
  std::string best_path;
  toml::source_position best{0, 0};
  auto consider = [&](const toml::table& t, const std::string& path, auto&& self) -> void {
    for (const auto& [k, v] : t) {
      const std::string child =
          path.empty() ? sub.restore(k.str()) : path + "." + sub.restore(k.str());
      auto visit_table = [&](const toml::table& nested) {
        // Only tables opened by a header count: those made by dotted keys do not change the
        // table later lines belong to. At one position, the deepest table is the header's.
        const auto b = nested.source().begin;
        if (!nested.is_inline() && b.line != 0 && opens_with_bracket(doc, b)) {
          if (b.line > best.line || (b.line == best.line && b.column >= best.column)) {
            best = b;
            best_path = child;
          }
        }
        self(nested, child, self);
      };
      if (const auto* table = v.as_table()) {
        visit_table(*table);
      } else if (const auto* arr = v.as_array()) {
        for (const auto& element : *arr) {
          if (const auto* table = element.as_table())
            visit_table(*table);
        }
      }
    }
  };
  consider(prefix.table(), "", consider);
  return best_path;
}

/// Reads a dotted key (bare, "basic" or 'literal' parts) from `text` at `pos`, leaving `pos`
/// after it and the blanks that follow. Nullopt when `text` holds no well-formed key there.
std::optional<std::vector<std::string>> read_dotted_key(std::string_view text, std::size_t& pos) {
  auto skip_blanks = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
      ++pos;
  };
  std::vector<std::string> parts;
  for (;;) {
    skip_blanks();
    if (pos >= text.size())
      return std::nullopt;
    std::string part;
    const char c = text[pos];
    if (c == '\'') {
      const auto close = text.find('\'', pos + 1);
      if (close == std::string_view::npos)
        return std::nullopt;
      part = std::string(text.substr(pos + 1, close - pos - 1));
      pos = close + 1;
    } else if (c == '"') {
      ++pos;
      for (;;) {
        if (pos >= text.size())
          return std::nullopt;
        const char d = text[pos++];
        if (d == '"')
          break;
        if (d != '\\') {
          part += d;
          continue;
        }
        if (pos >= text.size())
          return std::nullopt;
        const char e = text[pos++];
        switch (e) {
          case 'b':
            part += '\b';
            break;
          case 't':
            part += '\t';
            break;
          case 'n':
            part += '\n';
            break;
          case 'f':
            part += '\f';
            break;
          case 'r':
            part += '\r';
            break;
          case '"':
            part += '"';
            break;
          case '\\':
            part += '\\';
            break;
          case 'u':
          case 'U': {
            const std::size_t digits = e == 'u' ? 4 : 8;
            if (pos + digits > text.size())
              return std::nullopt;
            std::uint32_t cp = 0;
            const auto hex = text.substr(pos, digits);
            const auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), cp, 16);
            if (ec != std::errc() || ptr != hex.data() + hex.size())
              return std::nullopt;
            core::append_utf8(part, static_cast<char32_t>(cp));
            pos += digits;
            break;
          }
          default:
            return std::nullopt;
        }
      }
    } else {
      const auto start = pos;
      while (pos < text.size() && (std::isalnum(static_cast<unsigned char>(text[pos])) != 0 ||
                                   text[pos] == '_' || text[pos] == '-')) {
        ++pos;
      }
      if (pos == start)
        return std::nullopt;
      part = std::string(text.substr(start, pos - start));
    }
    parts.push_back(std::move(part));
    skip_blanks();
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      continue;
    }
    return parts;
  }
}

/// Turns toml++'s refusal of a redefined key into "duplicate key `k` in document root" (or
/// "in table `t`"), pointing at the start of the offending key-value pair or table header.
/// Nullopt when the refusal is not of that kind or the line does not read as expected (an inline
/// table, for instance), so the caller reports toml++'s own message.
std::optional<TomlError> duplicate_key_error(std::string_view doc, std::string_view safe,
                                             const toml::parse_error& err,
                                             const Substitution& sub) {
  if (err.description().find("cannot redefine existing ") == std::string_view::npos) {
    return std::nullopt;
  }
  const std::uint32_t line = err.source().begin.line == 0 ? 1 : err.source().begin.line;
  const std::string_view text = line_of(doc, line - 1);
  std::size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
    ++pos;
  const std::size_t key_start = pos;

  std::vector<std::string> path;
  if (pos < text.size() && text[pos] == '[') {
    // A table header names its whole path from the root.
    pos += (pos + 1 < text.size() && text[pos + 1] == '[') ? 2 : 1;
    auto key = read_dotted_key(text, pos);
    if (!key || pos >= text.size() || text[pos] != ']')
      return std::nullopt;
    path = std::move(*key);
  } else {
    auto key = read_dotted_key(text, pos);
    if (!key || pos >= text.size() || text[pos] != '=')
      return std::nullopt;
    ++pos;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
      ++pos;
    // The refusal must be about this line's own key, whose value starts at the reported column.
    if (count_chars(text.substr(0, pos)) + 1 != err.source().begin.column)
      return std::nullopt;
    auto table = table_before_line(safe, line, sub);
    if (!table)
      return std::nullopt;
    if (!table->empty())
      path.push_back(std::move(*table));
    for (auto& part : *key)
      path.push_back(std::move(part));
  }
  const std::string key = path.back();
  path.pop_back();
  std::string table;
  for (const auto& part : path)
    table += (table.empty() ? "" : ".") + part;

  const auto column = static_cast<std::uint32_t>(count_chars(text.substr(0, key_start)) + 1);
  const Span span{{line, column}, {line, column}};
  std::string message = table.empty() ? fmt::format("duplicate key `{}` in document root", key)
                                      : fmt::format("duplicate key `{}` in table `{}`", key, table);
  return error_at(doc, span, std::move(message));
}

/// The report of a refusal by toml++, which parsed `safe` (the document with its stand-ins).
TomlError syntax_error(std::string_view doc, std::string_view safe, const toml::parse_error& err,
                       const Substitution& sub) {
  if (auto dup = duplicate_key_error(doc, safe, err, sub))
    return std::move(*dup);
  return error_at(doc, span_of(err.source()), sub.restore(err.description()));
}

// ---------------------------------------------------------------------------------------------
// Writing

/// `text` as a TOML basic string.
std::string toml_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

constexpr std::string_view INVALID_UTF8 = "path contains invalid UTF-8 characters";
constexpr std::string_view U64_RANGE = "out-of-range value for u64 type";

std::expected<void, std::string> put_u64(std::string& out, std::string_view key, std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(std::string(U64_RANGE));
  }
  out += fmt::format("{} = {}\n", key, v);
  return {};
}

std::expected<void, std::string> put_text(std::string& out, std::string_view key,
                                          std::string_view v) {
  if (!core::is_valid_utf8(v))
    return std::unexpected(std::string(INVALID_UTF8));
  out += fmt::format("{} = {}\n", key, toml_string(v));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Reading the file

std::expected<std::string, core::IoError> read_utf8_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return std::unexpected(core::IoError::last_os_error());
  std::string text;
  std::array<char, 16384> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      auto err = core::IoError::last_os_error();
      ::close(fd);
      return std::unexpected(std::move(err));
    }
    if (n == 0)
      break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!core::is_valid_utf8(text)) {
    return std::unexpected(core::IoError::custom(std::errc::illegal_byte_sequence,
                                                 "stream did not contain valid UTF-8"));
  }
  return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// -----------------------------------------------------------------------------------------------

std::string TomlError::to_string() const {
  std::string out;
  if (position) {
    const std::string line_num = std::to_string(position->line);
    const std::string gutter(line_num.size() + 1, ' ');
    out +=
        fmt::format("TOML parse error at line {}, column {}\n", position->line, position->column);
    out += gutter + "|\n";
    out += line_num + " | " + source_line + "\n";
    out += gutter + "|" + std::string(position->column, ' ') +
           std::string(std::max<std::uint32_t>(caret_count, 1), '^') + "\n";
  }
  out += message + "\n";
  if (!position && !key_path.empty())
    out += fmt::format("in `{}`\n", key_path);
  return out;
}

std::expected<Config, TomlError> Config::from_toml(std::string_view document) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (starts_with(document, bom))
    document.remove_prefix(bom.size());

  const auto sub = Substitution::make(document);
  if (!sub) {
    return std::unexpected(error_at(document, root_span(),
                                    "too many distinct characters in U+00A1..U+0499, "
                                    "U+2C5E..U+3057 and U+FB26..U+FEFE"));
  }
  const std::string_view safe = sub->text(document);
  auto parsed = toml::parse(safe);
  if (!parsed)
    return std::unexpected(syntax_error(document, safe, parsed.error(), *sub));
  const toml::table& root = parsed.table();

  // toml++ keeps keys sorted; the reader must see them in file order, since the first faulty
  // key in the file is the one reported.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(root.size());
  for (const auto& [k, v] : root)
    entries.emplace_back(&k, &v);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });

  enum Key : std::size_t {
    ORG,
    DAEMON_ID,
    MODE,
    RELAY_URL,
    CONTROL_PLANE_URL,
    DEV,
    HEARTBEAT,
    AUTO_UPDATE,
    MANIFEST_URL,
    UPDATE_INTERVAL,
    DATA_DIR,
    IDENTITY_PATH,
    AUDIT_LOG_PATH,
    MAX_WORKSPACES,
    PER_WS_CPUS,
    PER_WS_MEM,
    KEY_COUNT
  };
  static constexpr std::array<std::string_view, KEY_COUNT> names = {"org",
                                                                    "daemon_id",
                                                                    "mode",
                                                                    "relay_url",
                                                                    "control_plane_url",
                                                                    "dev",
                                                                    "heartbeat_interval_secs",
                                                                    "auto_update",
                                                                    "update_manifest_url",
                                                                    "update_check_interval_secs",
                                                                    "data_dir",
                                                                    "identity_path",
                                                                    "audit_log_path",
                                                                    "max_workspaces",
                                                                    "per_ws_cpus",
                                                                    "per_ws_mem_bytes"};

  Config c;
  std::array<bool, KEY_COUNT> seen{};
  const Reader r{document, *sub};
  for (const auto& [key, node] : entries) {
    const auto it = std::find(names.begin(), names.end(), key->str());
    if (it == names.end())
      continue;
    const auto k = static_cast<Key>(it - names.begin());
    if (seen[k]) {
      return std::unexpected(
          error_at(document, root_span(), fmt::format("duplicate field `{}`", names[k])));
    }
    seen[k] = true;
    Read result;
    switch (k) {
      case ORG:
        result = r.org(*node, c.org);
        break;
      case DAEMON_ID:
        result = r.daemon_id(*node, c.daemon_id);
        break;
      case MODE:
        result = r.mode(*node, c.mode);
        break;
      case RELAY_URL:
        result = r.text(*node, c.relay_url);
        break;
      case CONTROL_PLANE_URL:
        result = r.text(*node, c.control_plane_url);
        break;
      case DEV:
        result = r.boolean(*node, c.dev);
        break;
      case HEARTBEAT:
        result = r.unsigned_int(*node, c.heartbeat_interval_secs, "u64");
        break;
      case AUTO_UPDATE:
        result = r.boolean(*node, c.auto_update);
        break;
      case MANIFEST_URL:
        result = r.text(*node, c.update_manifest_url);
        break;
      case UPDATE_INTERVAL:
        result = r.unsigned_int(*node, c.update_check_interval_secs, "u64");
        break;
      case DATA_DIR:
        result = r.path(*node, c.data_dir);
        break;
      case IDENTITY_PATH:
        result = r.path(*node, c.identity_path);
        break;
      case AUDIT_LOG_PATH:
        result = r.path(*node, c.audit_log_path);
        break;
      case MAX_WORKSPACES:
        result = r.unsigned_int(*node, c.max_workspaces, "u32");
        break;
      case PER_WS_CPUS:
        result = r.unsigned_int(*node, c.per_ws_cpus, "u32");
        break;
      case PER_WS_MEM:
        result = r.unsigned_int(*node, c.per_ws_mem_bytes, "u64");
        break;
      case KEY_COUNT:
        break;
    }
    if (!result)
      return std::unexpected(std::move(result.error()));
  }

  for (const Key k : {MODE, RELAY_URL, DATA_DIR, IDENTITY_PATH, AUDIT_LOG_PATH, MAX_WORKSPACES,
                      PER_WS_CPUS, PER_WS_MEM}) {
    if (!seen[k]) {
      return std::unexpected(
          error_at(document, root_span(), fmt::format("missing field `{}`", names[k])));
    }
  }
  return c;
}

std::expected<Config, core::DaemonError> Config::load(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) {
    return std::unexpected(core::DaemonError::config(
        fmt::format("read {}: {}", core::display_path(path), text.error().to_string())));
  }
  auto config = from_toml(*text);
  if (!config) {
    return std::unexpected(core::DaemonError::config(
        fmt::format("parse {}: {}", core::display_path(path), config.error().to_string())));
  }
  if (auto valid = config->validate(); !valid)
    return std::unexpected(std::move(valid.error()));
  return std::move(*config);
}

std::expected<void, core::DaemonError> Config::validate() const {
  using core::DaemonError;
  using core::trim_white_space;
  auto fail = [](std::string message) {
    return std::unexpected(DaemonError::config(std::move(message)));
  };

  if (trim_white_space(relay_url).empty())
    return fail("relay_url must not be empty");
  if (!starts_with(relay_url, "wss://") && !starts_with(relay_url, "ws://") &&
      !starts_with(relay_url, "mock://")) {
    return fail(fmt::format("relay_url must be ws://, wss://, or mock://, got {}", relay_url));
  }
  if (trim_white_space(control_plane_url).empty()) {
    return fail("control_plane_url must not be empty");
  }
  if (!starts_with(control_plane_url, "http://") && !starts_with(control_plane_url, "https://")) {
    return fail(
        fmt::format("control_plane_url must be http:// or https://, got {}", control_plane_url));
  }
  if (data_dir.empty())
    return fail("data_dir must not be empty");
  if (identity_path.empty())
    return fail("identity_path must not be empty");
  if (audit_log_path.empty())
    return fail("audit_log_path must not be empty");
  if (max_workspaces == 0)
    return fail("max_workspaces must be > 0");
  if (per_ws_cpus == 0)
    return fail("per_ws_cpus must be > 0");
  if (per_ws_mem_bytes == 0)
    return fail("per_ws_mem_bytes must be > 0");
  if (heartbeat_interval_secs == 0)
    return fail("heartbeat_interval_secs must be > 0");
  if (trim_white_space(update_manifest_url).empty()) {
    return fail("update_manifest_url must not be empty");
  }
  if (!starts_with(update_manifest_url, "http://") &&
      !starts_with(update_manifest_url, "https://")) {
    return fail(fmt::format("update_manifest_url must be http:// or https://, got {}",
                            update_manifest_url));
  }
  if (update_check_interval_secs == 0)
    return fail("update_check_interval_secs must be > 0");
  if (org && trim_white_space(org->to_string()).empty()) {
    return fail("org, if set, must not be empty");
  }
  return {};
}

std::expected<std::string, std::string> Config::to_toml() const {
  std::string out;
  std::expected<void, std::string> step;
  auto put = [&](std::expected<void, std::string> r) {
    if (step && !r)
      step = std::move(r);
  };
  if (org)
    put(put_text(out, "org", org->to_string()));
  if (daemon_id)
    out += fmt::format("daemon_id = \"{}\"\n", daemon_id->to_string());
  out += fmt::format("mode = \"{}\"\n", mode.name());
  put(put_text(out, "relay_url", relay_url));
  put(put_text(out, "control_plane_url", control_plane_url));
  if (dev)
    out += "dev = true\n";
  put(put_u64(out, "heartbeat_interval_secs", heartbeat_interval_secs));
  out += fmt::format("auto_update = {}\n", auto_update ? "true" : "false");
  put(put_text(out, "update_manifest_url", update_manifest_url));
  put(put_u64(out, "update_check_interval_secs", update_check_interval_secs));
  put(put_text(out, "data_dir", data_dir.native()));
  put(put_text(out, "identity_path", identity_path.native()));
  put(put_text(out, "audit_log_path", audit_log_path.native()));
  out += fmt::format("max_workspaces = {}\n", max_workspaces);
  out += fmt::format("per_ws_cpus = {}\n", per_ws_cpus);
  put(put_u64(out, "per_ws_mem_bytes", per_ws_mem_bytes));
  if (!step)
    return std::unexpected(std::move(step.error()));
  return out;
}

std::expected<void, core::DaemonError> Config::save(const std::filesystem::path& path) const {
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return std::unexpected(core::DaemonError::io(ec));
  }
  auto text = to_toml();
  if (!text) {
    return std::unexpected(
        core::DaemonError::config(fmt::format("serialize config: {}", text.error())));
  }
  if (auto written =
          core::write_file_atomically(path, *text, core::FilePermissions::keep_existing());
      !written) {
    return std::unexpected(core::DaemonError::io(std::move(written.error())));
  }
  return {};
}

}  // namespace ostreld::config
