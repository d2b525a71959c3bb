#pragma once
// Debug forms of texts, as log fields and the `debug()` forms of error types show them.

#include <string>
#include <string_view>

namespace ostreld::json {

/// Appends `text` in its quoted debug form (`core::debug_quote`): double quotes around it;
/// `\"`, `\\`, `\t`, `\r`, `\n`, `\0` escaped; other control and invisible format
/// characters as `\u{hex}`; ill-formed UTF-8 as U+FFFD.
void append_debug_quoted(std::string& out, std::string_view text);

/// The debug form of `text`: `append_debug_quoted` into a fresh string.
std::string debug_quoted(std::string_view text);

}  // namespace ostreld::json
