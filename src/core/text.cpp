/*
 * Provides UTF-8 helpers: validation, White_Space trimming, lossy repair, and two ways of showing
 * untrusted text. `debug_quote` gives a quoted debug form, and `append_safe_text` gives text fit
 * for one log or error line. Each walks its input with `decode_utf8`. The repairing functions copy
 * unchanged runs with one append each and replace only the bytes that need it.
 */
#include "ostreld/core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

namespace ostreld::core {
namespace {

/// The byte length of the White_Space character that ends at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) noexcept {
  // Tries lengths of at most three, because every White_Space code point is at or below U+3000,
  // which takes three bytes. The first length that decodes validly to exactly the bytes before
  // `end` is the last character.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    const auto d = decode_utf8(s, end - len);
    if (d.valid && d.length == len)
      return is_white_space(d.code_point) ? len : 0;
  }
  return 0;
}

/// Whether showing `c` raw can change how the rest of a line is shown: the C0 and C1 controls
/// and DEL, the line and paragraph separators (a line break in some viewers), and the
/// bidirectional controls, which can reverse what follows them (U+061C, U+200E, U+200F, the
/// embeddings and overrides U+202A to U+202E, the isolates U+2066 to U+2069).
bool reshapes_line(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
    return true;
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

bool escaped_in_debug(char32_t c) noexcept {
  // Also the invisible format characters that would hide text in a log line. A made-safe text
  // keeps them: the joiners and the soft hyphen belong to valid text, emoji sequences included.
  return reshapes_line(c) || c == 0xAD || (c >= 0x200B && c <= 0x200D) ||
         (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

bool valid_utf8(std::string_view text) noexcept {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      // Checks eight ASCII bytes per step, using memcpy so the read needs no alignment. Any byte
      // with its high bit set sends the loop back to byte-by-byte decoding.
      constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;
      std::uint64_t word = 0;
      while (i + sizeof word <= n) {
        std::memcpy(&word, text.data() + i, sizeof word);
        if ((word & HIGH_BITS) != 0)
          break;
        i += sizeof word;
      }
      while (i < n && static_cast<std::uint8_t>(text[i]) < 0x80)
        ++i;
      continue;
    }
    const auto d = decode_utf8(text, i);
    if (!d.valid)
      return false;
    i += d.length;
  }
  return true;
}

void append_escaped(std::string& out, std::uint32_t code_point) {
  fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code_point);
}

}  // namespace

// Encodes c as one to four bytes, chosen by range. E.g. U+00E9 becomes C3 A9, and U+20AC becomes
// E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  // Stops at the first character that is not white space and also at the first ill-formed byte, so
  // leading ill-formed bytes are kept.
  while (begin < text.size()) {
    const auto d = decode_utf8(text, begin);
    if (!d.valid || !is_white_space(d.code_point))
      break;
    begin += d.length;
  }
  std::size_t end = text.size();
  // The bound stops at `begin`, so an all-white-space text gives an empty view.
  while (end > begin) {
    std::size_t len = white_space_before(text, end);
    if (len == 0)
      break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) noexcept {
  return valid_utf8(text);
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  return valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;  // start of the bytes copied unchanged
  std::size_t i = 0;
  // ASCII and valid sequences are copied in runs. Each ill-formed subsequence that `decode_utf8`
  // reports becomes one U+FFFD.
  while (i < text.size()) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto d = decode_utf8(text, i);
    if (!d.valid) {
      out.append(text, run, i - run);
      out.append("\xEF\xBF\xBD");
      run = i + d.length;
    }
    i += d.length;
  }
  out.append(text, run);
  return out;
}

std::string display_path(const std::filesystem::path& path) {
  // `native()` is the path's bytes, which need not be valid UTF-8.
  return utf8_lossy(path.native());
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    // Each ill-formed byte is one U+FFFD here, unlike `utf8_lossy`'s subsequences.
    const auto d = decode_utf8(text, i);
    const char32_t c = d.code_point;
    i += d.valid ? d.length : 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (escaped_in_debug(c))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::string safe_text(std::string_view text, LineBreaks breaks) {
  std::string out;
  out.reserve(text.size());
  append_safe_text(out, text, breaks);
  return out;
}

void append_safe_text(std::string& out, std::string_view text, LineBreaks breaks) {
  const std::size_t n = text.size();
  const bool keep = breaks == LineBreaks::Keep;
  std::size_t run = 0;  // start of the bytes copied unchanged
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      const bool stays =
          b == '\t' || (keep && (b == '\n' || (b == '\r' && i + 1 < n && text[i + 1] == '\n')));
      if (!stays) {
        out.append(text, run, i - run);
        append_escaped(out, b);
        run = i + 1;
      }
      ++i;
      continue;
    }
    const auto d = decode_utf8(text, i);
    const bool escaped = d.valid && reshapes_line(d.code_point);
    if (escaped || !d.valid) {
      out.append(text, run, i - run);
      if (escaped)
        append_escaped(out, d.code_point);
      else
        out.append("\xEF\xBF\xBD");
      run = i + d.length;
    }
    i += d.length;
  }
  out.append(text, run);
}

namespace {

constexpr char ascii_lower_char(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool is_ows(char c) noexcept {
  return c == ' ' || c == '\t';
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = ascii_lower_char(c);
  return out;
}

// Folds only ASCII letters and compares other bytes exactly, so "INFO" equals "info" but non-ASCII
// case pairs do not match.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower_char(x) == ascii_lower_char(y);
         });
}

// Strips only spaces and tabs from both ends.
std::string_view trim_ows(std::string_view text) noexcept {
  while (!text.empty() && is_ows(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_ows(text.back()))
    text.remove_suffix(1);
  return text;
}

}  // namespace ostreld::core
