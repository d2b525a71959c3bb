#include "toml_document.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "ostreld/core/text.hpp"
#include "toml_report.hpp"

namespace ostreld::config {
namespace {

// ---------------------------------------------------------------------------------------------
// Positions

/// A region as toml++ gives it, mended where it is unknown (line 0) or ends before it begins.
TomlSpan span_of(const toml::source_region& region) {
  TomlSpan s{{region.begin.line, region.begin.column}, {region.end.line, region.end.column}};
  if (s.begin.line == 0)
    s.begin = {1, 1};
  if (s.end.line == 0 || s.end.line < s.begin.line ||
      (s.end.line == s.begin.line && s.end.column < s.begin.column)) {
    s.end = s.begin;
  }
  return s;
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

using Read = TomlRead;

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
  const TomlSpan span{{line, column}, {line, column}};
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

}  // namespace

struct TomlDocument::Impl {
  std::string_view doc;
  Substitution sub;
  toml::table root;
  // toml++ keeps keys sorted; the record reader must see them in file order, since the first
  // faulty key in the file is the one reported.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;

  Reader reader() const { return Reader{doc, sub}; }
  const toml::node& node(std::size_t i) const { return *entries[i].second; }
};

TomlDocument::TomlDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

std::expected<TomlDocument, TomlError> TomlDocument::parse(std::string_view text) {
  auto sub = Substitution::make(text);
  if (!sub) {
    return std::unexpected(error_at(text, ROOT_SPAN,
                                    "too many distinct characters in U+00A1..U+0499, "
                                    "U+2C5E..U+3057 and U+FB26..U+FEFE"));
  }
  const std::string_view safe = sub->text(text);
  auto parsed = toml::parse(safe);
  if (!parsed)
    return std::unexpected(syntax_error(text, safe, parsed.error(), *sub));
  auto impl = std::make_unique<Impl>(Impl{text, std::move(*sub), std::move(parsed).table(), {}});
  impl->entries.reserve(impl->root.size());
  for (const auto& [k, v] : impl->root)
    impl->entries.emplace_back(&k, &v);
  std::sort(impl->entries.begin(), impl->entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return TomlDocument(std::move(impl));
}

std::size_t TomlDocument::size() const noexcept {
  return impl_->entries.size();
}

std::string_view TomlDocument::key(std::size_t i) const noexcept {
  return impl_->entries[i].first->str();
}

TomlRead TomlDocument::read(std::size_t i, std::string& out) const {
  return impl_->reader().text(impl_->node(i), out);
}

TomlRead TomlDocument::read(std::size_t i, std::filesystem::path& out) const {
  return impl_->reader().path(impl_->node(i), out);
}

TomlRead TomlDocument::read(std::size_t i, bool& out) const {
  return impl_->reader().boolean(impl_->node(i), out);
}

TomlRead TomlDocument::read(std::size_t i, std::uint32_t& out) const {
  return impl_->reader().unsigned_int(impl_->node(i), out, "u32");
}

TomlRead TomlDocument::read(std::size_t i, std::uint64_t& out) const {
  return impl_->reader().unsigned_int(impl_->node(i), out, "u64");
}

TomlRead TomlDocument::read(std::size_t i, std::optional<core::OrgId>& out) const {
  return impl_->reader().org(impl_->node(i), out);
}

TomlRead TomlDocument::read(std::size_t i, std::optional<core::DaemonId>& out) const {
  return impl_->reader().daemon_id(impl_->node(i), out);
}

TomlRead TomlDocument::read(std::size_t i, core::Mode& out) const {
  return impl_->reader().mode(impl_->node(i), out);
}

TomlError TomlDocument::root_error(std::string message) const {
  return error_at(impl_->doc, ROOT_SPAN, std::move(message));
}

}  // namespace ostreld::config
