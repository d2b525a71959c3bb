#pragma once
// Typed records over the strict reader.
//
// A record is a plain aggregate whose fields are described once, in declaration order; the
// reader then accepts it as an object (keys in any order, unknown keys skipped however deep,
// a repeated key refused with "duplicate field `k`", the first missing required field
// reported as "missing field `k`") or as an array of its field values in declaration order
// ("invalid length N, expected struct Name with M elements" when too short). Every error
// text ends with " at line L column C".
//
//     struct Assigned {
//       core::DaemonId daemon_id;
//       core::OrgId org;
//       std::optional<std::string> note;   // optional: absent or null reads as nullopt
//     };
//     template <>
//     struct ostreld::json::Record<Assigned> {
//       static constexpr std::string_view expecting = "struct Assigned";
//       static constexpr auto fields = std::make_tuple(
//           json::field("daemon_id", &Assigned::daemon_id), json::field("org", &Assigned::org),
//           json::field("note", &Assigned::note));
//     };
//
//     json::Result<Assigned> a = json::from_slice<Assigned>(payload);
//     if (!a) log(a.error().to_string());  // "missing field `org` at line 1 column 52"
//
// Field types understood out of the box: bool, the integer types ("u8", "u32", "u64", "i64"
// ... expectations), float ("f32") and double ("f64"), std::string ("a string"),
// std::optional<T>, std::vector<T> ("a sequence"), std::array<std::uint8_t, N> ("an array of
// length N"), core::Uuid / core::DaemonId ("a formatted UUID string", "UUID parsing failed:
// {}"), core::OrgId ("invalid identifier: empty org id"), core::Tier, and every type with a
// `Record` of its own (nested records). Add a type by specialising `Decode<T>` with a
// `template <class In> static Result<T> read(In& in)` written with the `In` primitives
// (`in.string(...)`, `in.unsigned_integer(...)`, `in.unit_variant(...)`, ...).
//
// Two sources implement those primitives: `StreamIn` reads straight from the text (errors
// placed where the reader stands), `ValueIn` from a buffered `Value` (errors placed later,
// by the caller, at the end of the buffered record). Records whose kind key may come after
// their content (internally tagged: `read_internally_tagged`) are read through `ValueIn`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostreld/core/ids.hpp"
#include "ostreld/json/reader.hpp"

namespace ostreld::json {

/// The description of a record type; specialise it with `expecting` (the record's name as
/// invalid-type messages use it, "struct Name") and `fields`.
template <class T>
struct Record;

/// How a field is filled when its key is absent.
enum class Presence : std::uint8_t { Required, Defaulted };

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  Presence presence = Presence::Required;
  using type = M;
};

/// A field; `std::optional` members read absent or null as nullopt, others are required.
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member, Presence::Required};
}

/// A field that reads as `M{}` (empty text, zero, ...) when its key is absent.
template <class T, class M>
constexpr Field<T, M> field_or_default(std::string_view name, M T::*member) {
  return {name, member, Presence::Defaulted};
}

/// Reads a value of type T from a source; specialise for new value types.
template <class T, class = void>
struct Decode;

/// Reads straight from the text. Errors of the value itself are placed after it.
class StreamIn {
 public:
  explicit StreamIn(Reader& reader) : r_(reader) {}
  Reader& reader() { return r_; }

  Result<bool> boolean(std::string_view expecting);
  Result<std::uint64_t> unsigned_integer(std::string_view expecting, std::uint64_t max);
  Result<std::int64_t> signed_integer(std::string_view expecting, std::int64_t min,
                                      std::int64_t max);
  /// Any number, whole or not.
  Result<double> floating(std::string_view expecting);
  Result<std::string> string(std::string_view expecting);
  /// `null` only.
  Result<void> unit(std::string_view expecting);
  /// Consumes a `null` and returns true; otherwise returns false and leaves the value.
  Result<bool> take_null();
  /// A unit-only enum: its name as text, or an object holding the name as its only key with
  /// a null value. Returns the index into `names`.
  Result<std::size_t> unit_variant(std::span<const std::string_view> names);
  /// Skips a value of any shape.
  Result<void> skip() { return r_.ignore_value(); }
  /// An error raised by a value's own check after the value was read (placed after it).
  Error custom(Error e) const { return r_.fix(std::move(e)); }

 private:
  Reader& r_;
};

/// Reads from a buffered value. Errors come without a position; the caller places them.
class ValueIn {
 public:
  explicit ValueIn(const Value& value) : v_(value) {}
  const Value& value() const { return v_; }

  Result<bool> boolean(std::string_view expecting);
  Result<std::uint64_t> unsigned_integer(std::string_view expecting, std::uint64_t max);
  Result<std::int64_t> signed_integer(std::string_view expecting, std::int64_t min,
                                      std::int64_t max);
  Result<double> floating(std::string_view expecting);
  Result<std::string> string(std::string_view expecting);
  Result<void> unit(std::string_view expecting);
  Result<bool> take_null();
  Result<std::size_t> unit_variant(std::span<const std::string_view> names);
  Result<void> skip() { return {}; }
  Error custom(Error e) const { return e; }

 private:
  const Value& v_;
};

/// Reads the identifier of a kind (a variant name) as text; returns its index in `names`.
/// Errors: "invalid type: {}, expected variant identifier", "unknown variant ...".
Result<std::size_t> read_variant_identifier(StreamIn& in, std::span<const std::string_view> names);
/// The same from a buffered value, which may also give the kind as its number
/// ("invalid value: integer `7`, expected variant index 0 <= i < 5").
Result<std::size_t> read_variant_identifier(ValueIn& in, std::span<const std::string_view> names);

/// An internally tagged record after its first pass: the kind and the rest of the record,
/// an object without the tag key or an array of the remaining elements.
struct TaggedContent {
  std::size_t kind = 0;
  Value content;
};

/// Reads an internally tagged record (`{"op":"ping","ts":1}` or `["ping",1]`) from the
/// text: the kind from the `tag` key (or first element), everything else buffered. Errors:
/// "missing field `op`", "duplicate field `op`", "unknown variant ...", "invalid type: {},
/// expected {expecting}" for what is neither object nor array. The caller reads the content
/// with `ValueIn` and places its errors with `reader.fix`, at the end of the record. With
/// `limits`, only what the record's fields can look at is kept (`BufferLimits`); list every
/// key any kind reads, at any depth, in `limits->keys`.
Result<TaggedContent> read_internally_tagged(StreamIn& in, std::string_view tag,
                                             std::span<const std::string_view> kinds,
                                             std::string_view expecting,
                                             const BufferLimits* limits = nullptr);

namespace detail {

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <class T, class = void>
struct HasRecord : std::false_type {};
template <class T>
struct HasRecord<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

template <class T, std::size_t I>
using FieldType =
    typename std::tuple_element_t<I, std::remove_cvref_t<decltype(Record<T>::fields)>>::type;

template <class T, std::size_t... I>
auto make_slots(std::index_sequence<I...>) -> std::tuple<std::optional<FieldType<T, I>>...>;

template <class T>
using Slots = decltype(make_slots<T>(std::make_index_sequence<field_count<T>()>{}));

template <class T>
std::size_t find_field(std::string_view key) {
  std::size_t found = field_count<T>();
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((f.name == key && found == field_count<T>() ? found = i : 0, ++i), ...);
      },
      Record<T>::fields);
  return found;
}

// Reads field `index` into its slot.
template <class T, class In, std::size_t... I>
Result<void> read_slot(In& in, std::size_t index, Slots<T>& slots, std::index_sequence<I...>) {
  Result<void> out;
  ((index == I ? (void)([&] {
     auto v = Decode<FieldType<T, I>>::read(in);
     if (!v) {
       out = std::unexpected(std::move(v.error()));
     } else {
       std::get<I>(slots).emplace(std::move(*v));
     }
   }())
               : (void)0),
   ...);
  return out;
}

template <class T>
bool slot_filled(const Slots<T>& slots, std::size_t index) {
  bool filled = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (void)(filled = std::get<I>(slots).has_value()) : (void)0), ...);
  }
  (std::make_index_sequence<field_count<T>()>{});
  return filled;
}

// Fills absent optional and defaulted fields; the first required one missing is the error.
template <class T>
Result<void> complete(Slots<T>& slots) {
  Result<void> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       if (!out || std::get<I>(slots))
         return;
       using M = FieldType<T, I>;
       const auto& f = std::get<I>(Record<T>::fields);
       if constexpr (IsOptional<M>::value) {
         std::get<I>(slots).emplace(std::nullopt);
       } else if constexpr (std::is_default_constructible_v<M>) {
         if (f.presence == Presence::Defaulted) {
           std::get<I>(slots).emplace();
           return;
         }
         out = std::unexpected(missing_field(f.name));
       } else {
         out = std::unexpected(missing_field(f.name));
       }
     }()),
     ...);
  }
  (std::make_index_sequence<field_count<T>()>{});
  return out;
}

template <class T>
T build(Slots<T>& slots) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return T{std::move(*std::get<I>(slots))...};
  }
  (std::make_index_sequence<field_count<T>()>{});
}

template <class T>
bool defaulted_in_seq(std::size_t index) {
  bool d = false;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((i++ == index ? (void)(d = f.presence == Presence::Defaulted) : (void)0), ...);
      },
      Record<T>::fields);
  return d;
}

template <class T>
Result<T> visit_map(StreamIn& in) {
  Reader& r = in.reader();
  Slots<T> slots;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key)
      return std::unexpected(std::move(key.error()));
    if (!*key)
      break;
    const std::size_t index = find_field<T>(**key);
    if (index < field_count<T>() && slot_filled<T>(slots, index)) {
      return std::unexpected(duplicate_field(**key));
    }
    if (auto c = r.parse_colon(); !c)
      return std::unexpected(std::move(c.error()));
    if (index == field_count<T>()) {
      if (auto s = r.ignore_value(); !s)
        return std::unexpected(std::move(s.error()));
      continue;
    }
    auto v = read_slot<T>(in, index, slots, std::make_index_sequence<field_count<T>()>{});
    if (!v)
      return std::unexpected(std::move(v.error()));
  }
  if (auto c = complete<T>(slots); !c)
    return std::unexpected(std::move(c.error()));
  return build<T>(slots);
}

template <class T>
Result<T> visit_seq(StreamIn& in) {
  Reader& r = in.reader();
  Slots<T> slots;
  bool first = true;
  constexpr std::size_t n = field_count<T>();
  for (std::size_t i = 0; i < n; ++i) {
    auto more = r.next_element(first);
    if (!more)
      return std::unexpected(std::move(more.error()));
    if (!*more) {
      if (defaulted_in_seq<T>(i))
        continue;
      return std::unexpected(invalid_length(i, with_elements(Record<T>::expecting, n)));
    }
    auto v = read_slot<T>(in, i, slots, std::make_index_sequence<n>{});
    if (!v)
      return std::unexpected(std::move(v.error()));
  }
  if (auto c = complete<T>(slots); !c)
    return std::unexpected(std::move(c.error()));
  return build<T>(slots);
}

}  // namespace detail

/// Reads record T from the text: an object or an array of its fields.
template <class T>
Result<T> read_record(StreamIn& in) {
  Reader& r = in.reader();
  auto p = r.peek_ws();
  if (!p)
    return std::unexpected(r.peek_error(std::string(EOF_WHILE_PARSING_VALUE)));
  if (*p != '[' && *p != '{')
    return std::unexpected(r.peek_invalid_type(Record<T>::expecting));
  if (auto e = r.enter(); !e)
    return std::unexpected(std::move(e.error()));
  r.eat();
  const bool seq = *p == '[';
  Result<T> out = seq ? detail::visit_seq<T>(in) : detail::visit_map<T>(in);
  r.leave();
  auto end = seq ? r.end_seq() : r.end_map();
  if (!out)
    return std::unexpected(r.fix(std::move(out.error())));
  if (!end)
    return std::unexpected(std::move(end.error()));
  return out;
}

/// Reads record T from a buffered value.
template <class T>
Result<T> read_record(ValueIn& in) {
  const Value& v = in.value();
  detail::Slots<T> slots;
  constexpr std::size_t n = detail::field_count<T>();
  if (v.kind == Value::Kind::Object) {
    for (const auto& [key, item] : v.entries) {
      const std::size_t index = detail::find_field<T>(key);
      if (index == n)
        continue;
      if (detail::slot_filled<T>(slots, index))
        return std::unexpected(duplicate_field(key));
      ValueIn sub(item);
      auto r = detail::read_slot<T>(sub, index, slots, std::make_index_sequence<n>{});
      if (!r)
        return std::unexpected(std::move(r.error()));
    }
  } else if (v.kind == Value::Kind::Array) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= v.items.size()) {
        if (detail::defaulted_in_seq<T>(i))
          continue;
        return std::unexpected(invalid_length(i, with_elements(Record<T>::expecting, n)));
      }
      ValueIn sub(v.items[i]);
      auto r = detail::read_slot<T>(sub, i, slots, std::make_index_sequence<n>{});
      if (!r)
        return std::unexpected(std::move(r.error()));
    }
    if (v.length() > n) {
      return std::unexpected(invalid_length(v.length(), expected_in_seq(n)));
    }
  } else {
    return std::unexpected(invalid_type(v.unexpected(), Record<T>::expecting));
  }
  if (auto c = detail::complete<T>(slots); !c)
    return std::unexpected(std::move(c.error()));
  return detail::build<T>(slots);
}

/// Reads one whole document of type T: the value, then nothing but white space.
template <class T>
Result<T> from_slice(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  StreamIn in(r);
  auto v = Decode<T>::read(in);
  if (!v)
    return std::unexpected(r.fix(std::move(v.error())));
  if (auto e = r.end(); !e)
    return std::unexpected(std::move(e.error()));
  return v;
}

template <class T>
Result<T> from_slice(std::string_view text) {
  return from_slice<T>(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// ---- value types ----------------------------------------------------------------------

template <class T>
struct Decode<T, std::enable_if_t<detail::HasRecord<T>::value>> {
  template <class In>
  static Result<T> read(In& in) {
    return read_record<T>(in);
  }
};

template <>
struct Decode<bool> {
  template <class In>
  static Result<bool> read(In& in) {
    return in.boolean("a boolean");
  }
};

namespace detail {
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  return "integer";
}
}  // namespace detail

template <class T>
struct Decode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  template <class In>
  static Result<T> read(In& in) {
    if constexpr (std::is_unsigned_v<T>) {
      auto v = in.unsigned_integer(detail::int_name<T>(), std::numeric_limits<T>::max());
      if (!v)
        return std::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    } else {
      auto v = in.signed_integer(detail::int_name<T>(), std::numeric_limits<T>::min(),
                                 std::numeric_limits<T>::max());
      if (!v)
        return std::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    }
  }
};

template <>
struct Decode<float> {
  template <class In>
  static Result<float> read(In& in) {
    auto v = in.floating("f32");
    if (!v)
      return std::unexpected(std::move(v.error()));
    return static_cast<float>(*v);
  }
};

template <>
struct Decode<double> {
  template <class In>
  static Result<double> read(In& in) {
    return in.floating("f64");
  }
};

template <>
struct Decode<std::string> {
  template <class In>
  static Result<std::string> read(In& in) {
    return in.string("a string");
  }
};

template <class M>
struct Decode<std::optional<M>> {
  template <class In>
  static Result<std::optional<M>> read(In& in) {
    auto null = in.take_null();
    if (!null)
      return std::unexpected(std::move(null.error()));
    if (*null)
      return std::optional<M>();
    auto v = Decode<M>::read(in);
    if (!v)
      return std::unexpected(std::move(v.error()));
    return std::optional<M>(std::move(*v));
  }
};

/// Reads the elements of an array (`fn(In&)` per element), as sequences and fixed-length
/// byte arrays do.
Result<std::size_t> read_elements(StreamIn& in, std::string_view expecting, std::size_t max,
                                  const std::function<Result<void>(StreamIn&)>& fn);
Result<std::size_t> read_elements(ValueIn& in, std::string_view expecting, std::size_t max,
                                  const std::function<Result<void>(ValueIn&)>& fn);

template <class M>
struct Decode<std::vector<M>> {
  template <class In>
  static Result<std::vector<M>> read(In& in) {
    std::vector<M> out;
    auto n = read_elements(in, "a sequence", std::numeric_limits<std::size_t>::max(),
                           [&](In& item) -> Result<void> {
                             auto v = Decode<M>::read(item);
                             if (!v)
                               return std::unexpected(std::move(v.error()));
                             out.push_back(std::move(*v));
                             return {};
                           });
    if (!n)
      return std::unexpected(std::move(n.error()));
    return out;
  }
};

/// A fixed-length byte array ("an array of length N"): exactly N numbers 0-255.
template <std::size_t N>
struct Decode<std::array<std::uint8_t, N>> {
  template <class In>
  static Result<std::array<std::uint8_t, N>> read(In& in) {
    std::array<std::uint8_t, N> out{};
    std::size_t i = 0;
    const std::string expecting = "an array of length " + std::to_string(N);
    auto n = read_elements(in, expecting, N, [&](In& item) -> Result<void> {
      auto v = Decode<std::uint8_t>::read(item);
      if (!v)
        return std::unexpected(std::move(v.error()));
      out[i++] = *v;
      return {};
    });
    if (!n)
      return std::unexpected(std::move(n.error()));
    if (*n < N)
      return std::unexpected(in.custom(invalid_length(*n, expecting)));
    return out;
  }
};

template <>
struct Decode<core::Uuid> {
  template <class In>
  static Result<core::Uuid> read(In& in) {
    auto s = in.string(core::UUID_EXPECTING);
    if (!s)
      return std::unexpected(std::move(s.error()));
    auto u = core::Uuid::parse(*s);
    if (!u)
      return std::unexpected(in.custom(Error(u.error().reader_message())));
    return *u;
  }
};

template <>
struct Decode<core::DaemonId> {
  template <class In>
  static Result<core::DaemonId> read(In& in) {
    auto u = Decode<core::Uuid>::read(in);
    if (!u)
      return std::unexpected(std::move(u.error()));
    return core::DaemonId(*u);
  }
};

template <>
struct Decode<core::OrgId> {
  template <class In>
  static Result<core::OrgId> read(In& in) {
    auto s = in.string("a string");
    if (!s)
      return std::unexpected(std::move(s.error()));
    auto org = core::OrgId::parse(*s);
    if (!org)
      return std::unexpected(in.custom(Error(org.error().to_string())));
    return std::move(*org);
  }
};

template <>
struct Decode<core::Tier> {
  static constexpr std::string_view NAMES[] = {"micro_vm", "container", "process"};
  template <class In>
  static Result<core::Tier> read(In& in) {
    auto i = in.unit_variant(NAMES);
    if (!i)
      return std::unexpected(std::move(i.error()));
    return core::Tier(static_cast<core::Tier::Value>(*i));
  }
};

}  // namespace ostreld::json
