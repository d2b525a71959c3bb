/*
 * Exercises the JSON layer through its public calls. from_slice decodes a type through its Record
 * specialization, from an object whose keys may come in any order or from an array in the order of
 * the fields tuple. Reader::read_value and read_value_bounded build generic Values, within a
 * nesting limit and within the limits a BufferLimits sets. Every error is compared as a whole
 * string, line and column included, so any change to the wording or to how positions are counted
 * shows up here. The writer and debug tests fix exact output bytes for escaping and for short
 * float forms.
 */
#include "ostreld/json/reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "ostreld/json/debug.hpp"
#include "ostreld/json/record.hpp"
#include "ostreld/json/writer.hpp"

namespace ostreld::json {
namespace {

// Two fields; the u8 lets an out-of-range integer (256) be refused as an invalid value, not as a
// wrong type.
struct Inner {
  std::uint8_t a = 0;
  bool b = false;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Only note and label may be left out of the object form: note reads as nullopt, and label is
// declared with field_or_default. Every other field missing gives "missing field".
struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::string label;  // empty when absent
  Inner inner;
  std::array<std::uint8_t, 3> key;
  std::vector<std::int64_t> list;
  double weight = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace

// `expecting` is the text that follows "expected" when a value of the wrong JSON type stands where
// this record belongs.
template <>
struct Record<Inner> {
  static constexpr std::string_view expecting = "struct Inner";
  static constexpr auto fields = std::make_tuple(field("a", &Inner::a), field("b", &Inner::b));
};

template <>
struct Record<Sample> {
  static constexpr std::string_view expecting = "struct Sample";
  // The tuple order is the element order of the array form. Its seven entries are the count in
  // "struct Sample with 7 elements".
  static constexpr auto fields = std::make_tuple(
      field("name", &Sample::name), field("note", &Sample::note),
      field_or_default("label", &Sample::label), field("inner", &Sample::inner),
      field("key", &Sample::key), field("list", &Sample::list), field("weight", &Sample::weight));
};

namespace {

TEST(RecordReader, ObjectAndArrayForms) {
  // The state all three texts must decode to: note absent, label empty.
  const Sample expected{"n", std::nullopt, "", {7, true}, {1, 2, 255}, {-1, 2}, 0.5};
  // The first text leaves out note and label. The second reverses the keys, gives note as null and
  // inner in array form, and adds an unknown key whose nested value has to be skipped. The third
  // is the whole record as an array.
  const char* texts[] = {
      R"({"name":"n","inner":{"a":7,"b":true},"key":[1,2,255],"list":[-1,2],"weight":0.5})",
      (R"({"weight":0.5,"list":[-1,2],"key":[1,2,255],"note":null,"inner":[7,true],"name":"n",)"
       R"("other":{"x":[{"y":[]}]}})"),
      R"(["n",null,"",[7,true],[1,2,255],[-1,2],0.5])",
  };
  for (const char* t : texts) {
    auto s = from_slice<Sample>(t);
    ASSERT_TRUE(s.has_value()) << t << ": " << s.error().to_string();
    EXPECT_EQ(*s, expected) << t;
  }
  // When label is present its value replaces the default.
  auto with_note = from_slice<Sample>(
      R"({"name":"n","note":"x","label":"l","inner":[0,false],"key":[0,0,0],"list":[],"weight":1})");
  ASSERT_TRUE(with_note.has_value()) << with_note.error().to_string();
  EXPECT_EQ(with_note->note, "x");
  EXPECT_EQ(with_note->label, "l");
}

TEST(RecordReader, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The column is that of the last character consumed. `{"note":"x"}` is 12 characters, so the
  // missing field is reported at its closing brace. In the duplicate case, column 18 is the
  // closing quote of the second "name". For `"key":[1,2,3,4]`, column 43 is the 4: an over-long
  // fixed array is reported as trailing characters, not as a length error.
  const Case cases[] = {
      {R"({"note":"x"})", "missing field `name` at line 1 column 12"},
      {R"({"name":"n","name":"m"})", "duplicate field `name` at line 1 column 18"},
      {"{\n  \"name\": \"n\",\n  \"inner\": 5\n}",
       "invalid type: integer `5`, expected struct "
       "Inner at line 3 column 12"},
      {R"({"name":"n","inner":{"a":256,"b":true}})",
       "invalid value: integer `256`, expected u8 at line 1 column 28"},
      {R"({"name":"n","inner":[1,true],"key":[1,2]})",
       "invalid length 2, expected an array of length 3 at line 1 column 40"},
      {R"({"name":"n","inner":[1,true],"key":[1,2,3,4]})",
       "trailing characters at line 1 column 43"},
      {R"({"name":"n","inner":[1,true],"key":"abc"})",
       "invalid type: string \"abc\", expected an array of length 3 at line 1 column 40"},
      {R"({"name":"n","inner":[1,true],"key":[1,2,3],"list":{}})",
       "invalid type: map, expected a sequence at line 1 column 50"},
      {R"({"name":"n","inner":[1,true],"key":[1,2,3],"list":[],"weight":"x"})",
       "invalid type: string \"x\", expected f64 at line 1 column 65"},
      {R"(["n"])", "invalid length 1, expected struct Sample with 7 elements at line 1 column 5"},
      {R"({"name":"\u00e9\ud83d\ude00","x":"\u12"})", "invalid escape at line 1 column 39"},
      {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {R"({"name":"a"} )"
       "\n  ,",
       "missing field `inner` at line 1 column 12"},
      {R"(["n",null,"",[7,true],[1,2,255],[-1,2],0.5] )"
       "\n  ,",
       "trailing characters at line 2 column 3"},
  };
  // Each text must be refused with exactly its message.
  for (const auto& c : cases) {
    auto s = from_slice<Sample>(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().to_string(), c.error) << c.text;
  }
}

TEST(RecordReader, StringsAreUnescaped) {
  auto s = from_slice<std::string>(R"("a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\ud83d\ude00")");
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(*s, "a\"b\\c/d\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80");
}

// Inner has no field "x", so the 5000 nested brackets are only skipped.
TEST(RecordReader, IgnoredValuesOfDirectRecordsMayNestDeeply) {
  // Skipping needs no stack of its own, so there is no depth limit in what is skipped.
  const std::string deep =
      R"({"a":1,"b":true,"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  auto r = from_slice<Inner>(deep);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Values that are read, not skipped, are bounded.
  const std::string read = std::string(200, '[');
  // The third level has to be an i32, so the read stops on a type error long before the 200
  // brackets could reach any depth limit.
  auto v = from_slice<std::vector<std::vector<int>>>(read);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().to_string(), "invalid type: sequence, expected i32 at line 1 column 2");
}

// 127 levels are accepted and 128 are refused. The error points at column 128, the bracket that
// opens the 128th level.
TEST(Reader, BufferedValuesAreDepthLimited) {
  for (std::size_t depth : {127u, 128u}) {
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    Reader r(text);
    auto v = r.read_value();
    if (depth == 127) {
      EXPECT_TRUE(v.has_value()) << v.error().to_string();
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().to_string(), "recursion limit exceeded at line 1 column 128");
    }
  }
}

// With these limits the top object keeps "z" and the first two "a" entries. The array keeps two of
// its four items, and the nesting below depth 2 keeps only its kind. length() counts what was kept
// plus what was dropped: 3 + 2 = 5 at the top, 2 + 2 = 4 for the array.
TEST(Reader, BoundedBufferKeepsWhatItIsAllowedAndCountsTheRest) {
  constexpr std::string_view keys[] = {"a"};
  const BufferLimits limits{2, 2, keys};
  Reader r(R"({"z":1,"a":[1,2,3,[4]],"b":{"c":1},"a":{"a":{"a":1}},"a":3})");
  auto v = r.read_value_bounded(limits, 0);
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  ASSERT_EQ(v->entries.size(), 3u);  // the first entry, then two of "a"
  EXPECT_EQ(v->entries[0].key, "z");
  EXPECT_EQ(v->dropped, 2u);  // "b" and the third "a"
  EXPECT_EQ(v->length(), 5u);
  const Value& arr = v->entries[1].value;
  EXPECT_EQ(arr.items.size(), 2u);
  EXPECT_EQ(arr.length(), 4u);
  const Value& deep = v->entries[2].value.entries[0].value;  // depth 2: its kind alone
  EXPECT_EQ(deep.kind, Value::Kind::Object);
  EXPECT_TRUE(deep.entries.empty());
}

// An integer becomes U64 when it fits, a negative one I64 when it fits, and anything past either
// range becomes F64. "-0" is F64, so its sign survives. unexpected() gives the wording used in
// type errors, and 1e-400 underflows to 0.0.
TEST(Reader, NumbersAsTheyAreRead) {
  struct Case {
    const char* text;
    Number::Kind kind;
    std::string unexpected;
  };
  const Case cases[] = {
      {"0", Number::Kind::U64, "integer `0`"},
      {"18446744073709551615", Number::Kind::U64, "integer `18446744073709551615`"},
      {"18446744073709551616", Number::Kind::F64, "floating point `1.8446744073709552e19`"},
      {"-9223372036854775808", Number::Kind::I64, "integer `-9223372036854775808`"},
      {"-9223372036854775809", Number::Kind::F64, "floating point `-9.223372036854776e18`"},
      {"-0", Number::Kind::F64, "floating point `-0.0`"},
      {"1.0", Number::Kind::F64, "floating point `1.0`"},
      {"1e2", Number::Kind::F64, "floating point `100.0`"},
      {"1.5E-7", Number::Kind::F64, "floating point `1.5e-7`"},
      {"0.001", Number::Kind::F64, "floating point `0.001`"},
      {"1e16", Number::Kind::F64, "floating point `1e16`"},
      {"1e-400", Number::Kind::F64, "floating point `0.0`"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto v = r.read_value();
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(v->number.kind, c.kind) << c.text;
    EXPECT_EQ(v->number.unexpected(), c.unexpected) << c.text;
  }
}

TEST(Writer, StringEscapingRule) {
  std::string out;
  append_string(out, std::string("\"\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9 ", 14));
  EXPECT_EQ(out, std::string("\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9 \""));
  out.clear();
  append_string(out, std::string_view("\0", 1));
  EXPECT_EQ(out, "\"\\u0000\"");
}

// The shortest digits that round-trip: 0.1f widened to double needs 17 digits. 1e15 is still
// written in full with ".0", and so is 1e-5; 1e-6 switches to exponent form.
TEST(Writer, ShortFloatForms) {
  EXPECT_EQ(format_f64_short(0.1), "0.1");
  EXPECT_EQ(format_f64_short(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(format_f64_short(1e15), "1000000000000000.0");
  EXPECT_EQ(format_f64_short(1e-5), "0.00001");
  EXPECT_EQ(format_f64_short(1e-6), "1e-6");
}

TEST(Debug, QuotedForms) {
  EXPECT_EQ(debug_quoted("a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")");
  EXPECT_EQ(debug_quoted(std::string("\0\x01\x7f", 3)), R"("\0\u{1}\u{7f}")");
  EXPECT_EQ(debug_quoted("\xc3\xa9\xff"), "\"\xc3\xa9\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace ostreld::json
