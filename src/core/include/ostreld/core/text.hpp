#pragma once
// Small text helpers shared by the modules: Unicode white space, debug quoting, lossy display of
// byte strings that may not be UTF-8.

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

}  // namespace ostreld::core
