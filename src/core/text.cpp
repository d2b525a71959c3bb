#include "ostreld/core/text.hpp"

#include <cstdint>
#include <iterator>
#include <optional>

#include <fmt/format.h>

namespace ostreld::core {
namespace {

/// One decoded code point and its length in bytes; nullopt for an ill-formed sequence, whose
/// maximal invalid prefix is then skipped one byte at a time.
struct Decoded {
  char32_t c;
  std::size_t len;
};

std::optional<Decoded> decode_at(std::string_view s, std::size_t i) noexcept {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = b(i);
  if (b0 < 0x80)
    return Decoded{b0, 1};
  std::size_t len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size())
    return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80)
      return std::nullopt;
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
    return std::nullopt;
  return Decoded{c, len};
}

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

/// The byte length of the White_Space character that ends at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) noexcept {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    auto d = decode_at(s, end - len);
    if (d && d->len == len)
      return is_white_space(d->c) ? len : 0;
  }
  return 0;
}

bool escaped_in_debug(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
    return true;
  // Invisible format characters and separators that would hide text in a log line.
  return c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

/// The bytes from a lead byte at or above 0x80 on: a whole sequence, or the maximal ill-formed
/// subsequence that one U+FFFD stands for.
struct Sequence {
  std::size_t len;
  bool whole;
};

Sequence sequence_at(const unsigned char* s, std::size_t n, std::size_t i) noexcept {
  const unsigned char b = s[i];
  // The length of the sequence `b` starts and the range its second byte must fall in.
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    lo = b == 0xE0 ? 0xA0 : 0x80;
    hi = b == 0xED ? 0x9F : 0xBF;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    lo = b == 0xF0 ? 0x90 : 0x80;
    hi = b == 0xF4 ? 0x8F : 0xBF;
  }
  // How many bytes from `i` on form a prefix of a well-formed sequence (at least the one).
  std::size_t good = 1;
  if (len != 0 && i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi) {
    good = 2;
    while (good < len && i + good < n && s[i + good] >= 0x80 && s[i + good] <= 0xBF)
      ++good;
  }
  return Sequence{good, good == len};
}

void append_escaped(std::string& out, std::uint32_t code_point) {
  fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code_point);
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = decode_at(text, begin);
    if (!d || !is_white_space(d->c))
      break;
    begin += d->len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t len = white_space_before(text, end);
    if (len == 0)
      break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_at(text, i);
    if (!d)
      return false;
    i += d->len;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;  // start of the bytes copied unchanged
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const Sequence seq = sequence_at(s, n, i);
    if (!seq.whole) {
      out.append(text, run, i - run);
      out.append(REPLACEMENT);
      run = i + seq.len;
    }
    i += seq.len;
  }
  out.append(text, run);
  return out;
}

std::string display_path(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_at(text, i);
    char32_t c = d ? d->c : 0xFFFD;
    i += d ? d->len : 1;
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
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const bool keep = breaks == LineBreaks::Keep;
  std::size_t run = 0;  // start of the bytes copied unchanged
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      const bool stays =
          b == '\t' || (keep && (b == '\n' || (b == '\r' && i + 1 < n && s[i + 1] == '\n')));
      if (!stays) {
        out.append(text, run, i - run);
        append_escaped(out, b);
        run = i + 1;
      }
      ++i;
      continue;
    }
    const Sequence seq = sequence_at(s, n, i);
    // U+0080 to U+009F are the two-byte sequences C2 80 to C2 9F; the second byte is the code
    // point itself.
    const bool c1 = seq.whole && b == 0xC2 && s[i + 1] <= 0x9F;
    if (c1 || !seq.whole) {
      out.append(text, run, i - run);
      if (c1)
        append_escaped(out, s[i + 1]);
      else
        out.append(REPLACEMENT);
      run = i + seq.len;
    }
    i += seq.len;
  }
  out.append(text, run);
}

}  // namespace ostreld::core
