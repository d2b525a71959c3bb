/*
 * Parses JSON text from a byte buffer into Value trees, or skips it, and builds the error values
 * its callers report. Reader walks data_ with index_: peek_ws skips whitespace, and each scan
 * method moves index_ past what it accepts, so scan failures get a line and column that error_at
 * works out from the current offset. read_into recurses through containers, guarded by the
 * enter/leave depth counter, and can drop items, keys or deep levels under BufferLimits;
 * ignore_value skips a value with an explicit stack instead. Strings come back as views into the
 * input or into scratch_, so a returned view lasts only until the next escaped string is parsed.
 */
#include "ostreld/json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "ostreld/core/encoding.hpp"
#include "ostreld/core/text.hpp"
#include "ostreld/json/debug.hpp"
#include "ostreld/json/writer.hpp"

namespace ostreld::json {

namespace {

// Error texts shared by the scanners below; a message is copied into an Error only when an error
// is raised.
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_CODE_POINT = "invalid unicode code point";
constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view UNEXPECTED_END_OF_HEX = "unexpected end of hex escape";
constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";

// Only the four JSON whitespace bytes count, so form feed or vertical tab before a value ends up
// as "expected value" or "trailing characters".
bool is_ws(std::uint8_t c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
bool is_digit(std::uint8_t c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// Errors built by the free helpers below have no position until Reader::fix adds one, so they
// print as the bare message.
std::string Error::to_string() const {
  if (!has_position())
    return message_;
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

Error missing_field(std::string_view name) {
  return Error(fmt::format("missing field `{}`", name));
}

Error duplicate_field(std::string_view name) {
  return Error(fmt::format("duplicate field `{}`", name));
}

Error invalid_type(std::string_view unexpected, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

Error invalid_value(std::string_view unexpected, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

// Words the expected list by its size: none gives "there are no variants", one gives "`a`", two
// give "`a` or `b`", and three or more give "one of `a`, `b`, `c`".
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string list;
  if (expected.empty()) {
    list = "there are no variants";
  } else if (expected.size() == 1) {
    list = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0)
        list += ", ";
      list += fmt::format("`{}`", expected[i]);
    }
  }
  return Error(fmt::format("unknown variant `{}`, expected {}", name, list));
}

// Singular only for exactly one: 1 gives "1 element in sequence", while 0 and 2 use "elements".
std::string expected_in_seq(std::size_t count) {
  return count == 1 ? std::string("1 element in sequence")
                    : fmt::format("{} elements in sequence", count);
}

std::string with_elements(std::string_view name, std::size_t count) {
  return count == 1 ? fmt::format("{} with 1 element", name)
                    : fmt::format("{} with {} elements", name, count);
}

// Floats go through format_f64_short, so 1e16 prints as "floating point `1e16`" and 0.5 as
// "floating point `0.5`".
std::string Number::unexpected() const {
  switch (kind) {
    case Kind::U64:
      return fmt::format("integer `{}`", u);
    case Kind::I64:
      return fmt::format("integer `{}`", i);
    case Kind::F64:
      return fmt::format("floating point `{}`", format_f64_short(f));
  }
  return {};
}

// Describes a value already read, in the same words peek_invalid_type uses for one not yet read.
// Containers are named only by kind, never by their contents.
std::string Value::unexpected() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      return number.unexpected();
    case Kind::String:
      return "string " + debug_quoted(string);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return {};
}

std::optional<std::uint8_t> Reader::peek_ws() {
  while (index_ < size_ && is_ws(data_[index_]))
    ++index_;
  return peek();
}

Error Reader::error_at(std::string message, std::size_t index) const {
  const std::uint8_t* begin = data_;
  const std::uint8_t* at = data_ + index;
  std::size_t line = 1;
  const std::uint8_t* line_start = begin;
  for (const std::uint8_t* p = begin; p < at; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  return Error(std::move(message), line, static_cast<std::size_t>(at - line_start));
}

Error Reader::error(std::string message) const {
  return error_at(std::move(message), index_);
}

// Points one byte past index_, clamped to size_. Because columns count from zero at the line
// start, this reports the peeked byte as a 1-based column. At end of input it points at the last
// byte's end.
Error Reader::peek_error(std::string message) const {
  return error_at(std::move(message), std::min(size_, index_ + 1));
}

// Keeps a position that is already set. Otherwise it stamps the current offset, which is just past
// whatever the caller has consumed.
Error Reader::fix(Error e) const {
  if (e.has_position())
    return e;
  return error(e.message());
}

// Decrements first, so the container that would bring remaining_depth_ to zero is refused. The
// counter is restored on failure, so a caller can keep using the reader. read_into calls leave()
// once the container's contents are read.
Result<void> Reader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return std::unexpected(peek_error(std::string(RECURSION_LIMIT)));
  }
  return {};
}

// Consumes the bytes one by one and stops at the first mismatch, so the error column falls just
// after the wrong byte. The caller must already have eaten the ident's first letter.
Result<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= size_)
      return std::unexpected(error(std::string(EOF_WHILE_PARSING_VALUE)));
    const std::uint8_t c = data_[index_++];
    if (c != static_cast<std::uint8_t>(expected)) {
      return std::unexpected(error(std::string(EXPECTED_IDENT)));
    }
  }
  return {};
}

// Fewer than four bytes left moves index_ to the end, so the EOF error points at the end of input.
// Four hex digits are folded high digit first: "00e9" gives 0x00E9.
Result<std::uint16_t> Reader::hex_escape() {
  if (size_ < index_ + 4) {
    index_ = size_;
    return std::unexpected(error(std::string(EOF_STRING)));
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = core::hex_digit_value(static_cast<char>(data_[index_++]));
    if (v < 0)
      return std::unexpected(error(std::string(INVALID_ESCAPE)));
    n = static_cast<std::uint16_t>((n << 4) | v);
  }
  return n;
}

Result<void> Reader::parse_escape(std::string& out) {
  if (index_ >= size_)
    return std::unexpected(error(std::string(EOF_STRING)));
  const std::uint8_t c = data_[index_++];
  switch (c) {
    case '"':
      out.push_back('"');
      return {};
    case '\\':
      out.push_back('\\');
      return {};
    case '/':
      out.push_back('/');
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error(std::string(INVALID_ESCAPE)));
  }
  auto n1 = hex_escape();
  if (!n1)
    return std::unexpected(n1.error());
  // A trailing surrogate with no leading one before it is refused.
  if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) {
    return std::unexpected(error(std::string(LONE_SURROGATE)));
  }
  if (*n1 < 0xD800 || *n1 > 0xDBFF) {
    core::append_utf8(out, *n1);
    return {};
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  if (index_ >= size_)
    return std::unexpected(error(std::string(EOF_STRING)));
  // Steps over the offending byte so the error column lands just after it.
  if (data_[index_] != '\\') {
    ++index_;
    return std::unexpected(error(std::string(UNEXPECTED_END_OF_HEX)));
  }
  ++index_;
  if (index_ >= size_)
    return std::unexpected(error(std::string(EOF_STRING)));
  if (data_[index_] != 'u') {
    ++index_;
    return std::unexpected(error(std::string(UNEXPECTED_END_OF_HEX)));
  }
  ++index_;
  auto n2 = hex_escape();
  if (!n2)
    return std::unexpected(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF)
    return std::unexpected(error(std::string(LONE_SURROGATE)));
  const char32_t cp = ((static_cast<char32_t>(*n1 - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
  core::append_utf8(out, cp);
  return {};
}

// index_ is just after the opening quote. With no escapes the result views the input directly. The
// first escape switches to scratch_, which gathers each plain run plus the decoded escapes. UTF-8
// is checked on the final text, so escapes that produced valid code points pass, but raw invalid
// input bytes fail.
Result<std::string_view> Reader::parse_str() {
  std::size_t start = index_;
  bool copied = false;
  for (;;) {
    while (index_ < size_) {
      const std::uint8_t c = data_[index_];
      // Stops at the quote, at a backslash, or at any byte below 0x20, which JSON forbids raw
      // inside strings.
      if (c == '"' || c == '\\' || c < 0x20)
        break;
      ++index_;
    }
    if (index_ == size_)
      return std::unexpected(error(std::string(EOF_STRING)));
    const std::uint8_t c = data_[index_];
    if (c == '"') {
      std::string_view text;
      if (!copied) {
        text = std::string_view(reinterpret_cast<const char*>(data_ + start), index_ - start);
      } else {
        scratch_.append(reinterpret_cast<const char*>(data_ + start), index_ - start);
        text = scratch_;
      }
      ++index_;
      // index_ is already past the closing quote, so this error points just after the string.
      if (!core::is_valid_utf8(text))
        return std::unexpected(error(std::string(INVALID_CODE_POINT)));
      return text;
    }
    if (c == '\\') {
      if (!copied) {
        // Cleared only at the first escape of this string; later escapes append, which is why an
        // earlier view into scratch_ goes stale.
        scratch_.clear();
        copied = true;
      }
      scratch_.append(reinterpret_cast<const char*>(data_ + start), index_ - start);
      ++index_;
      if (auto r = parse_escape(scratch_); !r)
        return std::unexpected(r.error());
      start = index_;
      continue;
    }
    ++index_;
    return std::unexpected(error(std::string(CONTROL_CHARACTER)));
  }
}

// Checks string syntax the way parse_str does but keeps nothing. It checks only the control bytes
// and the shape of each escape. It does not check UTF-8 or pair surrogates, so input that
// parse_str refuses can still be skipped here.
Result<void> Reader::ignore_str() {
  for (;;) {
    while (index_ < size_) {
      const std::uint8_t c = data_[index_];
      if (c == '"' || c == '\\' || c < 0x20)
        break;
      ++index_;
    }
    if (index_ == size_)
      return std::unexpected(error(std::string(EOF_STRING)));
    const std::uint8_t c = data_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c != '\\')
      return std::unexpected(error(std::string(CONTROL_CHARACTER)));
    ++index_;
    if (index_ >= size_)
      return std::unexpected(error(std::string(EOF_STRING)));
    const std::uint8_t e = data_[index_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        if (auto r = hex_escape(); !r)
          return std::unexpected(r.error());
        break;
      default:
        return std::unexpected(error(std::string(INVALID_ESCAPE)));
    }
  }
}

// When positive is false the '-' is already eaten, so start steps back one byte to include it for
// from_chars. Integers without a fraction or exponent stay exact; the rest are read as double.
Result<Number> Reader::parse_number(bool positive) {
  const std::size_t start = positive ? index_ : index_ - 1;
  if (index_ >= size_)
    return std::unexpected(error(std::string(EOF_WHILE_PARSING_VALUE)));
  const std::uint8_t first = data_[index_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    if (index_ < size_ && is_digit(data_[index_])) {
      return std::unexpected(peek_error(std::string(INVALID_NUMBER)));
    }
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    while (index_ < size_ && is_digit(data_[index_])) {
      const std::uint64_t digit = data_[index_] - '0';
      // Sets overflow before multiplying would wrap. For example, 18446744073709551615 fits, but
      // one more digit sets the flag. Later digits are still consumed, and the text is then read
      // as a float.
      if (!overflow && (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)) {
        overflow = true;
      }
      if (!overflow)
        significand = significand * 10 + digit;
      ++index_;
    }
  } else {
    return std::unexpected(error(std::string(INVALID_NUMBER)));
  }
  bool is_float = overflow;
  if (index_ < size_ && data_[index_] == '.') {
    is_float = true;
    ++index_;
    const std::size_t digits = index_;
    while (index_ < size_ && is_digit(data_[index_]))
      ++index_;
    // A point must be followed by at least one digit: "1." and "1.e5" are refused.
    if (index_ == digits) {
      return std::unexpected(index_ < size_ ? peek_error(std::string(INVALID_NUMBER))
                                            : peek_error(std::string(EOF_WHILE_PARSING_VALUE)));
    }
  }
  if (index_ < size_ && (data_[index_] == 'e' || data_[index_] == 'E')) {
    is_float = true;
    ++index_;
    if (index_ < size_ && (data_[index_] == '+' || data_[index_] == '-'))
      ++index_;
    // An exponent needs at least one digit after its optional sign, so "1e" and "1e+" fail.
    if (index_ >= size_)
      return std::unexpected(error(std::string(EOF_WHILE_PARSING_VALUE)));
    if (!is_digit(data_[index_++]))
      return std::unexpected(error(std::string(INVALID_NUMBER)));
    while (index_ < size_ && is_digit(data_[index_]))
      ++index_;
  }
  Number n;
  if (!is_float) {
    if (positive) {
      n.kind = Number::Kind::U64;
      n.u = significand;
      return n;
    }
    // -0 and magnitudes beyond the signed range become floats.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::I64;
      n.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(significand);
      return n;
    }
    n.kind = Number::Kind::F64;
    n.f = -static_cast<double>(significand);
    return n;
  }
  n.kind = Number::Kind::F64;
  const char* b = reinterpret_cast<const char*>(data_ + start);
  const char* e = reinterpret_cast<const char*>(data_ + index_);
  const auto res = std::from_chars(b, e, n.f);
  // from_chars reports the range error for both overflow and underflow. Digits before the point
  // raise the magnitude, and leading zeros after it lower it. So "1e400" gives 400 and fails,
  // while "0.001e-400" gives -3 - 400 and becomes zero.
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as zero. Which one it is follows from the decimal
    // exponent of the first significant digit.
    const char* p = b + (positive ? 0 : 1);
    long long magnitude = 0;
    bool seen = false;
    bool after_point = false;
    for (; p < e && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        after_point = true;
        continue;
      }
      if (!seen && *p == '0') {
        if (after_point)
          --magnitude;
        continue;
      }
      if (!seen) {
        seen = true;
        if (after_point)
          --magnitude;
      } else if (!after_point) {
        ++magnitude;
      }
    }
    long long exp = 0;
    bool exp_negative = false;
    if (p < e) {
      ++p;
      if (*p == '+' || *p == '-')
        exp_negative = *p++ == '-';
      for (; p < e; ++p)
        exp = std::min<long long>(exp * 10 + (*p - '0'), 1'000'000'000);
    }
    magnitude += exp_negative ? -exp : exp;
    if (magnitude > 0)
      return std::unexpected(error(std::string(NUMBER_OUT_OF_RANGE)));
    // Keeps the sign of an underflowed value: "-1e-400" gives -0.0.
    n.f = positive ? 0.0 : -0.0;
  }
  return n;
}

// Checks number grammar like parse_number, without converting or range-checking. A '-' has already
// been eaten by the caller. Reaching the end of input here reports "invalid number", not an EOF
// message.
Result<void> Reader::ignore_number() {
  if (index_ >= size_)
    return std::unexpected(error(std::string(INVALID_NUMBER)));
  const std::uint8_t first = data_[index_];
  if (first == '0') {
    ++index_;
    if (index_ < size_ && is_digit(data_[index_])) {
      return std::unexpected(peek_error(std::string(INVALID_NUMBER)));
    }
  } else if (first >= '1' && first <= '9') {
    ++index_;
    while (index_ < size_ && is_digit(data_[index_]))
      ++index_;
  } else {
    ++index_;
    return std::unexpected(error(std::string(INVALID_NUMBER)));
  }
  if (index_ < size_ && data_[index_] == '.') {
    ++index_;
    const std::size_t digits = index_;
    while (index_ < size_ && is_digit(data_[index_]))
      ++index_;
    if (index_ == digits)
      return std::unexpected(peek_error(std::string(INVALID_NUMBER)));
  }
  if (index_ < size_ && (data_[index_] == 'e' || data_[index_] == 'E')) {
    ++index_;
    if (index_ < size_ && (data_[index_] == '+' || data_[index_] == '-'))
      ++index_;
    if (index_ >= size_)
      return std::unexpected(error(std::string(INVALID_NUMBER)));
    if (!is_digit(data_[index_++]))
      return std::unexpected(error(std::string(INVALID_NUMBER)));
    while (index_ < size_ && is_digit(data_[index_]))
      ++index_;
  }
  return {};
}

// Skips one complete value and never calls enter, so the recursion limit does not apply. The stack
// holds one '[' or '{' byte per enclosing container.
Result<void> Reader::ignore_value() {
  // An explicit stack of open containers: ignored values may nest without bound.
  std::string stack;
  for (;;) {
    // One value.
    auto p = peek_ws();
    if (!p)
      return std::unexpected(peek_error(std::string(EOF_WHILE_PARSING_VALUE)));
    // Set when this value opens a container; its contents are then read by the next rounds of the
    // outer loop.
    std::optional<char> opened;
    switch (*p) {
      case 'n':
        eat();
        if (auto r = parse_ident("ull"); !r)
          return r;
        break;
      case 't':
        eat();
        if (auto r = parse_ident("rue"); !r)
          return r;
        break;
      case 'f':
        eat();
        if (auto r = parse_ident("alse"); !r)
          return r;
        break;
      case '-':
        eat();
        if (auto r = ignore_number(); !r)
          return r;
        break;
      case '"':
        eat();
        if (auto r = ignore_str(); !r)
          return r;
        break;
      case '[':
      case '{':
        eat();
        opened = static_cast<char>(*p);
        break;
      default:
        if (is_digit(*p)) {
          if (auto r = ignore_number(); !r)
            return r;
          break;
        }
        return std::unexpected(peek_error(std::string(EXPECTED_VALUE)));
    }
    // A just-opened container may close at once or start its first element, but may not take a
    // comma. After a finished value either a comma or the matching closer may follow.
    bool accept_comma = !opened;
    char frame;
    if (opened) {
      frame = *opened;
    } else if (stack.empty()) {
      return {};
    } else {
      frame = stack.back();
      stack.pop_back();
    }
    // Close as many containers as end here.
    for (;;) {
      auto q = peek_ws();
      if (!q) {
        return std::unexpected(peek_error(std::string(frame == '[' ? EOF_LIST : EOF_OBJECT)));
      }
      // A comma ends the closing phase. The next element (with its key, if in an object) is read
      // on the next outer round. A closer right after the comma is then reported as "expected
      // value".
      if (*q == ',' && accept_comma) {
        eat();
        break;
      }
      // Each matching closer finishes one container and resumes its parent, which then expects a
      // comma or its own closer. Emptying the stack means the outermost value is done.
      if ((*q == ']' && frame == '[') || (*q == '}' && frame == '{')) {
        eat();
        if (stack.empty())
          return {};
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return std::unexpected(peek_error(
            std::string(frame == '[' ? EXPECTED_LIST_COMMA_OR_END : EXPECTED_OBJECT_COMMA_OR_END)));
      }
      break;
    }
    if (frame == '{') {
      auto k = peek_ws();
      if (!k)
        return std::unexpected(peek_error(std::string(EOF_OBJECT)));
      if (*k != '"')
        return std::unexpected(peek_error(std::string(KEY_MUST_BE_STRING)));
      eat();
      if (auto r = ignore_str(); !r)
        return r;
      auto c = peek_ws();
      if (!c)
        return std::unexpected(peek_error(std::string(EOF_OBJECT)));
      if (*c != ':')
        return std::unexpected(peek_error(std::string(EXPECTED_COLON)));
      eat();
    }
    // Puts the current container back so the element about to be read can find its frame again.
    stack.push_back(frame);
  }
}

Result<Value> Reader::read_value() {
  Value v;
  if (auto r = read_into(&v, nullptr, 0); !r)
    return std::unexpected(std::move(r.error()));
  return v;
}

Result<Value> Reader::read_value_bounded(const BufferLimits& limits, std::size_t depth) {
  Value v;
  if (auto r = read_into(&v, &limits, depth); !r)
    return std::unexpected(std::move(r.error()));
  return v;
}

// A null out parses and discards. Without limits everything is kept. With limits, containers at
// depth limits->depth or deeper have their contents read but not kept, and for kept containers
// each skipped child counts in out->dropped.
Result<void> Reader::read_into(Value* out, const BufferLimits* limits, std::size_t depth) {
  auto p = peek_ws();
  if (!p)
    return std::unexpected(peek_error(std::string(EOF_WHILE_PARSING_VALUE)));
  const std::uint8_t peeked = *p;
  switch (peeked) {
    // Stores nothing, so out keeps whatever kind it held before.
    case 'n':
      eat();
      return parse_ident("ull");
    case 't':
    case 'f':
      eat();
      if (auto r = parse_ident(peeked == 't' ? "rue" : "alse"); !r)
        return r;
      if (out) {
        out->kind = Value::Kind::Bool;
        out->boolean = peeked == 't';
      }
      return {};
    case '"': {
      eat();
      auto s = parse_str();
      if (!s)
        return std::unexpected(std::move(s.error()));
      if (out) {
        out->kind = Value::Kind::String;
        out->string.assign(*s);
      }
      return {};
    }
    case '[': {
      if (auto r = enter(); !r)
        return r;
      eat();
      if (out)
        out->kind = Value::Kind::Array;
      const bool keep = out && (!limits || depth < limits->depth);
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more)
          return std::unexpected(std::move(more.error()));
        if (!*more)
          break;
        // Keeps the first limits->items elements; the rest are still parsed so that index_ moves
        // past them.
        if (keep && (!limits || out->items.size() < limits->items)) {
          out->items.emplace_back();
          if (auto r = read_into(&out->items.back(), limits, depth + 1); !r)
            return r;
        } else {
          if (auto r = read_into(nullptr, limits, depth + 1); !r)
            return r;
          if (keep)
            ++out->dropped;
        }
      }
      leave();
      return end_seq();
    }
    case '{': {
      if (auto r = enter(); !r)
        return r;
      eat();
      if (out)
        out->kind = Value::Kind::Object;
      const bool keep = out && (!limits || depth < limits->depth);
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key)
          return std::unexpected(std::move(key.error()));
        if (!*key)
          break;
        bool store = keep;
        // Under limits, the first entry of an object is stored whatever its key. Each later one is
        // stored only if its key is listed in limits->keys and fewer than two stored entries
        // already have that key.
        if (store && limits && !out->entries.empty()) {
          const std::string_view k = **key;
          store = std::find(limits->keys.begin(), limits->keys.end(), k) != limits->keys.end() &&
                  std::count_if(out->entries.begin(), out->entries.end(),
                                [&](const Value::Entry& e) { return e.key == k; }) < 2;
        }
        if (store) {
          // The key view may point into scratch_, which the value's own strings can overwrite, so
          // it is copied before the value is read.
          out->entries.push_back(Value::Entry{std::string(**key), {}});
          if (auto r = parse_colon(); !r)
            return r;
          if (auto r = read_into(&out->entries.back().value, limits, depth + 1); !r)
            return r;
        } else {
          if (auto r = parse_colon(); !r)
            return r;
          if (auto r = read_into(nullptr, limits, depth + 1); !r)
            return r;
          if (keep)
            ++out->dropped;
        }
      }
      leave();
      return end_map();
    }
    case '-': {
      eat();
      auto n = parse_number(false);
      if (!n)
        return std::unexpected(std::move(n.error()));
      if (out) {
        out->kind = Value::Kind::Number;
        out->number = *n;
      }
      return {};
    }
    default:
      if (is_digit(peeked)) {
        auto n = parse_number(true);
        if (!n)
          return std::unexpected(std::move(n.error()));
        if (out) {
          out->kind = Value::Kind::Number;
          out->number = *n;
        }
        return {};
      }
      return std::unexpected(peek_error(std::string(EXPECTED_VALUE)));
  }
}

// Finishes an array once no more elements are wanted. If the next byte is ']' it is eaten; "[1,]"
// is reported as a trailing comma; anything else is reported as trailing characters.
Result<void> Reader::end_seq() {
  auto p = peek_ws();
  if (!p)
    return std::unexpected(peek_error(std::string(EOF_LIST)));
  if (*p == ']') {
    eat();
    return {};
  }
  if (*p == ',') {
    eat();
    auto q = peek_ws();
    if (q && *q == ']')
      return std::unexpected(peek_error(std::string(TRAILING_COMMA)));
  }
  return std::unexpected(peek_error(std::string(TRAILING_CHARACTERS)));
}

// Object counterpart of end_seq. A comma here is reported as a trailing comma without looking
// further.
Result<void> Reader::end_map() {
  auto p = peek_ws();
  if (!p)
    return std::unexpected(peek_error(std::string(EOF_OBJECT)));
  if (*p == '}') {
    eat();
    return {};
  }
  if (*p == ',')
    return std::unexpected(peek_error(std::string(TRAILING_COMMA)));
  return std::unexpected(peek_error(std::string(TRAILING_CHARACTERS)));
}

Result<void> Reader::parse_colon() {
  auto p = peek_ws();
  if (!p)
    return std::unexpected(peek_error(std::string(EOF_OBJECT)));
  if (*p != ':')
    return std::unexpected(peek_error(std::string(EXPECTED_COLON)));
  eat();
  return {};
}

// Returns false at ']' without eating it, which leaves it for end_seq. Otherwise it eats the
// separating comma, except before the first element. It returns true with index_ at the next
// value. first is cleared after the first element, so "[,1]" fails with "expected `,` or `]`".
Result<bool> Reader::next_element(bool& first) {
  auto p = peek_ws();
  if (!p)
    return std::unexpected(peek_error(std::string(EOF_LIST)));
  if (*p == ']')
    return false;
  if (*p == ',' && !first) {
    eat();
    p = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(std::string(EXPECTED_LIST_COMMA_OR_END)));
  }
  if (!p)
    return std::unexpected(peek_error(std::string(EOF_WHILE_PARSING_VALUE)));
  if (*p == ']')
    return std::unexpected(peek_error(std::string(TRAILING_COMMA)));
  return true;
}

// Returns no key at '}', leaving it for end_map. Otherwise it consumes the comma and the quoted
// key, but not the colon, which is left for parse_colon. The view follows parse_str's lifetime
// rule.
Result<std::optional<std::string_view>> Reader::next_key(bool& first) {
  auto p = peek_ws();
  if (!p)
    return std::unexpected(peek_error(std::string(EOF_OBJECT)));
  if (*p == '}')
    return std::optional<std::string_view>();
  if (*p == ',' && !first) {
    eat();
    p = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(std::string(EXPECTED_OBJECT_COMMA_OR_END)));
  }
  if (!p)
    return std::unexpected(peek_error(std::string(EOF_WHILE_PARSING_VALUE)));
  if (*p == '}')
    return std::unexpected(peek_error(std::string(TRAILING_COMMA)));
  if (*p != '"')
    return std::unexpected(peek_error(std::string(KEY_MUST_BE_STRING)));
  eat();
  auto s = parse_str();
  if (!s)
    return std::unexpected(s.error());
  return std::optional<std::string_view>(*s);
}

// Only whitespace may follow the parsed value; an empty remainder succeeds.
Result<void> Reader::end() {
  if (peek_ws())
    return std::unexpected(peek_error(std::string(TRAILING_CHARACTERS)));
  return {};
}

// Reads the current byte without skipping whitespace, so the caller must already be on the value.
// Scalars are consumed so the message can quote them, and the error's position lands just after
// them. Containers are named but not entered. An error while reading the scalar is returned in
// place of the type error.
Error Reader::peek_invalid_type(std::string_view expected) {
  // Reaching the end gives 0, which matches no case and falls through to "expected value".
  const std::uint8_t c = peek().value_or(0);
  std::string unexpected;
  switch (c) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r)
        return r.error();
      unexpected = "null";
      break;
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r)
        return r.error();
      unexpected = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r)
        return r.error();
      unexpected = "boolean `false`";
      break;
    case '-': {
      eat();
      auto n = parse_number(false);
      if (!n)
        return n.error();
      unexpected = n->unexpected();
      break;
    }
    case '"': {
      eat();
      auto s = parse_str();
      if (!s)
        return s.error();
      unexpected = "string " + debug_quoted(*s);
      break;
    }
    case '[':
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default:
      // The digit is not eaten here because parse_number(true) reads the first digit itself.
      if (is_digit(c)) {
        auto n = parse_number(true);
        if (!n)
          return n.error();
        unexpected = n->unexpected();
        break;
      }
      return peek_error(std::string(EXPECTED_VALUE));
  }
  return fix(invalid_type(unexpected, expected));
}

}  // namespace ostreld::json
