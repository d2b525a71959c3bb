/*
 * Tests the wsproto frame codec and the values carried in frames. A frame is a four-byte
 * little-endian header length, a JSON header with stream and kind, then a payload that runs to the
 * end of the input. decode copies the payload, decode_view points into the input, and both must
 * give equal errors. DataPrefix builds the big-endian stream framing in front of a Data frame and
 * recognises its own frames without the decoder. The FrameKind names and the OpenStream JSON
 * record are checked both ways, from text and to text.
 */
#include "ostreld/wsproto/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostreld/wsproto/open_stream.hpp"

namespace ostreld::wsproto {
namespace {

// Copies a string's characters into a byte vector so they compare with decoded payloads.
std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// An encoded frame around an arbitrary header text.
std::vector<std::uint8_t> with_header(std::string_view header, std::string_view payload = "") {
  std::vector<std::uint8_t> out;
  // The length goes least significant byte first: a 26-byte header gives 26, 0, 0, 0, the prefix
  // the encode test expects.
  const auto h = static_cast<std::uint32_t>(header.size());
  out.push_back(static_cast<std::uint8_t>(h));
  out.push_back(static_cast<std::uint8_t>(h >> 8));
  out.push_back(static_cast<std::uint8_t>(h >> 16));
  out.push_back(static_cast<std::uint8_t>(h >> 24));
  out.insert(out.end(), header.begin(), header.end());
  // The payload has no length of its own; the decoder takes every byte after the header.
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// 4 length bytes, the 26-character header and 2 payload bytes make 4 + 26 + 2 = 32.
TEST(FrameEncode, DataFrameIsTheTemplateHeaderThenThePayload) {
  const Frame f{{7, FrameKind::Data}, {104, 105}};
  const auto enc = f.encode();
  ASSERT_EQ(enc.size(), 32u);
  EXPECT_EQ(std::vector<std::uint8_t>(enc.begin(), enc.begin() + 4),
            (std::vector<std::uint8_t>{26, 0, 0, 0}));
  EXPECT_EQ(std::string(enc.begin() + 4, enc.begin() + 30), R"({"stream":7,"kind":"data"})");
  EXPECT_EQ(enc[30], 104);
  EXPECT_EQ(enc[31], 105);
  EXPECT_GE(enc.capacity(), enc.size());
  EXPECT_EQ(enc.capacity(), enc.size()) << "one allocation of the exact size";
}

// The header text runs from 26 bytes (stream 0 with a four-letter kind) to 36 bytes (the ten
// digits of 4294967295 with close); the bounds tie the cases to those extremes.
TEST(FrameEncode, HeaderLengthsSpanTheTemplateRange) {
  struct Case {
    FrameHeader header;
    const char* text;
  };
  const Case cases[] = {
      {{0, FrameKind::Event}, R"({"stream":0,"kind":"event"})"},
      {{0, FrameKind::Open}, R"({"stream":0,"kind":"open"})"},
      {{4294967295u, FrameKind::Close}, R"({"stream":4294967295,"kind":"close"})"},
      {{12, FrameKind::Ping}, R"({"stream":12,"kind":"ping"})"},
  };
  for (const auto& c : cases) {
    const auto enc = Frame{c.header, {}}.encode();
    const std::string text(c.text);
    ASSERT_EQ(enc.size(), 4 + text.size());
    // Only the low length byte is checked, because every header here is under 256 bytes.
    EXPECT_EQ(enc[0], text.size());
    EXPECT_EQ(std::string(enc.begin() + 4, enc.end()), text);
    EXPECT_GE(text.size(), 26u);
    EXPECT_LE(text.size(), 36u);
  }
}

// Bytes 0 through 4 are every kind from_byte accepts, and 5 fails in the FrameKind test. Streams k
// * 1000003 vary the digit count, and payloads of 0, 1 and 1000 bytes cover empty, single and
// longer bodies.
TEST(FrameDecode, RoundTripsEveryKindAndPayloadSize) {
  for (std::uint8_t k = 0; k < 5; ++k) {
    for (std::size_t n : {0u, 1u, 1000u}) {
      Frame f{{k * 1000003u, FrameKind::from_byte(k).value()}, std::vector<std::uint8_t>(n, k)};
      auto d = Frame::decode(f.encode());
      ASSERT_TRUE(d.has_value()) << d.error().to_string();
      EXPECT_EQ(*d, f);
    }
  }
}

// Each text is one accepted JSON form of the same header: keys in either order with unknown nested
// fields skipped, a two-element array of stream then kind, the kind as a one-key object with null,
// and all four JSON whitespace characters around it.
TEST(FrameDecode, AcceptedHeaderForms) {
  const char* headers[] = {
      R"({"kind":"data","stream":7,"x":[1,{"y":null}]})",
      R"([7,"data"])",
      R"({"stream":7,"kind":{"data":null}})",
      " \t\r\n{ \"stream\" : 7 , \"kind\" : \"data\" } \n\t\r ",
      R"({"stream":7,"x":{"deep":[[[[[[[[]]]]]]]]},"kind":"data"})",
  };
  for (const char* h : headers) {
    auto d = Frame::decode(with_header(h, "hi"));
    ASSERT_TRUE(d.has_value()) << h << ": " << d.error().to_string();
    EXPECT_EQ(d->header, (FrameHeader{7, FrameKind::Data})) << h;
    EXPECT_EQ(d->payload, bytes("hi"));
  }
}

// Positions are the line and column where reading stopped: in {"stream":1} the missing kind is
// reported at column 12, the closing brace, and empty text gives column 0. decode_view must fail
// with an error equal to decode's, so the two decoders agree on every bad header.
TEST(FrameDecode, HeaderErrorsCarryTheReaderMessageAndPosition) {
  struct Case {
    const char* header;
    const char* error;
  };
  const Case cases[] = {
      {R"({"stream":7,"kind":"Data"})",
       "unknown variant `Data`, expected one of `open`, `data`, `event`, `close`, `ping` at line "
       "1 column 25"},
      {"{}", "missing field `stream` at line 1 column 2"},
      {R"({"kind":"data"})", "missing field `stream` at line 1 column 15"},
      {R"({"stream":1})", "missing field `kind` at line 1 column 12"},
      {R"({"stream":1,"stream":2})", "duplicate field `stream` at line 1 column 20"},
      {R"({"kind":"open","kind":"open"})", "duplicate field `kind` at line 1 column 21"},
      {"[]", "invalid length 0, expected struct FrameHeader with 2 elements at line 1 column 2"},
      {"[7]", "invalid length 1, expected struct FrameHeader with 2 elements at line 1 column 3"},
      {R"([7,"data",1])", "trailing characters at line 1 column 11"},
      {"7", "invalid type: integer `7`, expected struct FrameHeader at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct FrameHeader at line 1 column 3"},
      {"null", "invalid type: null, expected struct FrameHeader at line 1 column 4"},
      {R"({"stream":-1,"kind":"data"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"({"stream":4294967296,"kind":"data"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"stream":1.5,"kind":"data"})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
      {R"({"stream":7,"kind":"data"}x)", "trailing characters at line 1 column 27"},
      {"{\"stream\":7,\n\"kind\":\"data\"} x", "trailing characters at line 2 column 16"},
      {R"({"stream":7,"kind":{"data":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 28"},
      {R"({"stream":7,"kind":{"data":null,"x":1}})", "expected value at line 1 column 31"},
      {R"({"stream":7,"kind":7})", "expected value at line 1 column 20"},
      {R"({"stream":7,"kind":"data")", "EOF while parsing an object at line 1 column 25"},
      {R"({"stream":7 "kind":"data"})", "expected `,` or `}` at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto d = Frame::decode(with_header(c.header));
    ASSERT_FALSE(d.has_value()) << c.header;
    EXPECT_EQ(d.error().kind(), WsprotoError::Kind::Serialization) << c.header;
    EXPECT_EQ(d.error().to_string(), std::string("serialization error: ") + c.error) << c.header;
    auto view = Frame::decode_view(with_header(c.header));
    ASSERT_FALSE(view.has_value()) << c.header;
    EXPECT_EQ(view.error(), d.error()) << c.header;
  }
}

// need is the 4 length bytes plus the declared header length: 26, 0, 0, 0 needs 30 in all, and
// four 0xFF bytes declare 4294967295, so need is 4294967299. An empty input needs 4, since even
// the length is missing.
TEST(FrameDecode, TruncatedFrames) {
  struct Case {
    std::vector<std::uint8_t> input;
    std::size_t need;
    std::size_t have;
  };
  const Case cases[] = {
      {{}, 4, 0},
      {{26, 0, 0}, 4, 3},
      {{26, 0, 0, 0, '{'}, 30, 5},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 4294967299u, 4},
  };
  for (const auto& c : cases) {
    auto d = Frame::decode(c.input);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), WsprotoError::truncated(c.need, c.have));
    auto view = Frame::decode_view(c.input);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error(), WsprotoError::truncated(c.need, c.have));
  }
  // The display text pins the wording as well as the fields.
  EXPECT_EQ(Frame::decode(std::vector<std::uint8_t>{}).error().to_string(),
            "truncated frame: need 4 bytes, have 0");
}

// A frame that ends exactly where its header ends decodes with an empty payload, not as truncated.
TEST(FrameDecode, HeaderExactlyFillsTheFrame) {
  auto d = Frame::decode(with_header(R"({"stream":3,"kind":"close"})"));
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->payload.empty());
  EXPECT_EQ(d->header, (FrameHeader{3, FrameKind::Close}));
}

// The view decoder reads what `decode` reads and points into the input instead of copying.
TEST(FrameDecodeView, PayloadIsTheRestOfTheInputInPlace) {
  // Object, array and reordered object forms must all work through the view decoder as well.
  const char* headers[] = {R"({"stream":7,"kind":"data"})", R"([7,"data"])",
                           " {\"kind\":{\"data\":null},\"stream\":7} "};
  for (const char* h : headers) {
    for (std::string_view payload : {"", "x", "hello world"}) {
      const auto input = with_header(h, payload);
      auto view = Frame::decode_view(input);
      ASSERT_TRUE(view.has_value()) << h << ": " << view.error().to_string();
      EXPECT_EQ(view->header, (FrameHeader{7, FrameKind::Data})) << h;
      // The payload must start payload.size() bytes before the input's end, which shows it points
      // into the input; an empty payload starts at input.data() + input.size().
      EXPECT_EQ(view->payload.data(), input.data() + input.size() - payload.size()) << h;
      EXPECT_EQ(std::string(view->payload.begin(), view->payload.end()), payload) << h;
      auto copied = Frame::decode(input);
      ASSERT_TRUE(copied.has_value());
      EXPECT_EQ(copied->header, view->header);
      EXPECT_EQ(copied->payload,
                std::vector<std::uint8_t>(view->payload.begin(), view->payload.end()));
    }
  }
}

// The Data prefix and a payload are byte for byte the stream frame `write_frame` sends: the
// big-endian length, then the encoded frame.
TEST(DataPrefix, IsTheStreamFrameOfADataFrame) {
  // Streams 0, 7, 12345 and 4294967295 vary the header length inside the prefix. Payload sizes
  // from 0 up to 70000 fill the third byte of the big-endian length, since 70000 is above 65535.
  for (std::uint32_t stream : {0u, 7u, 12345u, 4294967295u}) {
    const DataPrefix prefix(stream);
    for (std::size_t n : {0u, 1u, 300u, 16384u, 70000u}) {
      const std::vector<std::uint8_t> payload(n, static_cast<std::uint8_t>(n));
      const auto encoded = Frame{{stream, FrameKind::Data}, payload}.encode();
      const auto L = static_cast<std::uint32_t>(encoded.size());
      // Unlike the header length inside the frame, the outer length comes most significant byte
      // first.
      std::vector<std::uint8_t> expected = {
          static_cast<std::uint8_t>(L >> 24), static_cast<std::uint8_t>(L >> 16),
          static_cast<std::uint8_t>(L >> 8), static_cast<std::uint8_t>(L)};
      expected.insert(expected.end(), encoded.begin(), encoded.end());

      // The 0xEE fill makes any prefix byte that write skips show in the comparison.
      std::vector<std::uint8_t> built(prefix.size() + n, 0xEE);
      // write takes n because the outer length counts the payload as well as the prefix.
      prefix.write(built.data(), n);
      std::copy(payload.begin(), payload.end(), built.begin() + prefix.size());
      EXPECT_EQ(built, expected) << "stream " << stream << ", " << n << " bytes";
      // Reading the outer length back from the built bytes must give the encoded frame's size L.
      EXPECT_EQ(stream_frame_length(built.data()), L);
      EXPECT_LE(prefix.size(), DataPrefix::MAX_SIZE);
    }
  }
}

// A Data frame of the prefix's stream, encoded as we encode it, gives its payload without the
// decoder; every other header (another stream, another kind, one cut short) is left to it.
TEST(DataPrefix, TakesThePayloadOfItsOwnDataFramesOnly) {
  // Frames are built with encode, which is the only header text payload_of has to recognise.
  const DataPrefix prefix(7);
  const std::vector<std::uint8_t> payload = {'a', 'b', 'c'};
  auto body = [](const Frame& f) { return f.encode(); };
  const auto own = body(Frame{{7, FrameKind::Data}, payload});
  const auto taken = prefix.payload_of(own);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(taken->begin(), taken->end()), payload);
  auto view = Frame::decode_view(own);
  ASSERT_TRUE(view.has_value());
  // The bytes taken are the very bytes the view decoder points to, not a copy.
  EXPECT_EQ(view->payload.data(), taken->data()) << "the same bytes as the decoder's view";
  const auto empty = body(Frame{{7, FrameKind::Data}, {}});
  ASSERT_TRUE(prefix.payload_of(empty).has_value());
  EXPECT_TRUE(prefix.payload_of(empty)->empty());

  // Stream 8 differs in one digit, and stream 70 starts with the same digit 7 but runs one byte
  // longer. The Close frame differs only in kind. Each must give no payload.
  EXPECT_FALSE(prefix.payload_of(body(Frame{{8, FrameKind::Data}, payload})).has_value());
  EXPECT_FALSE(prefix.payload_of(body(Frame{{70, FrameKind::Data}, payload})).has_value());
  EXPECT_FALSE(prefix.payload_of(body(Frame{{7, FrameKind::Close}, {}})).has_value());
  // Cutting off the header's last byte must give nothing, never a payload read from the wrong
  // offset.
  EXPECT_FALSE(prefix.payload_of(std::span(own).first(own.size() - payload.size() - 1)));
}

// Bytes 0 through 4 map in order to open, data, event, close and ping. Each has a lowercase JSON
// name and a capitalised debug name, and the JSON name leads back to the same kind.
TEST(FrameKind, NamesAndLookups) {
  const char* json[] = {"open", "data", "event", "close", "ping"};
  const char* debug[] = {"Open", "Data", "Event", "Close", "Ping"};
  for (std::uint8_t i = 0; i < 5; ++i) {
    const FrameKind k = FrameKind::from_byte(i).value();
    EXPECT_EQ(k.json_name(), json[i]);
    EXPECT_EQ(k.debug_name(), debug[i]);
    EXPECT_EQ(FrameKind::from_name(json[i]).value(), k);
  }
  // Name lookup is case-sensitive: the debug spelling Open is rejected with the list of accepted
  // names.
  EXPECT_EQ(FrameKind::from_name("Open").error().to_string(),
            "unknown variant `Open`, expected one of `open`, `data`, `event`, `close`, `ping`");
  EXPECT_EQ(FrameKind::from_byte(5).error().to_string(), "unknown frame kind: 5");
}

// One workspace id in its lowercase hyphenated form; every accepted spelling below must read back
// to exactly this text.
constexpr std::string_view WORKSPACE_UUID = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// Upper case, no hyphens, braces and the urn:uuid: prefix are all accepted, and the unknown key
// "more" is skipped. The array form takes the workspace first, then the channel.
TEST(OpenStream, ReadsEveryUuidFormAndKeyOrder) {
  const std::string forms[] = {
      std::string(WORKSPACE_UUID),
      "3F2504E0-4F89-11D3-9A0C-0305E82C3301",
      "3f2504e04f8911d39a0c0305e82c3301",
      "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}",
      "urn:uuid:3f2504e0-4f89-11d3-9a0c-0305e82c3301",
  };
  for (const auto& u : forms) {
    const std::string text = R"({"channel":"health","workspace":")" + u + R"(","more":[1]})";
    auto o = OpenStream::from_json(bytes(text));
    ASSERT_TRUE(o.has_value()) << text << ": " << o.error().to_string();
    EXPECT_EQ(o->workspace.to_string(), WORKSPACE_UUID);
    EXPECT_EQ(o->channel, "health");
  }
  auto a = OpenStream::from_json(
      bytes(std::string("  [\"") + std::string(WORKSPACE_UUID) + "\",\"ws\"] "));
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ(a->channel, "ws");
}

TEST(OpenStream, Errors) {
  const std::string u(WORKSPACE_UUID);
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"channel":"ws"})", "missing field `workspace` at line 1 column 16"},
      {"{}", "missing field `workspace` at line 1 column 2"},
      {R"({"workspace":")" + u + R"("})", "missing field `channel` at line 1 column 52"},
      {R"({"channel":"a","channel":"b"})", "duplicate field `channel` at line 1 column 24"},
      {"[]", "invalid length 0, expected struct OpenStream with 2 elements at line 1 column 2"},
      {R"([")" + u + R"("])",
       "invalid length 1, expected struct OpenStream with 2 elements at line 1 column 40"},
      {R"([")" + u + R"(","ws",3])", "trailing characters at line 1 column 46"},
      {"true", "invalid type: boolean `true`, expected struct OpenStream at line 1 column 4"},
      {R"({"workspace":"nope","channel":"ws"})",
       "UUID parsing failed: invalid character: found `n` at 1 at line 1 column 19"},
      {R"({"workspace":[1,2],"channel":"ws"})",
       "invalid type: sequence, expected a formatted UUID string at line 1 column 13"},
      {R"({"workspace":")" + u + R"(","channel":5})",
       "invalid type: integer `5`, expected a string at line 1 column 63"},
      {R"({"workspace":")" + u + R"(","channel":"ws"} {})",
       "trailing characters at line 1 column 69"},
  };
  for (const auto& c : cases) {
    auto o = OpenStream::from_json(bytes(c.text));
    ASSERT_FALSE(o.has_value()) << c.text;
    EXPECT_EQ(o.error().to_string(), c.error) << c.text;
  }
}

// to_json writes the workspace first and escapes the quote in the channel, and from_json turns its
// output back into an equal value.
TEST(OpenStream, WritesWhatItReads) {
  const OpenStream o{core::Uuid::parse(WORKSPACE_UUID).value(), "fi\"le"};
  EXPECT_EQ(o.to_json(), std::string(R"({"workspace":")") + std::string(WORKSPACE_UUID) +
                             R"(","channel":"fi\"le"})");
  EXPECT_EQ(OpenStream::from_json(bytes(o.to_json())).value(), o);
}

}  // namespace
}  // namespace ostreld::wsproto
