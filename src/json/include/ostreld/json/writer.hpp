#pragma once
// Helpers of the hand-written compact writers: texts, numbers and the float forms.

#include <cstdint>
#include <string>
#include <string_view>

namespace ostreld::json {

/// Appends `text` in double quotes: `"` and `\` escaped with a backslash; bytes 8, 9, 10, 12
/// and 13 as \b, \t, \n, \f, \r; every other byte below 32 as \u00XX (lower-case hex); all
/// other bytes, non-ASCII UTF-8 and `/` included, copied unchanged.
void append_string(std::string& out, std::string_view text);

/// Appends `"key":` (the key escaped as by `append_string`).
void append_key(std::string& out, std::string_view key);

void append_u64(std::string& out, std::uint64_t value);
void append_i64(std::string& out, std::int64_t value);
inline void append_bool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

/// Appends a 32-bit float in the control protocol's form, from the shortest digits that read
/// back as the same float (d.ddd x 10^E): `null` when not finite; `0.0` / `-0.0`; for E in
/// 0..12 plain decimal with at least `.0` (`100.0`, `12.5`); for E in -6..-1 `0.` and zeros
/// (`0.000001`); otherwise `d.ddde+X` / `de-X` with the exponent's sign always written
/// (`1.5e+13`, `1e-7`).
void append_f32(std::string& out, float value);

/// A 64-bit float as the reader's messages show it: the shortest digits, plain for E in
/// -5..15 (`1.0`, `0.001`, `12.5`), otherwise `1e16`, `1.5e-7` (no `+`).
std::string format_f64_short(double value);

}  // namespace ostreld::json
