#pragma once
// The strict JSON pull reader: one pass over a byte span, exact error texts with their
// positions. Records are read with the typed layer in record.hpp; this header is the
// tokenizer and the buffered value tree that layer stands on.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostreld::json {

/// The reader's message for input that ends where a value should start; readers of typed
/// records built on the `Reader` report the same.
inline constexpr std::string_view EOF_WHILE_PARSING_VALUE = "EOF while parsing a value";

/// A reader error: the message and where the reader stood. Line counts from 1; column is the
/// number of bytes of that line before the position (so 0 before the first byte). An error
/// made by a record's own checks starts without a position and gets one from the reader
/// before it is returned to the caller.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::size_t line, std::size_t column)
      : message_(std::move(message)), line_(line), column_(column) {}

  const std::string& message() const { return message_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  bool has_position() const { return line_ != 0; }

  /// "{message} at line {line} column {column}" (the message alone when it has no position).
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

/// Messages of the record layer, shared by every record.
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error invalid_type(std::string_view unexpected, std::string_view expected);
Error invalid_value(std::string_view unexpected, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
/// "unknown variant `{}`, expected {}" with the names in the reader's list form: "`a`",
/// "`a` or `b`", "one of `a`, `b`, `c`".
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
/// "{n} element(s) in sequence", what too long an array of fields is measured against.
std::string expected_in_seq(std::size_t count);
/// "{name} with {n} element(s)", the expectation of a record read from a too short array.
std::string with_elements(std::string_view name, std::size_t count);

/// A number as the tokenizer read it: non-negative integers as U64, negative ones as I64,
/// the rest (fractions, exponents, integers beyond 64 bits, and -0) as F64.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  /// "integer `5`", "integer `-5`" or "floating point `1.5`".
  std::string unexpected() const;
};

/// A JSON value held in memory, as records whose kind key may come after their content
/// (internally tagged records) are read: first buffered whole, then read as fields.
struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  struct Entry;
  Kind kind = Kind::Null;
  bool boolean = false;
  Number number;
  std::string string;
  std::vector<Value> items;
  std::vector<Entry> entries;
  /// Elements or entries that were read (and checked) but not kept: see `BufferLimits`.
  std::size_t dropped = 0;

  /// The number of elements (arrays) or entries (objects) the text held.
  std::size_t length() const;

  /// The value as invalid-type messages name it: "null", "boolean `true`", "integer `5`",
  /// "string \"x\"", "sequence", "map".
  std::string unexpected() const;
};

/// One key and its value in an object, in the order they came.
struct Value::Entry {
  std::string key;
  Value value;
};

inline std::size_t Value::length() const {
  return (kind == Kind::Array ? items.size() : entries.size()) + dropped;
}

/// What a bounded buffer keeps of a record whose fields are read later. Everything is read
/// and checked (syntax, depth limit); only what the record can ever look at is kept, so a
/// large payload cannot make the buffer many times its own size:
/// - containers at `depth` or deeper (the record itself is depth 0) keep their kind only;
/// - arrays keep their first `items` elements and count the rest in `dropped`;
/// - objects keep their first entry and the first two entries of each key in `keys`, and
///   count the rest in `dropped`.
struct BufferLimits {
  std::size_t depth = 3;
  std::size_t items = 8;
  std::span<const std::string_view> keys;
};

/// The tokenizer. It does not own the input, which must outlive it. Every operation either
/// advances over what it accepted or returns an error carrying the position where it stopped.
class Reader {
 public:
  /// Containers nested this deep are refused ("recursion limit exceeded").
  static constexpr int DEPTH_LIMIT = 128;

  explicit Reader(std::span<const std::uint8_t> input) : data_(input.data()), size_(input.size()) {}
  explicit Reader(std::string_view input)
      : data_(reinterpret_cast<const std::uint8_t*>(input.data())), size_(input.size()) {}

  /// Skips blanks, tabs, carriage returns and line feeds; returns the next byte, not
  /// consumed, or nullopt at the end of the input.
  std::optional<std::uint8_t> peek_ws();
  std::optional<std::uint8_t> peek() const {
    return index_ < size_ ? std::optional<std::uint8_t>(data_[index_]) : std::nullopt;
  }
  void eat() { ++index_; }
  std::size_t index() const { return index_; }
  std::size_t size() const { return size_; }

  /// An error placed after the bytes consumed so far.
  Error error(std::string message) const;
  /// An error placed after the next byte (the one peeked at).
  Error peek_error(std::string message) const;
  /// Places an error that has no position yet at the bytes consumed so far.
  Error fix(Error error) const;
  /// The error at the position of byte `index`.
  Error error_at(std::string message, std::size_t index) const;

  /// Enters a container (the byte peeked at is `[` or `{`, not yet consumed); refuses the
  /// level that reaches the depth limit.
  Result<void> enter();
  void leave() { ++remaining_depth_; }

  /// After the first byte of `null`, `true` or `false` was consumed: the rest of it.
  Result<void> parse_ident(std::string_view rest);
  /// After the opening quote was consumed: the unescaped text, up to the closing quote.
  /// The view lives until the next string is read.
  Result<std::string_view> parse_str();
  /// After an optional minus was consumed: an integer, fraction or exponent number.
  Result<Number> parse_number(bool positive);

  /// Skips one value of any shape, nesting without a depth limit.
  Result<void> ignore_value();
  /// Reads one value of any shape into memory, under the depth limit.
  Result<Value> read_value();
  /// Reads one value, keeping only what `limits` allow; `depth` is the value's own depth.
  Result<Value> read_value_bounded(const BufferLimits& limits, std::size_t depth);

  /// After the last element of an array: `]` (consumed) or the error for what stands there.
  Result<void> end_seq();
  /// After the last entry of an object: `}` (consumed) or the error for what stands there.
  Result<void> end_map();
  /// Between a key and its value.
  Result<void> parse_colon();
  /// In an array: whether another element follows (the reader then stands at it).
  /// `first` is true before the first element and is cleared by this call.
  Result<bool> next_element(bool& first);
  /// In an object: the next key, or nullopt at `}` (not consumed).
  Result<std::optional<std::string_view>> next_key(bool& first);
  /// At the end of the document: only white space may follow ("trailing characters").
  Result<void> end();

  /// What invalid-type errors name the next value as, consuming it when it is a scalar (the
  /// error is then placed after it) and not when it is an array or object; syntax errors of
  /// the scalar win.
  Error peek_invalid_type(std::string_view expected);

 private:
  Result<void> ignore_str();
  Result<void> ignore_number();
  Result<std::uint16_t> hex_escape();
  Result<void> parse_escape(std::string& out);
  // Reads one value into `out`, or only checks it when `out` is null.
  Result<void> read_into(Value* out, const BufferLimits* limits, std::size_t depth);

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t index_ = 0;
  int remaining_depth_ = DEPTH_LIMIT;
  std::string scratch_;
};

}  // namespace ostreld::json
