/*
 * Both json debug-quoting helpers forward to core::debug_quote: one appends to the caller's
 * string, the other returns a new one.
 */
#include "ostreld/json/debug.hpp"

#include "ostreld/core/text.hpp"

namespace ostreld::json {

void append_debug_quoted(std::string& out, std::string_view text) {
  out += core::debug_quote(text);
}

std::string debug_quoted(std::string_view text) {
  return core::debug_quote(text);
}

}  // namespace ostreld::json
