#include "ostreld/core/text.hpp"

#include <gtest/gtest.h>

#include "ostreld/core/encoding.hpp"

namespace ostreld::core {
namespace {

TEST(WhiteSpace, ExactlyTheTwentyFiveCodePoints) {
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c)
    count += is_white_space(c) ? 1 : 0;
  EXPECT_EQ(count, 25);
  for (char32_t c : {U'\t', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u200a', U'\u2028',
                     U'\u202f', U'\u205f', U'\u3000'})
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'\u200b', U'\u180e', U'\ufeff', U'\u0008', U'\u001c'})
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
}

struct TrimCase {
  std::string_view input;
  std::string_view trimmed;
};

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, RemovesWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_white_space(GetParam().input), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Trim,
    ::testing::Values(TrimCase{"", ""}, TrimCase{" \t\n", ""}, TrimCase{"a", "a"},
                      TrimCase{"  a b  ", "a b"}, TrimCase{"\u3000x\u3000", "x"},
                      TrimCase{"\u2000\u00a0x\u0085", "x"}, TrimCase{"\u200bx", "\u200bx"},
                      // Ill-formed bytes are not white space and stop the trim.
                      TrimCase{" \xe3\x80 ", "\xe3\x80"}, TrimCase{"\x80 ", "\x80"},
                      TrimCase{" \xe2\x80\xa8", ""}));

TEST(Utf8, ValidityAndLossyReplacement) {
  EXPECT_TRUE(is_valid_utf8("plain \u00e9\u4e2d\U0001f600"));
  for (std::string_view bad :
       {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xe2\x82"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  EXPECT_EQ(display_path(std::filesystem::path("/tmp/\xfe/x")), "/tmp/\ufffd/x");
}

struct DecodeCase {
  std::string_view in;
  char32_t code_point;
  std::uint8_t length;
  bool valid;
};

class DecodeUtf8 : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8, ReadsOneSequenceOrItsMaximalIllFormedPrefix) {
  const auto& c = GetParam();
  const auto d = decode_utf8(c.in, 0);
  EXPECT_EQ(d.code_point, c.code_point) << ::testing::PrintToString(c.in);
  EXPECT_EQ(d.length, c.length) << ::testing::PrintToString(c.in);
  EXPECT_EQ(d.valid, c.valid) << ::testing::PrintToString(c.in);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeUtf8,
    ::testing::Values(
        DecodeCase{std::string_view("\0", 1), 0, 1, true}, DecodeCase{"\x7f", 0x7F, 1, true},
        DecodeCase{"\xc2\x80", 0x80, 2, true}, DecodeCase{"\xdf\xbf", 0x7FF, 2, true},
        DecodeCase{"\xe0\xa0\x80", 0x800, 3, true}, DecodeCase{"\xed\x9f\xbf", 0xD7FF, 3, true},
        DecodeCase{"\xee\x80\x80", 0xE000, 3, true},
        DecodeCase{"\xf0\x90\x80\x80", 0x10000, 4, true},
        DecodeCase{"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
        // Only the first sequence is read.
        DecodeCase{"\xc3\xa9z", 0xE9, 2, true},
        // Ill-formed: the bytes one replacement stands for.
        DecodeCase{"\x80", 0xFFFD, 1, false}, DecodeCase{"\xc0\x80", 0xFFFD, 1, false},
        DecodeCase{"\xc1\xbf", 0xFFFD, 1, false}, DecodeCase{"\xe0\x9f\xbf", 0xFFFD, 1, false},
        DecodeCase{"\xed\xa0\x80", 0xFFFD, 1, false},
        DecodeCase{"\xf0\x8f\xbf\xbf", 0xFFFD, 1, false},
        DecodeCase{"\xf4\x90\x80\x80", 0xFFFD, 1, false},
        DecodeCase{"\xf5\x80\x80\x80", 0xFFFD, 1, false}, DecodeCase{"\xff", 0xFFFD, 1, false},
        DecodeCase{"\xc3", 0xFFFD, 1, false}, DecodeCase{"\xe2\x82", 0xFFFD, 2, false},
        DecodeCase{"\xe2\x82z", 0xFFFD, 2, false}, DecodeCase{"\xf0\x9f\x98", 0xFFFD, 3, false},
        DecodeCase{"\xf0\x9f\x98\xc3\xa9", 0xFFFD, 3, false}));

// The check runs over ASCII a word at a time: a fault must be found at every offset, also in the
// last bytes that do not fill a word, and through both the text and the byte overloads.
TEST(Utf8, ValidityAtEveryOffsetOfALongText) {
  const auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  for (std::size_t len = 0; len <= 40; ++len) {
    const std::string ascii(len, 'a');
    EXPECT_TRUE(is_valid_utf8(ascii));
    for (std::size_t at = 0; at < len; ++at) {
      for (std::string_view bad : {"\xff", "\x80", "\xc3"}) {
        std::string text = ascii;
        text.replace(at, 1, bad);
        EXPECT_FALSE(is_valid_utf8(text)) << len << " " << at;
        EXPECT_FALSE(is_valid_utf8(bytes(text))) << len << " " << at;
      }
      std::string good = ascii;
      good.replace(at, 1, "\xf0\x9f\x98\x80");
      EXPECT_TRUE(is_valid_utf8(good)) << len << " " << at;
      EXPECT_TRUE(is_valid_utf8(bytes(good))) << len << " " << at;
      // A sequence cut off by the end of the text.
      const std::string cut = ascii.substr(0, at) + "\xf0\x9f\x98";
      EXPECT_FALSE(is_valid_utf8(cut)) << len << " " << at;
      EXPECT_FALSE(is_valid_utf8(bytes(cut))) << len << " " << at;
    }
  }
}

TEST(Utf8, AppendEncodesEachLength) {
  std::string out;
  for (char32_t c :
       {U'\0', U'\u007f', U'\u0080', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010ffff'})
    append_utf8(out, c);
  EXPECT_EQ(out, std::string_view("\0\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"
                                  "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
                                  20));
}

struct LossyCase {
  std::string_view in;
  /// The expected text with '?' standing for U+FFFD.
  std::string_view out;
};

class Utf8Lossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequenceOnce) {
  const auto& c = GetParam();
  std::string want;
  for (char ch : c.out)
    want += ch == '?' ? std::string_view("\ufffd") : std::string_view(&ch, 1);
  auto got = utf8_lossy(c.in);
  EXPECT_EQ(got, want) << ::testing::PrintToString(c.in);
  EXPECT_TRUE(is_valid_utf8(got));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Lossy,
    ::testing::Values(
        // Well-formed text is copied as it is.
        LossyCase{"", ""}, LossyCase{"plain", "plain"},
        LossyCase{"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\u00e9\u20ac\U0001f600"},
        LossyCase{"\xef\xbf\xbd", "?"},
        // Truncated sequences: one replacement, wherever they stop.
        LossyCase{"a\xe2\x82z", "a?z"}, LossyCase{"a\xe2\x82", "a?"}, LossyCase{"\xc3", "?"},
        LossyCase{"\xf0\x9f", "?"}, LossyCase{"\xf0\x9f\x98", "?"},
        LossyCase{"\xf0\x9f\x98z", "?z"}, LossyCase{"\xe2\x82\xe2\x82\xac", "?\u20ac"},
        // Bytes that start nothing: one replacement each.
        LossyCase{"a\xffz", "a?z"}, LossyCase{"\x80", "?"}, LossyCase{"\x80\xbf", "??"},
        LossyCase{"\xf5\x80", "??"}, LossyCase{"\xc3\xa9\x80", "\u00e9?"},
        // Second bytes the lead cannot take: overlong forms, surrogates, past U+10FFFF.
        LossyCase{"\xc0\xaf", "??"}, LossyCase{"\xc1\xbf", "??"}, LossyCase{"\xe0\x80\xaf", "???"},
        LossyCase{"\xed\xa0\x80", "???"}, LossyCase{"\xf0\x80\x80\x80", "????"},
        LossyCase{"\xf4\x90\x80\x80", "????"},
        // A lead followed by a byte that continues nothing ends the subsequence before it.
        LossyCase{"\xe2z", "?z"}, LossyCase{"\xe2\x82\xc3\xa9", "?\u00e9"}));

TEST(DebugQuote, EscapesLikeADebugString) {
  EXPECT_EQ(debug_quote("acme"), "\"acme\"");
  EXPECT_EQ(debug_quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(debug_quote("\t\r\n"), R"("\t\r\n")");
  EXPECT_EQ(debug_quote(std::string_view("\0", 1)), R"("\0")");
  EXPECT_EQ(debug_quote("\x1b[31m"), R"("\u{1b}[31m")");
  EXPECT_EQ(debug_quote("\x7f"), R"("\u{7f}")");
  EXPECT_EQ(debug_quote("caf\u00e9 \u4e2d"), "\"caf\u00e9 \u4e2d\"");
  EXPECT_EQ(debug_quote("\u200b"), R"("\u{200b}")");
  // Every character a made-safe text escapes, the bidirectional isolates among them.
  EXPECT_EQ(debug_quote("\u2028\u200e\u061c\u202e\u2066\u2069"),
            R"("\u{2028}\u{200e}\u{61c}\u{202e}\u{2066}\u{2069}")");
  EXPECT_EQ(debug_quote("'"), "\"'\"");
  // Each ill-formed byte is one replacement, a truncated sequence too.
  EXPECT_EQ(debug_quote("a\xe2\x82z"), "\"a\ufffd\ufffdz\"");
}

TEST(Ascii, CaseFoldingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Sec-WebSocket-Accept@[Z]\xC3\x89"), "sec-websocket-accept@[z]\xC3\x89");
  EXPECT_TRUE(ascii_iequals("WebSocket", "websocket"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("websocket", "websockets"));
  // '@' and '`' sit next to the letters; bytes past ASCII are compared as they are.
  EXPECT_FALSE(ascii_iequals("@", "`"));
  EXPECT_FALSE(ascii_iequals("[", "{"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
}

TEST(Ascii, OptionalWhiteSpaceIsSpacesAndTabs) {
  EXPECT_EQ(trim_ows(" \t upgrade\t "), "upgrade");
  EXPECT_EQ(trim_ows("a b"), "a b");
  EXPECT_EQ(trim_ows(" \t"), "");
  EXPECT_EQ(trim_ows(""), "");
  // Line ends and other white space are not optional white space.
  EXPECT_EQ(trim_ows("\r\nx\r\n"), "\r\nx\r\n");
  EXPECT_EQ(trim_ows("\vx\f"), "\vx\f");
}

struct SafeCase {
  std::string_view in;
  /// The expected text in both modes: lines escaped, and lines kept.
  std::string_view escaped;
  std::string_view kept;
};

class SafeText : public ::testing::TestWithParam<SafeCase> {};

TEST_P(SafeText, EscapesEveryControlAndIllFormedByte) {
  const auto& c = GetParam();
  const auto escaped = safe_text(c.in);
  const auto kept = safe_text(c.in, LineBreaks::Keep);
  EXPECT_EQ(escaped, c.escaped) << ::testing::PrintToString(c.in);
  EXPECT_EQ(kept, c.kept) << ::testing::PrintToString(c.in);
  // What is safe stays as it is, and the appending form gives the same text.
  EXPECT_EQ(safe_text(escaped), escaped);
  EXPECT_EQ(safe_text(kept, LineBreaks::Keep), kept);
  std::string appended = "x";
  append_safe_text(appended, c.in, LineBreaks::Keep);
  EXPECT_EQ(appended, "x" + kept);
  // No control but tab survives a one-line text; only tab and line ends a body.
  for (unsigned char b : escaped)
    EXPECT_TRUE(b == '\t' || (b >= 0x20 && b != 0x7f)) << ::testing::PrintToString(escaped);
  EXPECT_TRUE(is_valid_utf8(escaped));
  EXPECT_TRUE(is_valid_utf8(kept));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SafeText,
    ::testing::Values(
        // Plain text, non-ASCII letters, a backslash and U+FFFD itself are copied as they are.
        SafeCase{"", "", ""}, SafeCase{"org-acme 0.2.0", "org-acme 0.2.0", "org-acme 0.2.0"},
        SafeCase{"caf\u00e9 \u4e2d\U0001f600 \u00a0\u00ff",
                 "caf\u00e9 \u4e2d\U0001f600 \u00a0\u00ff",
                 "caf\u00e9 \u4e2d\U0001f600 \u00a0\u00ff"},
        SafeCase{R"(a\b \u{1b} "q")", R"(a\b \u{1b} "q")", R"(a\b \u{1b} "q")"},
        SafeCase{"\xef\xbf\xbd", "\ufffd", "\ufffd"},
        // Letters, emoji joined by U+200D and the format characters next to the escaped ones.
        SafeCase{"Z\u00fcrich \U0001f468\u200d\U0001f469\u200d\U0001f467 \u200b\u061b\u061d",
                 "Z\u00fcrich \U0001f468\u200d\U0001f469\u200d\U0001f467 \u200b\u061b\u061d",
                 "Z\u00fcrich \U0001f468\u200d\U0001f469\u200d\U0001f467 \u200b\u061b\u061d"},
        SafeCase{"\u2027\u202f\u2065\u206a", "\u2027\u202f\u2065\u206a",
                 "\u2027\u202f\u2065\u206a"},
        // The line and paragraph separators break a line in some viewers, in both modes.
        SafeCase{"one\u2028two\u2029", R"(one\u{2028}two\u{2029})", R"(one\u{2028}two\u{2029})"},
        // The bidirectional controls, which can reverse the rest of a line.
        SafeCase{"\u200e\u200f\u061c", R"(\u{200e}\u{200f}\u{61c})", R"(\u{200e}\u{200f}\u{61c})"},
        SafeCase{"a\u202ab\u202bc\u202cd\u202de\u202ef",
                 R"(a\u{202a}b\u{202b}c\u{202c}d\u{202d}e\u{202e}f)",
                 R"(a\u{202a}b\u{202b}c\u{202c}d\u{202d}e\u{202e}f)"},
        SafeCase{"\u2066x\u2067y\u2068z\u2069", R"(\u{2066}x\u{2067}y\u{2068}z\u{2069})",
                 R"(\u{2066}x\u{2067}y\u{2068}z\u{2069})"},
        // C0 controls, lower-case hex without leading zeros.
        SafeCase{std::string_view("a\0b", 3), R"(a\u{0}b)", R"(a\u{0}b)"},
        SafeCase{"\x01\x07\x08\x0b\x0c\x1f", R"(\u{1}\u{7}\u{8}\u{b}\u{c}\u{1f})",
                 R"(\u{1}\u{7}\u{8}\u{b}\u{c}\u{1f})"},
        SafeCase{"\x1b[31mred\x1b[0m", R"(\u{1b}[31mred\u{1b}[0m)", R"(\u{1b}[31mred\u{1b}[0m)"},
        // DEL.
        SafeCase{"a\x7f", R"(a\u{7f})", R"(a\u{7f})"},
        // A tab stays in both modes.
        SafeCase{"a\tb", "a\tb", "a\tb"},
        // A line feed stays only in a body; a carriage return only right before one.
        SafeCase{"one\ntwo", R"(one\u{a}two)", "one\ntwo"},
        SafeCase{"one\r\ntwo\n", R"(one\u{d}\u{a}two\u{a})", "one\r\ntwo\n"},
        SafeCase{"over\rwrite", R"(over\u{d}write)", R"(over\u{d}write)"},
        SafeCase{"a\r", R"(a\u{d})", R"(a\u{d})"},
        SafeCase{"\r\r\n", R"(\u{d}\u{d}\u{a})", "\\u{d}\r\n"},
        // C1 controls as decoded UTF-8 code points: U+0080, NEL, CSI, U+009F; U+00A0 is none.
        SafeCase{"\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f\xc2\xa0", "\\u{80}\\u{85}\\u{9b}\\u{9f}\u00a0",
                 "\\u{80}\\u{85}\\u{9b}\\u{9f}\u00a0"},
        // Ill-formed UTF-8 never passes a raw byte: a lone C1 byte, a truncated sequence, an
        // overlong ESC, a lead before a control, a surrogate.
        SafeCase{"a\x9b"
                 "31m",
                 "a\ufffd31m", "a\ufffd31m"},
        SafeCase{"\x85\x8d", "\ufffd\ufffd", "\ufffd\ufffd"},
        SafeCase{"x\xe2\x82", "x\ufffd", "x\ufffd"},
        SafeCase{"\xc0\x9b", "\ufffd\ufffd", "\ufffd\ufffd"},
        SafeCase{"\xc2\x1b[m", "\ufffd\\u{1b}[m", "\ufffd\\u{1b}[m"},
        SafeCase{"\xe2\n", "\ufffd\\u{a}", "\ufffd\n"},
        SafeCase{"\xed\xa0\x80", "\ufffd\ufffd\ufffd", "\ufffd\ufffd\ufffd"},
        SafeCase{"\xff", "\ufffd", "\ufffd"}));

struct B64Case {
  std::string_view raw;
  std::string_view encoded;
};

class Base64Vectors : public ::testing::TestWithParam<B64Case> {};

// RFC 4648 section 10.
TEST_P(Base64Vectors, EncodeAndDecode) {
  const auto& c = GetParam();
  std::vector<std::uint8_t> raw(c.raw.begin(), c.raw.end());
  EXPECT_EQ(base64_encode(raw), c.encoded);
  EXPECT_EQ(base64_decode(c.encoded).value(), raw);
}

INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Vectors,
                         ::testing::Values(B64Case{"", ""}, B64Case{"f", "Zg=="},
                                           B64Case{"fo", "Zm8="}, B64Case{"foo", "Zm9v"},
                                           B64Case{"foob", "Zm9vYg=="},
                                           B64Case{"fooba", "Zm9vYmE="},
                                           B64Case{"foobar", "Zm9vYmFy"}));

TEST(Base64, StrictDecoding) {
  for (std::string_view bad :
       {"Zg=", "Zg", "Z===", "====", "Zg==Zg==", "Zm9v\n", "Zh==", "Zm9=", "Zm-v", "Zm9v YmFy"})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

TEST(Hex, LowerCaseHighNibbleFirst) {
  std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
  std::string abc = "abc";
  EXPECT_EQ(hex_lower(sha256(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), 3))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace ostreld::core
