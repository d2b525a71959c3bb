/*
 * Reads typed values for deserialization from two sources: a streaming JSON `Reader` wrapped by
 * `StreamIn`, and an already-parsed `Value` tree wrapped by `ValueIn`. Both sides share the
 * numeric range checks and the variant-name lookup, so the same `expecting` text yields the same
 * `invalid_type` or `invalid_value` errors whichever source is read. The stream side peeks past
 * whitespace, eats the leading character itself and lets the reader parse the rest. Arrays and
 * objects are bracketed by `enter` and `leave` before `end_seq` or `end_map` closes them.
 * `read_internally_tagged` buffers an array's or object's content into a `Value` while picking out
 * a tag, optionally bounded by `BufferLimits`.
 */
#include "ostreld/json/record.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ostreld::json {

namespace {

template <class T>
using R = Result<T>;

// Accepts only a U64 no larger than `max`; for example, 300 with `max` 255 is an invalid value. An
// I64 is also reported as an invalid value rather than a wrong type, while an F64 falls through to
// `invalid_type`.
Result<std::uint64_t> check_unsigned(const Number& n, std::string_view expecting,
                                     std::uint64_t max) {
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u > max)
        return std::unexpected(invalid_value(n.unexpected(), expecting));
      return n.u;
    case Number::Kind::I64:
      return std::unexpected(invalid_value(n.unexpected(), expecting));
    case Number::Kind::F64:
      break;
  }
  return std::unexpected(invalid_type(n.unexpected(), expecting));
}

// With `min` -128 and `max` 127, a U64 of 200 fails the unsigned comparison and -5 as an I64
// passes. Floats are a type error, as in `check_unsigned`.
Result<std::int64_t> check_signed(const Number& n, std::string_view expecting, std::int64_t min,
                                  std::int64_t max) {
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u > static_cast<std::uint64_t>(max)) {
        return std::unexpected(invalid_value(n.unexpected(), expecting));
      }
      return static_cast<std::int64_t>(n.u);
    case Number::Kind::I64:
      if (n.i < min || n.i > max)
        return std::unexpected(invalid_value(n.unexpected(), expecting));
      return n.i;
    case Number::Kind::F64:
      break;
  }
  return std::unexpected(invalid_type(n.unexpected(), expecting));
}

// Widens any number kind to double, so a U64 or I64 above 2^53 loses precision. The trailing 0 is
// reached only for a kind outside the three handled cases.
double as_double(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64:
      return static_cast<double>(n.u);
    case Number::Kind::I64:
      return static_cast<double>(n.i);
    case Number::Kind::F64:
      return n.f;
  }
  return 0;
}

// Linear scan that returns the index of the first equal name, so a duplicated name always resolves
// to its earlier position. A miss reports `unknown_variant` together with the full list of names.
Result<std::size_t> match_name(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name)
      return i;
  }
  return std::unexpected(unknown_variant(name, names));
}

// A number from the text; `expecting` names the value for what is not a number.
Result<Number> stream_number(Reader& r, std::string_view expecting) {
  // A leading '-' is eaten here, and `parse_number` is told the value is negative. A digit is left
  // in place for the reader. Anything else, including '+' or '.', is a type error that names
  // `expecting`.
  auto p = r.peek_ws();
  if (!p)
    return std::unexpected(r.peek_error(std::string(EOF_WHILE_PARSING_VALUE)));
  if (*p == '-') {
    r.eat();
    return r.parse_number(false);
  }
  if (*p >= '0' && *p <= '9')
    return r.parse_number(true);
  return std::unexpected(r.peek_invalid_type(expecting));
}

}  // namespace

// ---- StreamIn -------------------------------------------------------------------------

Result<bool> StreamIn::boolean(std::string_view expecting) {
  // After 't' or 'f' is eaten, `parse_ident` must match the rest of the word, so a truncated "tru"
  // fails inside the reader instead of yielding a boolean.
  auto p = r_.peek_ws();
  if (!p)
    return std::unexpected(r_.peek_error(std::string(EOF_WHILE_PARSING_VALUE)));
  if (*p == 't' || *p == 'f') {
    r_.eat();
    if (auto e = r_.parse_ident(*p == 't' ? "rue" : "alse"); !e) {
      return std::unexpected(std::move(e.error()));
    }
    return *p == 't';
  }
  return std::unexpected(r_.peek_invalid_type(expecting));
}

// Errors from `stream_number` already come from the reader and pass through unchanged. Range
// errors from `check_unsigned` carry no reader context, so they are routed through the reader
// before being returned.
Result<std::uint64_t> StreamIn::unsigned_integer(std::string_view expecting, std::uint64_t max) {
  auto n = stream_number(r_, expecting);
  if (!n)
    return std::unexpected(std::move(n.error()));
  auto v = check_unsigned(*n, expecting, max);
  if (!v)
    return std::unexpected(r_.fix(std::move(v.error())));
  return v;
}

Result<std::int64_t> StreamIn::signed_integer(std::string_view expecting, std::int64_t min,
                                              std::int64_t max) {
  auto n = stream_number(r_, expecting);
  if (!n)
    return std::unexpected(std::move(n.error()));
  auto v = check_signed(*n, expecting, min, max);
  if (!v)
    return std::unexpected(r_.fix(std::move(v.error())));
  return v;
}

// Integers in the text are accepted here too and are converted by `as_double`.
Result<double> StreamIn::floating(std::string_view expecting) {
  auto n = stream_number(r_, expecting);
  if (!n)
    return std::unexpected(std::move(n.error()));
  return as_double(*n);
}

// The opening quote is eaten before `parse_str`, and the result is copied into an owned string for
// the caller.
Result<std::string> StreamIn::string(std::string_view expecting) {
  auto p = r_.peek_ws();
  if (!p)
    return std::unexpected(r_.peek_error(std::string(EOF_WHILE_PARSING_VALUE)));
  if (*p != '"')
    return std::unexpected(r_.peek_invalid_type(expecting));
  r_.eat();
  auto s = r_.parse_str();
  if (!s)
    return std::unexpected(std::move(s.error()));
  return std::string(*s);
}

// Only the literal `null` counts as unit; any other first character is a type error naming
// `expecting`.
Result<void> StreamIn::unit(std::string_view expecting) {
  auto p = r_.peek_ws();
  if (!p)
    return std::unexpected(r_.peek_error(std::string(EOF_WHILE_PARSING_VALUE)));
  if (*p != 'n')
    return std::unexpected(r_.peek_invalid_type(expecting));
  r_.eat();
  return r_.parse_ident("ull");
}

// Returns false without consuming anything when the input ends or the next character is not 'n',
// so the caller can go on to read the value normally. A word that starts with 'n' but is not
// `null` is an error, not false.
Result<bool> StreamIn::take_null() {
  auto p = r_.peek_ws();
  if (!p || *p != 'n')
    return false;
  r_.eat();
  if (auto e = r_.parse_ident("ull"); !e)
    return std::unexpected(std::move(e.error()));
  return true;
}

// The streaming form accepts only a quoted name. Unlike the `ValueIn` overload, it takes no
// numeric index.
Result<std::size_t> read_variant_identifier(StreamIn& in, std::span<const std::string_view> names) {
  Reader& r = in.reader();
  auto p = r.peek_ws();
  if (!p)
    return std::unexpected(r.peek_error(std::string(EOF_WHILE_PARSING_VALUE)));
  if (*p != '"')
    return std::unexpected(r.peek_invalid_type("variant identifier"));
  r.eat();
  auto s = r.parse_str();
  if (!s)
    return std::unexpected(std::move(s.error()));
  auto i = match_name(*s, names);
  if (!i)
    return std::unexpected(r.fix(std::move(i.error())));
  return i;
}

// Accepts either "Name" or {"Name": null}; with names [A, B], both "B" and {"B":null} give 1.
// Depth is entered before the '{' is eaten.
Result<std::size_t> StreamIn::unit_variant(std::span<const std::string_view> names) {
  auto p = r_.peek_ws();
  if (!p)
    return std::unexpected(r_.peek_error(std::string(EOF_WHILE_PARSING_VALUE)));
  if (*p == '"')
    return read_variant_identifier(*this, names);
  if (*p != '{')
    return std::unexpected(r_.peek_error("expected value"));
  if (auto e = r_.enter(); !e)
    return std::unexpected(std::move(e.error()));
  r_.eat();
  auto i = read_variant_identifier(*this, names);
  if (!i)
    return i;
  if (auto c = r_.parse_colon(); !c)
    return std::unexpected(std::move(c.error()));
  if (auto u = unit("unit"); !u)
    return std::unexpected(std::move(u.error()));
  // After the inner null, the only thing allowed is the closing brace. A second key reaches the
  // "expected value" branch.
  r_.leave();
  auto q = r_.peek_ws();
  if (!q)
    return std::unexpected(r_.error("EOF while parsing an object"));
  if (*q != '}')
    return std::unexpected(r_.error("expected value"));
  r_.eat();
  return i;
}

// Calls `fn` once per element, up to `max` elements. With `max` 2 and [1,2,3], `fn` runs twice and
// the third element is left for `end_seq`. Depth is left and `end_seq` runs even after a failure,
// but an error from the body takes precedence over one from `end_seq`.
Result<std::size_t> read_elements(StreamIn& in, std::string_view expecting, std::size_t max,
                                  const std::function<Result<void>(StreamIn&)>& fn) {
  Reader& r = in.reader();
  auto p = r.peek_ws();
  if (!p)
    return std::unexpected(r.peek_error(std::string(EOF_WHILE_PARSING_VALUE)));
  if (*p != '[')
    return std::unexpected(r.peek_invalid_type(expecting));
  if (auto e = r.enter(); !e)
    return std::unexpected(std::move(e.error()));
  r.eat();
  std::size_t count = 0;
  bool first = true;
  // A default `Result<void>` holds success, so an empty array or a loop that never runs still
  // returns `count`.
  Result<void> body;
  while (count < max) {
    auto more = r.next_element(first);
    if (!more) {
      body = std::unexpected(std::move(more.error()));
      break;
    }
    if (!*more)
      break;
    body = fn(in);
    if (!body)
      break;
    ++count;
  }
  r.leave();
  auto end = r.end_seq();
  if (!body)
    return std::unexpected(r.fix(std::move(body.error())));
  if (!end)
    return std::unexpected(std::move(end.error()));
  return count;
}

// The array form needs the tag's identifier as its first element and collects the rest. The object
// form finds the tag key at any position and collects every other entry. With `limits`, values
// beyond the bounds are still read, so the reader advances past them, but they are only counted in
// `dropped`.
Result<TaggedContent> read_internally_tagged(StreamIn& in, std::string_view tag,
                                             std::span<const std::string_view> kinds,
                                             std::string_view expecting,
                                             const BufferLimits* limits) {
  Reader& r = in.reader();
  auto p = r.peek_ws();
  if (!p)
    return std::unexpected(r.peek_error(std::string(EOF_WHILE_PARSING_VALUE)));
  if (*p != '[' && *p != '{')
    return std::unexpected(r.peek_invalid_type(expecting));
  if (auto e = r.enter(); !e)
    return std::unexpected(std::move(e.error()));
  r.eat();
  TaggedContent out;
  Result<void> body;
  const bool seq = *p == '[';
  bool first = true;
  if (seq) {
    out.content.kind = Value::Kind::Array;
    auto more = r.next_element(first);
    if (!more) {
      body = std::unexpected(std::move(more.error()));
    } else if (!*more) {
      body = std::unexpected(missing_field(tag));
    } else if (auto k = read_variant_identifier(in, kinds); !k) {
      body = std::unexpected(std::move(k.error()));
    } else {
      out.kind = *k;
      for (;;) {
        auto next = r.next_element(first);
        if (!next) {
          body = std::unexpected(std::move(next.error()));
          break;
        }
        if (!*next)
          break;
        // Array items are kept until `limits->items` of them are stored; later ones are dropped.
        const bool keep = !limits || out.content.items.size() < limits->items;
        auto v = limits ? r.read_value_bounded(*limits, keep ? 1 : limits->depth) : r.read_value();
        if (!v) {
          body = std::unexpected(std::move(v.error()));
          break;
        }
        if (keep) {
          out.content.items.push_back(std::move(*v));
        } else {
          ++out.content.dropped;
        }
      }
    }
  } else {
    out.content.kind = Value::Kind::Object;
    bool have_tag = false;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) {
        body = std::unexpected(std::move(key.error()));
        break;
      }
      if (!*key) {
        if (!have_tag)
          body = std::unexpected(missing_field(tag));
        break;
      }
      // A second occurrence of the tag key fails with `duplicate_field` instead of overwriting the
      // kind read first.
      if (**key == tag) {
        if (have_tag) {
          body = std::unexpected(duplicate_field(tag));
          break;
        }
        if (auto c = r.parse_colon(); !c) {
          body = std::unexpected(std::move(c.error()));
          break;
        }
        auto k = read_variant_identifier(in, kinds);
        if (!k) {
          body = std::unexpected(std::move(k.error()));
          break;
        }
        out.kind = *k;
        have_tag = true;
        continue;
      }
      // An owned copy of the key is taken because the stored entry keeps it.
      std::string name(**key);
      if (auto c = r.parse_colon(); !c) {
        body = std::unexpected(std::move(c.error()));
        break;
      }
      // An entry is kept only if its key is listed in `limits->keys` and fewer than two entries
      // with that key are already stored. With keys {"a"}, a third "a" is dropped, and so is every
      // "b".
      const bool keep =
          !limits ||
          (std::find(limits->keys.begin(), limits->keys.end(), name) != limits->keys.end() &&
           std::count_if(out.content.entries.begin(), out.content.entries.end(),
                         [&](const Value::Entry& e) { return e.key == name; }) < 2);
      auto v = limits ? r.read_value_bounded(*limits, keep ? 1 : limits->depth) : r.read_value();
      if (!v) {
        body = std::unexpected(std::move(v.error()));
        break;
      }
      if (keep) {
        out.content.entries.push_back(Value::Entry{std::move(name), std::move(*v)});
      } else {
        ++out.content.dropped;
      }
    }
  }
  // Depth is always left and the closer is always checked. As in `read_elements`, a body error
  // wins over the closer's error.
  r.leave();
  auto end = seq ? r.end_seq() : r.end_map();
  if (!body)
    return std::unexpected(r.fix(std::move(body.error())));
  if (!end)
    return std::unexpected(std::move(end.error()));
  return out;
}

// ---- ValueIn --------------------------------------------------------------------------

Result<bool> ValueIn::boolean(std::string_view expecting) {
  // The tree carries no text position, so these errors are returned as built, with no routing
  // through a reader.
  if (v_.kind == Value::Kind::Bool)
    return v_.boolean;
  return std::unexpected(invalid_type(v_.unexpected(), expecting));
}

Result<std::uint64_t> ValueIn::unsigned_integer(std::string_view expecting, std::uint64_t max) {
  if (v_.kind != Value::Kind::Number) {
    return std::unexpected(invalid_type(v_.unexpected(), expecting));
  }
  return check_unsigned(v_.number, expecting, max);
}

Result<std::int64_t> ValueIn::signed_integer(std::string_view expecting, std::int64_t min,
                                             std::int64_t max) {
  if (v_.kind != Value::Kind::Number) {
    return std::unexpected(invalid_type(v_.unexpected(), expecting));
  }
  return check_signed(v_.number, expecting, min, max);
}

Result<double> ValueIn::floating(std::string_view expecting) {
  if (v_.kind != Value::Kind::Number) {
    return std::unexpected(invalid_type(v_.unexpected(), expecting));
  }
  return as_double(v_.number);
}

Result<std::string> ValueIn::string(std::string_view expecting) {
  if (v_.kind == Value::Kind::String)
    return v_.string;
  return std::unexpected(invalid_type(v_.unexpected(), expecting));
}

Result<void> ValueIn::unit(std::string_view expecting) {
  if (v_.kind == Value::Kind::Null)
    return {};
  return std::unexpected(invalid_type(v_.unexpected(), expecting));
}

// Never consumes or fails; it only reports whether the held value is null.
Result<bool> ValueIn::take_null() {
  return v_.kind == Value::Kind::Null;
}

// Accepts a name or a U64 index. With three names, index 5 fails as "variant index 0 <= i < 3".
// Negative or fractional numbers are type errors.
Result<std::size_t> read_variant_identifier(ValueIn& in, std::span<const std::string_view> names) {
  const Value& v = in.value();
  if (v.kind == Value::Kind::String)
    return match_name(v.string, names);
  if (v.kind == Value::Kind::Number && v.number.kind == Number::Kind::U64) {
    if (v.number.u < names.size())
      return static_cast<std::size_t>(v.number.u);
    return std::unexpected(invalid_value(v.number.unexpected(),
                                         fmt::format("variant index 0 <= i < {}", names.size())));
  }
  return std::unexpected(invalid_type(v.unexpected(), "variant identifier"));
}

// A map form must have exactly one entry, whose key names the variant and whose value is null;
// {"A":1} fails in the nested `unit` check.
Result<std::size_t> ValueIn::unit_variant(std::span<const std::string_view> names) {
  if (v_.kind == Value::Kind::String)
    return match_name(v_.string, names);
  if (v_.kind != Value::Kind::Object) {
    return std::unexpected(invalid_type(v_.unexpected(), "string or map"));
  }
  if (v_.length() != 1) {
    return std::unexpected(invalid_value("map", "map with a single key"));
  }
  auto i = match_name(v_.entries[0].key, names);
  if (!i)
    return i;
  ValueIn content(v_.entries[0].value);
  if (auto u = content.unit("unit"); !u)
    return std::unexpected(std::move(u.error()));
  return i;
}

// Unlike the streaming form, a longer array is not left unread. With `max` 2 and three items, `fn`
// runs twice and the result is then `invalid_length(3, ...)`. A failure from `fn` returns at once.
Result<std::size_t> read_elements(ValueIn& in, std::string_view expecting, std::size_t max,
                                  const std::function<Result<void>(ValueIn&)>& fn) {
  const Value& v = in.value();
  if (v.kind != Value::Kind::Array) {
    return std::unexpected(invalid_type(v.unexpected(), expecting));
  }
  std::size_t count = 0;
  for (const Value& item : v.items) {
    if (count == max)
      break;
    ValueIn sub(item);
    if (auto r = fn(sub); !r)
      return std::unexpected(std::move(r.error()));
    ++count;
  }
  if (v.length() > max) {
    return std::unexpected(invalid_length(v.length(), expected_in_seq(max)));
  }
  return count;
}

}  // namespace ostreld::json
