/*
 * Appends JSON text to a caller's string. Strings are escaped, integers are written with
 * `to_chars`, and floats are written as their shortest round-trip digits, laid out in plain
 * decimal or exponent form. `append_f32` produces JSON, writing non-finite values as null, while
 * `format_f64_short` produces display text that includes NaN and inf.
 */
#include "ostreld/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace ostreld::json {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// The shortest round-trip digits of a finite, non-zero value and the decimal exponent of the
// first digit.
struct Shortest {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

template <class F>
Shortest shortest(F value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  Shortest s;
  const char* p = buf;
  if (*p == '-') {
    s.negative = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.')
      s.digits.push_back(*p);
  }
  if (p < res.ptr) {
    ++p;  // 'e'
    if (*p == '+')
      ++p;
    std::from_chars(p, res.ptr, s.exponent);
  }
  return s;
}

// Plain decimal notation of d.ddd x 10^e, with at least one fractional digit.
void append_plain(std::string& out, const Shortest& s) {
  // Digits "12" with exponent -4 give "0.00012", with exponent 3 give "1200.0", and digits "12345"
  // with exponent 3 give "1234.5".
  const int e = s.exponent;
  const int n = static_cast<int>(s.digits.size());
  if (e < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += s.digits;
  } else if (e + 1 >= n) {
    out += s.digits;
    out.append(static_cast<std::size_t>(e + 1 - n), '0');
    out += ".0";
  } else {
    out.append(s.digits, 0, static_cast<std::size_t>(e + 1));
    out.push_back('.');
    out.append(s.digits, static_cast<std::size_t>(e + 1));
  }
}

// 1.5e20 is written as "1.5e+20" when `plus_sign` is set and as "1.5e20" otherwise; a single digit
// omits the point.
void append_exponent_form(std::string& out, const Shortest& s, bool plus_sign) {
  out.push_back(s.digits[0]);
  if (s.digits.size() > 1) {
    out.push_back('.');
    out.append(s.digits, 1);
  }
  out.push_back('e');
  if (s.exponent < 0) {
    out.push_back('-');
  } else if (plus_sign) {
    out.push_back('+');
  }
  append_u64(out, static_cast<std::uint64_t>(std::abs(s.exponent)));
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\')
      continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 8:
        out += "\\b";
        break;
      case 9:
        out += "\\t";
        break;
      case 10:
        out += "\\n";
        break;
      case 12:
        out += "\\f";
        break;
      case 13:
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 15]);
    }
  }
  out.append(text, run);
  out.push_back('"');
}

void append_key(std::string& out, std::string_view key) {
  append_string(out, key);
  out.push_back(':');
}

void append_u64(std::string& out, std::uint64_t value) {
  // 24 bytes covers the 20 digits of the largest uint64, and the sign plus 19 digits of the
  // smallest int64.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_i64(std::string& out, std::int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_f32(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const Shortest s = shortest(value);
  if (s.negative)
    out.push_back('-');
  // Exponents from -6 to 12 are written plainly; beyond that range, exponent form with an explicit
  // '+' is used.
  if (s.exponent >= -6 && s.exponent <= 12) {
    append_plain(out, s);
  } else {
    append_exponent_form(out, s, true);
  }
}

std::string format_f64_short(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value < 0 ? "-inf" : "inf";
  if (value == 0)
    return std::signbit(value) ? "-0.0" : "0.0";
  const Shortest s = shortest(value);
  std::string out;
  if (s.negative)
    out.push_back('-');
  // The display form stays plain for exponents from -5 to 15 and writes no '+' in exponent form.
  if (s.exponent >= -5 && s.exponent <= 15) {
    append_plain(out, s);
  } else {
    append_exponent_form(out, s, false);
  }
  return out;
}

}  // namespace ostreld::json
