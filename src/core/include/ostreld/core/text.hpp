#pragma once
// Small text helpers shared by the modules: Unicode white space, debug quoting, lossy display of
// byte strings that may not be UTF-8, and the safe form of text from outside.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostreld::core {

/// Whether `c` has the Unicode White_Space property (25 code points).
bool is_white_space(char32_t c) noexcept;

/// `text` without the White_Space characters at both ends. Bytes that are not valid UTF-8 are
/// never white space.
std::string_view trim_white_space(std::string_view text) noexcept;

/// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

/// `text` with each maximal ill-formed subsequence replaced by one U+FFFD (the practice the
/// Unicode standard recommends): a truncated sequence ("\xE2\x82") is one replacement, while
/// bytes that can start no sequence, or that a lead byte cannot accept as its second byte
/// (overlong forms, surrogates, code points past U+10FFFF), are one replacement each.
std::string utf8_lossy(std::string_view text);

/// A path's display form: its bytes, ill-formed UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

/// The quoted and escaped debug form of a string: double quotes around it; backslash, double
/// quote, tab, carriage return, line feed and NUL escaped with a backslash; other control and
/// invisible format characters as \u{hex}; ill-formed UTF-8 as U+FFFD.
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
/// or a log line. Each C0 control (U+0000 to U+001F) other than tab, DEL (U+007F) and each C1
/// control (U+0080 to U+009F, as decoded code points) is written as a backslash, "u{", its code
/// point in lower-case hexadecimal without leading zeros, and "}": "\u{0}", "\u{1b}",
/// "\u{7f}", "\u{85}". A tab always stays; line breaks stay only as `breaks` says. Ill-formed
/// UTF-8 is shown as U+FFFD, one per maximal ill-formed subsequence as in `utf8_lossy`, so no
/// raw byte of it reaches the output either. Everything else, a backslash included, is copied
/// unchanged: plain text, and a text already made safe with the same `breaks`, come back as they
/// were.
std::string safe_text(std::string_view text, LineBreaks breaks = LineBreaks::Escape);

/// `safe_text` of `text` appended to `out`.
void append_safe_text(std::string& out, std::string_view text,
                      LineBreaks breaks = LineBreaks::Escape);

}  // namespace ostreld::core
