#pragma once
// The TOML reader's error report, placed in the document's text: positions, the offending line
// and its carets, and the dotted-key reader that names the key of a refused line. Pure text
// work; the parser itself stays in toml_document.cpp.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostreld/config/config.hpp"

namespace ostreld::config {

/// A region of the document: 1-based lines, 1-based columns in code points, end exclusive.
struct TomlSpan {
  TomlPosition begin;
  TomlPosition end;
};

/// The document root's region, where record errors (a missing or repeated key) are reported.
constexpr TomlSpan ROOT_SPAN{};

/// The `index`-th line (0-based) of `text`, without its line end ("\n" or "\r\n"); empty past
/// the last line.
std::string_view line_of(std::string_view text, std::size_t index);

/// The number of code points of UTF-8 `text`: the bytes that are not continuation bytes.
std::size_t count_chars(std::string_view text);

/// `message` placed at `span` of `doc`: the position of its start, the line it starts on, and
/// one caret per character of the span on that line (at least one, none past the line's end).
TomlError error_at(std::string_view doc, TomlSpan span, std::string message);

/// Reads a dotted key (bare, "basic" or 'literal' parts) from `text` at `pos`, leaving `pos`
/// after it and the blanks that follow. Nullopt when `text` holds no well-formed key there.
std::optional<std::vector<std::string>> read_dotted_key(std::string_view text, std::size_t& pos);

}  // namespace ostreld::config
