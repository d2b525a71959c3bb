/*
 * Turns a TOML reader's failure into a printed report. `error_at` takes a span of the document,
 * keeps its start position and the line it starts on, and counts carets in code points, clamped to
 * that line. `TomlError::to_string` renders this as a gutter, the source line and the carets,
 * followed by the message. `read_dotted_key` separately parses a key's bare, "basic" and 'literal'
 * parts from raw text.
 */
#include "toml_report.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "ostreld/core/text.hpp"

namespace ostreld::config {

std::string_view line_of(std::string_view text, std::size_t index) {
  std::size_t start = 0;
  // Each pass skips one line end, so `index` 1 of "a\nb" starts at byte 2 and yields "b".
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

std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // Only UTF-8 continuation bytes match 10xxxxxx, so "é" (0xC3 0xA9) counts as one character.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

TomlError error_at(std::string_view doc, TomlSpan span, std::string message) {
  TomlError e;
  e.message = std::move(message);
  e.position = span.begin;
  const auto line = line_of(doc, span.begin.line - 1);
  e.source_line = std::string(line);
  const std::size_t col0 = span.begin.column - 1;
  const std::size_t line_chars = count_chars(line);
  std::size_t len = 0;
  // A one-line span from column 3 to 7 gives 4 carets; a span reaching a later line highlights the
  // rest of the first line.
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
    // A literal part takes every byte up to the next single quote and allows no escapes.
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
      // A bare part is letters, digits, '_' and '-'; none at `pos` (for example "=") means no key.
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
    // A dot continues with another part, so a trailing "a." fails when the text ends. For example,
    // "a . 'b c'.x = 1" yields ["a", "b c", "x"] with `pos` at '='.
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      continue;
    }
    return parts;
  }
}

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
  // The key path stands in for a position only when there is none.
  if (!position && !key_path.empty())
    out += fmt::format("in `{}`\n", key_path);
  return out;
}

}  // namespace ostreld::config
