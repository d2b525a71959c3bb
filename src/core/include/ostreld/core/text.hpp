#pragma once
// Small text helpers shared by the modules: the one UTF-8 decoder and what is built on it
// (validation, lossy display, Unicode white space, debug quoting, the safe form of text from
// outside), and the ASCII helpers of protocol fields (case folding, optional white space).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace ostreld::core {

/// One sequence of UTF-8 as `decode_utf8` reads it.
struct Utf8Sequence {
  /// The code point; U+FFFD when the sequence is ill-formed.
  char32_t code_point = 0;
  /// How many bytes it takes: 1 to 4 when well-formed; when ill-formed, the length of the
  /// maximal ill-formed subsequence (1 to 3), which is what one U+FFFD replaces.
  std::uint8_t length = 0;
  /// Whether the bytes are well-formed: shortest form, no surrogate, nothing past U+10FFFF.
  bool valid = false;
};

/// Decodes the sequence that starts at `text[at]`; `at` must be less than `text.size()`.
/// Callers pick their policy from the result: strict readers refuse an invalid sequence, lossy
/// ones put one U+FFFD for its `length` bytes, and byte-exact scanners step over one byte.
constexpr Utf8Sequence decode_utf8(std::string_view text, std::size_t at) noexcept {
  constexpr Utf8Sequence ILL_FORMED_BYTE{0xFFFD, 1, false};
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[at + k]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80)
    return {b0, 1, true};
  // The sequence's length and the range its second byte must fall in, which is what excludes
  // overlong forms, surrogates and code points past U+10FFFF.
  std::uint8_t len = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0Fu;
    lo = b0 == 0xE0 ? 0xA0 : 0x80;
    hi = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07u;
    lo = b0 == 0xF0 ? 0x90 : 0x80;
    hi = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    return ILL_FORMED_BYTE;
  }
  const std::size_t left = text.size() - at;
  if (left < 2 || byte(1) < lo || byte(1) > hi)
    return ILL_FORMED_BYTE;
  c = (c << 6) | (byte(1) & 0x3Fu);
  for (std::uint8_t k = 2; k < len; ++k) {
    if (k >= left || (byte(k) & 0xC0) != 0x80)
      return {0xFFFD, k, false};
    c = (c << 6) | (byte(k) & 0x3Fu);
  }
  return {c, len, true};
}

/// Appends the UTF-8 encoding of `c`, a Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

/// Whether `c` has the Unicode White_Space property (25 code points).
bool is_white_space(char32_t c) noexcept;

/// `text` without the White_Space characters at both ends. Bytes that are not valid UTF-8 are
/// never white space.
std::string_view trim_white_space(std::string_view text) noexcept;

/// Whether `text` is well-formed UTF-8 (the strict check of a reader or a WebSocket text
/// message). Runs of ASCII are checked eight bytes at a time.
bool is_valid_utf8(std::string_view text) noexcept;

/// `is_valid_utf8` over bytes, such as a received frame's payload.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

/// `text` with each maximal ill-formed subsequence replaced by one U+FFFD (the practice the
/// Unicode standard recommends): a truncated sequence ("\xE2\x82") is one replacement, while
/// bytes that can start no sequence, or that a lead byte cannot accept as its second byte
/// (overlong forms, surrogates, code points past U+10FFFF), are one replacement each.
std::string utf8_lossy(std::string_view text);

/// A path's display form: its bytes, ill-formed UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

/// The quoted and escaped debug form of a string: double quotes around it; backslash, double
/// quote, tab, carriage return, line feed and NUL escaped with a backslash; every other
/// character `safe_text` escapes, and the invisible format characters (U+00AD, U+200B to
/// U+200D, U+2060 to U+2064, U+FEFF), as \u{hex}; each byte of ill-formed UTF-8 as one U+FFFD.
std::string debug_quote(std::string_view text);

/// Whether a text made safe to show keeps its line breaks.
enum class LineBreaks : std::uint8_t {
  /// A single value, a one-line report or a log field: a line feed is escaped like any other
  /// control, so the text stays on one line.
  Escape,
  /// A peer's body that a report shows as the peer sent it: a line feed stays, and so does a
  /// carriage return right before one (a CR LF line end cannot overwrite what it follows).
  Keep,
};

/// `text` (from a peer, or from anywhere outside this program) made safe to write to a terminal
/// or a log line. Each C0 control (U+0000 to U+001F) other than tab, DEL (U+007F), each C1
/// control (U+0080 to U+009F, as decoded code points), the line and paragraph separators
/// (U+2028, U+2029) and the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E,
/// U+2066 to U+2069) is written as a backslash, "u{", its code point in lower-case hexadecimal
/// without leading zeros, and "}": "\u{0}", "\u{1b}", "\u{7f}", "\u{85}", "\u{202e}". A tab
/// always stays; line breaks stay only as `breaks` says. Ill-formed
/// UTF-8 is shown as U+FFFD, one per maximal ill-formed subsequence as in `utf8_lossy`, so no
/// raw byte of it reaches the output either. Everything else, a backslash included, is copied
/// unchanged: plain text, and a text already made safe with the same `breaks`, come back as they
/// were.
std::string safe_text(std::string_view text, LineBreaks breaks = LineBreaks::Escape);

/// `safe_text` of `text` appended to `out`.
void append_safe_text(std::string& out, std::string_view text,
                      LineBreaks breaks = LineBreaks::Escape);

/// `text` with the ASCII capitals A to Z turned into small letters; other bytes as they are.
std::string ascii_lower(std::string_view text);

/// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

/// `text` without the optional white space of HTTP (spaces and horizontal tabs) at both ends.
std::string_view trim_ows(std::string_view text) noexcept;

}  // namespace ostreld::core
