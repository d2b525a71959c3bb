#pragma once
// Debug forms of texts, as log fields and the `debug()` forms of error types show them.

#include <string>
#include <string_view>

namespace ostreld::json {

/// Appends `text` to `out` in double quotes with the debug escapes: `\"`, `\\`, `\t`, `\r`,
/// `\n`, `\0`, and `\u{XX}` (lower-case hex, no leading zeros) for every other control
/// character, C0, DEL and C1 alike. Bytes that are not valid UTF-8 are written as `\x{XX}`.
void append_debug_quoted(std::string& out, std::string_view text);

/// The debug form of `text`: `append_debug_quoted` into a fresh string.
std::string debug_quoted(std::string_view text);

}  // namespace ostreld::json
