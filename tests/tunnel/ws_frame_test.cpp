/*
 * Tests the WebSocket frame helpers: read_header on whole and cut prefixes, check_data_frame
 * across a message's fragments, check_close, core::is_valid_utf8, write_header with its mask key,
 * and copy_masked. Frames are built by hand in unmasked server form. A small Reassembly loop feeds
 * read_header the way a read-ahead buffer would, so every split of one stream can be checked to
 * give the same frames and the same refusal. LIMITS puts cases on both sides of a 300-byte frame
 * cap and a 1000-byte message cap.
 */
#include "ostreld/tunnel/ws_frame.hpp"

#include "ostreld/core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostreld::tunnel::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values)
    out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// An unmasked frame as a server sends it, with the length in the form given (2, 4 or 10
// header bytes), so a longer form than needed can be written too.
Bytes server_frame(std::uint8_t b0, std::uint64_t length, std::size_t header_size,
                   std::uint8_t fill = 'x') {
  Bytes out{b0};
  if (header_size == 2) {
    // The two-byte form holds the length itself, so callers keep it under 126 here; the split test
    // uses 0, 3 and 125.
    out.push_back(static_cast<std::uint8_t>(length));
  } else if (header_size == 4) {
    // 126 announces a 16-bit big-endian length, so 130 is written as 126, 0x00, 0x82.
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    // 127 announces a 64-bit length, most significant byte first, so 5 becomes seven zero bytes
    // and then 0x05, a longer form than 5 needs.
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  // Each frame's payload repeats its own fill byte, so a payload taken from the wrong offset shows
  // in the comparison.
  out.insert(out.end(), static_cast<std::size_t>(length), fill);
  return out;
}

// With a 300-byte frame cap, a 16-bit length of 0x012C (300) is taken and 0x012D refused; a
// 300-byte fragment on top of 700 held bytes reaches the 1000-byte message cap exactly.
constexpr WsLimits LIMITS{.max_message = 1000, .max_frame = 300};

struct HeaderCase {
  const char* name;
  Bytes input;
  HeaderStatus status;
  // complete: the header read.
  FrameHeader header{};
  // incomplete: the bytes needed; refused: the rule broken.
  std::size_t need = 0;
  WsErrc error = WsErrc::reserved_bits;
};

class ReadHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ReadHeader, ReadsOrRefusesFromTheFirstBytes) {
  const HeaderCase& c = GetParam();
  const HeaderRead got = read_header(c.input, LIMITS);
  ASSERT_EQ(got.status, c.status);
  switch (c.status) {
    case HeaderStatus::complete:
      EXPECT_EQ(got.header.fin, c.header.fin);
      EXPECT_EQ(got.header.opcode, c.header.opcode);
      EXPECT_EQ(got.header.length, c.header.length);
      EXPECT_EQ(got.header.size, c.header.size);
      break;
    case HeaderStatus::incomplete:
      EXPECT_EQ(got.need, c.need);
      break;
    case HeaderStatus::refused:
      EXPECT_EQ(got.error, c.error);
      break;
  }
}

// The rows pin read_header's order. Under two bytes it asks for 2. Reserved bits and the mask bit
// are refused from the first two bytes alone, while the opcode, control and length rules wait for
// the whole header, so 0x83, 126 is still incomplete with need 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadHeader,
    ::testing::Values(
        HeaderCase{"Empty", {}, HeaderStatus::incomplete, {}, 2},
        HeaderCase{"OneByte", bytes({0x82}), HeaderStatus::incomplete, {}, 2},
        HeaderCase{"ShortBinary", bytes({0x82, 5}), HeaderStatus::complete, {true, BINARY, 5, 2}},
        HeaderCase{"Fragment", bytes({0x01, 0}), HeaderStatus::complete, {false, TEXT, 0, 2}},
        HeaderCase{"SixteenBitLength",
                   bytes({0x82, 126, 0x01, 0x2C}),
                   HeaderStatus::complete,
                   {true, BINARY, 300, 4}},
        HeaderCase{
            "SixteenBitLengthCut", bytes({0x82, 126, 0x01}), HeaderStatus::incomplete, {}, 4},
        HeaderCase{"LongerFormThanNeeded",
                   bytes({0x80, 127, 0, 0, 0, 0, 0, 0, 0, 7}),
                   HeaderStatus::complete,
                   {true, CONTINUATION, 7, 10}},
        HeaderCase{
            "SixtyFourBitLengthCut", bytes({0x82, 127, 0, 0, 0}), HeaderStatus::incomplete, {}, 10},
        HeaderCase{"Ping", bytes({0x89, 125}), HeaderStatus::complete, {true, PING, 125, 2}},
        HeaderCase{"ReservedBitsOnTwoBytes",
                   bytes({0xC2, 126}),
                   HeaderStatus::refused,
                   {},
                   0,
                   WsErrc::reserved_bits},
        HeaderCase{"MaskedOnTwoBytes",
                   bytes({0x82, 0xFE}),
                   HeaderStatus::refused,
                   {},
                   0,
                   WsErrc::masked_frame},
        // Opcode and length rules wait for the whole header.
        HeaderCase{"UnknownOpcodeCut", bytes({0x83, 126}), HeaderStatus::incomplete, {}, 4},
        HeaderCase{"UnknownDataOpcode",
                   bytes({0x83, 0}),
                   HeaderStatus::refused,
                   {},
                   0,
                   WsErrc::unknown_opcode},
        HeaderCase{"UnknownControlOpcode",
                   bytes({0x8B, 0}),
                   HeaderStatus::refused,
                   {},
                   0,
                   WsErrc::unknown_opcode},
        HeaderCase{"FragmentedControl",
                   bytes({0x09, 0}),
                   HeaderStatus::refused,
                   {},
                   0,
                   WsErrc::fragmented_control},
        HeaderCase{"ControlTooBig",
                   bytes({0x88, 126, 0, 126}),
                   HeaderStatus::refused,
                   {},
                   0,
                   WsErrc::control_too_big},
        HeaderCase{"FrameAtItsCap",
                   bytes({0x82, 126, 0x01, 0x2C}),
                   HeaderStatus::complete,
                   {true, BINARY, 300, 4}},
        HeaderCase{"FrameOverItsCap",
                   bytes({0x82, 126, 0x01, 0x2D}),
                   HeaderStatus::refused,
                   {},
                   0,
                   WsErrc::frame_too_long},
        HeaderCase{"HugeLength",
                   bytes({0x82, 127, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
                   HeaderStatus::refused,
                   {},
                   0,
                   WsErrc::frame_too_long}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader that holds what has come so far, as the adapter's read-ahead does, and takes frames
// from its front.
struct Reassembly {
  // Received bytes not yet taken as a frame; after a refusal it keeps everything from the refused
  // frame on.
  Bytes held;
  std::vector<std::pair<FrameHeader, std::string>> frames;
  // Set by the first refusal; later feeds only append to held, since the loop does not run again.
  std::optional<WsErrc> error;

  // Takes every whole frame at the front after each append, so a frame is taken in whichever call
  // brings its last byte.
  void feed(std::span<const std::uint8_t> piece) {
    held.insert(held.end(), piece.begin(), piece.end());
    while (!error) {
      const HeaderRead got = read_header(held, LIMITS);
      if (got.status == HeaderStatus::refused) {
        error = got.error;
        return;
      }
      if (got.status == HeaderStatus::incomplete) {
        // What the reader was told to wait for is more than it has.
        EXPECT_GT(got.need, held.size());
        return;
      }
      // A frame is whole once header and payload are both held: a 4-byte header with length 130
      // needs 134 bytes.
      const std::size_t whole = got.header.size + got.header.length;
      // A complete header with part of its payload waits for the next feed, when read_header reads
      // the same header again.
      if (held.size() < whole)
        return;
      frames.emplace_back(got.header, std::string(held.begin() + static_cast<long>(got.header.size),
                                                  held.begin() + static_cast<long>(whole)));
      held.erase(held.begin(), held.begin() + static_cast<long>(whole));
    }
  }
};

TEST(ReadHeaderSplits, EverySplitOfAStreamGivesTheSameFramesAndTheSameRefusal) {
  Bytes stream;
  // Six accepted frames across all three length forms, among them a non-final one, control frames
  // and one exactly at the 300-byte cap, for 5+134+2+15+127+304 = 587 bytes.
  for (const Bytes& f : {server_frame(0x82, 3, 2, 'a'), server_frame(0x01, 130, 4, 'b'),
                         server_frame(0x89, 0, 2), server_frame(0x80, 5, 10, 'c'),
                         server_frame(0x8A, 125, 2, 'd'), server_frame(0x82, 300, 4, 'e')})
    stream.insert(stream.end(), f.begin(), f.end());
  // Where the accepted frames end; the masked frame's seven bytes after this point stay in held
  // whatever the split.
  const std::size_t good = stream.size();
  // A masked frame ends it.
  for (const std::uint8_t b : bytes({0x82, 0x81, 1, 2, 3, 4, 'z'}))
    stream.push_back(b);

  Reassembly whole;
  whole.feed(stream);
  ASSERT_EQ(whole.frames.size(), 6u);
  ASSERT_EQ(whole.error, WsErrc::masked_frame);
  EXPECT_EQ(whole.frames[1].first.length, 130u);
  EXPECT_EQ(whole.frames[3].first.size, 10u);
  EXPECT_EQ(whole.frames[5].second, std::string(300, 'e'));

  // Each first cut with a second cut every 7 bytes from it gives three pieces, some of them empty,
  // including empty feeds at both ends.
  for (std::size_t first = 0; first <= stream.size(); ++first) {
    for (std::size_t second = first; second <= stream.size(); second += 7) {
      Reassembly split;
      split.feed(std::span(stream).first(first));
      split.feed(std::span(stream).subspan(first, second - first));
      split.feed(std::span(stream).subspan(second));
      ASSERT_EQ(split.frames.size(), whole.frames.size()) << first << "/" << second;
      for (std::size_t i = 0; i < whole.frames.size(); ++i) {
        EXPECT_EQ(split.frames[i].first.opcode, whole.frames[i].first.opcode);
        EXPECT_EQ(split.frames[i].second, whole.frames[i].second);
      }
      EXPECT_EQ(split.error, whole.error) << first << "/" << second;
      // A refused frame is never erased, so held ends as the bytes past good for every split.
      EXPECT_EQ(split.held.size(), stream.size() - good);
    }
  }
}

TEST(DataFrameRules, BetweenTheFramesOfAMessage) {
  const FrameHeader text{false, TEXT, 400, 4};
  const FrameHeader more{false, CONTINUATION, 300, 4};
  // As these rows use it, the second argument is the open message's opcode, or -1 with none open,
  // and the third is the bytes that message holds so far.
  EXPECT_EQ(check_data_frame(text, -1, 0, LIMITS), std::nullopt);
  EXPECT_EQ(check_data_frame(more, -1, 0, LIMITS), WsErrc::unexpected_continue);
  EXPECT_EQ(check_data_frame(text, TEXT, 400, LIMITS), WsErrc::expected_fragment);
  // 700 held plus a 300-byte fragment is exactly the 1000 cap; at 701 the sum is 1001, which is
  // over.
  EXPECT_EQ(check_data_frame(more, TEXT, 700, LIMITS), std::nullopt);
  EXPECT_EQ(check_data_frame(more, BINARY, 701, LIMITS), WsErrc::message_too_long);
  // A new message starts from nothing whatever the last one held.
  EXPECT_EQ(check_data_frame(text, -1, 999, LIMITS), std::nullopt);
  // A single final frame is held to the message cap too: 1001 bytes pass a 2000-byte frame cap but
  // not the 1000-byte message cap.
  EXPECT_EQ(check_data_frame(FrameHeader{true, BINARY, 1001, 10}, -1, 0,
                             WsLimits{.max_message = 1000, .max_frame = 2000}),
            WsErrc::message_too_long);
}

TEST(CloseRules, StatusCodeAndReason) {
  struct Case {
    Bytes payload;
    std::optional<WsErrc> error;
  };
  // The code is the first two bytes, big-endian, and any bytes after it form a reason that must be
  // UTF-8. The rows sit at range edges: 1003 and 1007 pass around a refused 1004 and 1005, 1014
  // passes while 1015 does not, and 4999 passes while 5000 does not.
  const Case cases[] = {
      {{}, std::nullopt},
      {bytes({0x03}), WsErrc::invalid_close},
      {bytes({0x03, 0xE8}), std::nullopt},              // 1000
      {bytes({0x03, 0xEB, 'o', 'k'}), std::nullopt},    // 1003
      {bytes({0x03, 0xEC}), WsErrc::invalid_close},     // 1004
      {bytes({0x03, 0xED}), WsErrc::invalid_close},     // 1005: never sent
      {bytes({0x03, 0xEF}), std::nullopt},              // 1007
      {bytes({0x03, 0xF6}), std::nullopt},              // 1014
      {bytes({0x03, 0xF7}), WsErrc::invalid_close},     // 1015
      {bytes({0x0B, 0xB8}), std::nullopt},              // 3000
      {bytes({0x13, 0x87}), std::nullopt},              // 4999
      {bytes({0x13, 0x88}), WsErrc::invalid_close},     // 5000
      {bytes({0x03, 0xE8, 0xC3, 0xA9}), std::nullopt},  // a reason of "é"
      {bytes({0x03, 0xE8, 0xC3}), WsErrc::utf8},        // a cut one
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_close(c.payload), c.error) << c.payload.size();
}

TEST(Utf8, WellFormedOnly) {
  struct Case {
    Bytes text;
    bool valid;
  };
  // The rows take each sequence length at its limits and each way a sequence can be ill-formed:
  // cut, stray continuation, overlong, surrogate, or past U+10FFFF.
  const Case cases[] = {
      {{}, true},
      {bytes({'a', 'b'}), true},
      {bytes({0xC3, 0xA9}), true},
      {bytes({0xE2, 0x82, 0xAC}), true},
      {bytes({0xF0, 0x9F, 0x98, 0x80}), true},
      {bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},   // U+10FFFF
      {bytes({0x80}), false},                    // a lone continuation
      {bytes({0xC3}), false},                    // cut
      {bytes({0xE2, 0x82}), false},              // cut
      {bytes({0xC3, 0x28}), false},              // not a continuation
      {bytes({0xC0, 0xAF}), false},              // overlong
      {bytes({0xE0, 0x80, 0xAF}), false},        // overlong
      {bytes({0xED, 0xA0, 0x80}), false},        // a surrogate
      {bytes({0xF4, 0x90, 0x80, 0x80}), false},  // above U+10FFFF
      {bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(core::is_valid_utf8(c.text), c.valid) << c.text.size();
}

// Undoes the client's mask, so a written frame reads as a server's would.
Bytes unmasked(const Bytes& frame, std::size_t header_size) {
  // Copies the header without its last four bytes, the key, so a 6-byte client header becomes a
  // 2-byte one.
  Bytes out(frame.begin(), frame.begin() + static_cast<long>(header_size) - 4);
  out[1] &= 0x7F;
  MaskKey key;
  std::copy_n(frame.begin() + static_cast<long>(header_size) - 4, 4, key.begin());
  const std::size_t n = frame.size() - header_size;
  out.resize(out.size() + n);
  // The payload lands right after the shortened header, unmasked from key offset 0; the headers
  // written here carry no payload, so n is 0.
  copy_masked(out.data() + header_size - 4, frame.data() + header_size, n, key, 0);
  return out;
}

TEST(WriteHeader, ShortestLengthFormAndTheMaskKey) {
  const MaskKey key{0x12, 0x34, 0x56, 0x78};
  const struct {
    std::uint64_t length;
    std::size_t size;
  } cases[] = {{0, 6}, {125, 6}, {126, 8}, {0xFFFF, 8}, {0x10000, 14}, {0x123456789, 14}};
  for (const auto& c : cases) {
    std::array<std::uint8_t, MAX_CLIENT_HEADER> out{};
    ASSERT_EQ(write_header(out, BINARY, c.length, key), c.size) << c.length;
    EXPECT_EQ(out[0], 0x82);
    EXPECT_EQ(out[1] & 0x80, 0x80);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), out.begin() + static_cast<long>(c.size) - 4));
    // Read back, unmasked, it is the same header.
    Bytes frame(out.begin(), out.begin() + static_cast<long>(c.size));
    const HeaderRead got =
        read_header(unmasked(frame, c.size), WsLimits{.max_frame = ~std::size_t{0}});
    ASSERT_EQ(got.status, HeaderStatus::complete) << c.length;
    EXPECT_EQ(got.header.length, c.length);
    EXPECT_EQ(got.header.size, c.size - 4);
  }
}

TEST(CopyMasked, MasksFromAnyOffsetAsOneRunWould) {
  const MaskKey key{0xA1, 0xB2, 0xC3, 0xD4};
  Bytes payload(200);
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<std::uint8_t>(i * 7);
  Bytes expected(payload.size());
  for (std::size_t i = 0; i < payload.size(); ++i)
    expected[i] = payload[i] ^ key[i % 4];
  // Every cut from 0 to 200, most not on a multiple of 4, so the second call must pick up the key
  // at cut % 4.
  for (std::size_t cut = 0; cut <= payload.size(); ++cut) {
    Bytes out(payload.size());
    copy_masked(out.data(), payload.data(), cut, key, 0);
    copy_masked(out.data() + cut, payload.data() + cut, payload.size() - cut, key, cut);
    ASSERT_EQ(out, expected) << cut;
    Bytes back(payload.size());
    // XOR with the same key undoes the mask, so masking the result from offset 0 gives the payload
    // back.
    copy_masked(back.data(), out.data(), out.size(), key, 0);
    ASSERT_EQ(back, payload) << cut;
  }
}

}  // namespace
}  // namespace ostreld::tunnel::ws
