/*
 * Tests WsReader, a pull-driven reader. Each step either serves message bytes into the caller's
 * buffer, reports a control frame, ends, fails, or asks for input through a read step that the
 * caller fills and confirms with arrived. read_through drives that loop over a prebuilt server
 * stream, cutting its input at chosen offsets. The tests check that every cut and buffer size
 * gives the same data, controls and ending. They also check that a broken rule fails only after
 * the bytes before it were served.
 */
#include "ostreld/tunnel/ws_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace ostreld::tunnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An unmasked final or non-final frame as a server sends it.
Bytes frame(std::uint8_t b0, const std::string& payload) {
  // Writes the shortest length form: under 126 in the second byte, up to 0xFFFF as 16 bits after
  // 126, and larger lengths as 64 bits after 127; 70,000 takes the last form.
  Bytes out{b0};
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> shift));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// What the reader gave out: the served bytes joined, each control frame as opcode:payload, and how
// it stopped, as end, failed N or ran out.
struct Outcome {
  std::string data;
  std::vector<std::string> controls;
  std::string end;
  bool operator==(const Outcome&) const = default;
};

// Feeds `stream` to a reader, never more per read than up to the next of `cuts`, reading into
// `chunk` bytes at a time, until the reader ends or the stream runs out.
Outcome read_through(const Bytes& stream, std::vector<std::size_t> cuts, std::size_t chunk,
                     WsLimits limits = {}) {
  WsReader reader(limits);
  // With the stream size as the last cut, the search below always finds a cut past fed.
  cuts.push_back(stream.size());
  std::size_t fed = 0;
  std::size_t cut = 0;
  Outcome o;
  std::vector<std::uint8_t> out(chunk);
  for (;;) {
    const WsReader::Step s = reader.step(out);
    switch (s.kind) {
      case WsReader::Kind::served:
        EXPECT_GT(s.n, 0u);
        o.data.append(out.begin(), out.begin() + static_cast<long>(s.n));
        break;
      case WsReader::Kind::control:
        o.controls.push_back(std::to_string(s.opcode) + ":" +
                             std::string(s.payload.begin(), s.payload.end()));
        break;
      case WsReader::Kind::end:
        o.end = "end";
        return o;
      case WsReader::Kind::failed:
        o.end = "failed " + std::to_string(static_cast<int>(s.error));
        return o;
      case WsReader::Kind::read: {
        // The reader wants input after the whole stream was fed, so it never reached an end.
        if (fed == stream.size()) {
          o.end = "ran out";
          return o;
        }
        while (cuts[cut] <= fed)
          ++cut;
        // Feeds at most the reader's buffer and at most up to the next cut: with a cut at 10 and
        // nothing fed yet, the first read takes 10 bytes.
        const std::size_t n = std::min(s.into.size(), cuts[cut] - fed);
        EXPECT_GT(n, 0u);
        std::copy_n(stream.begin() + static_cast<long>(fed), n, s.into.begin());
        reader.arrived(s, n);
        fed += n;
        break;
      }
    }
  }
}

Bytes cat(std::initializer_list<Bytes> frames) {
  Bytes out;
  for (const Bytes& f : frames)
    out.insert(out.end(), f.begin(), f.end());
  return out;
}

// Every kind of frame the reader meets, a message too long for the read-ahead among them (read
// straight into its message), with one cut at every place.
TEST(WsReader, EveryCutOfTheStreamHandsOutTheSameBytes) {
  const std::string big(70'000, 'B');
  std::string fragmented;
  for (int i = 0; i < 300; ++i)
    fragmented += static_cast<char>('a' + i % 26);
  // Control frames come between fragments, alongside a text message, an empty frame and a frame
  // after the 0x88 one. Going by expected, the text payload, the 0x8A frame and everything after
  // 0x88 never show up, and 0x88 itself is reported before end.
  const Bytes stream =
      cat({frame(0x82, "hello"), frame(0x89, "p"), frame(0x01, "te"), frame(0x80, "xt"),
           frame(0x02, fragmented.substr(0, 100)), frame(0x8A, "pong"),
           frame(0x00, fragmented.substr(100, 150)), frame(0x80, fragmented.substr(250)),
           frame(0x82, ""), frame(0x82, big), frame(0x82, "tail"), frame(0x88, "\x03\xe8"),
           frame(0x82, "after the close")});
  const Outcome expected{"hello" + fragmented + big + "tail", {"9:p", "8:\x03\xe8"}, "end"};
  ASSERT_EQ(read_through(stream, {}, 4096), expected);
  ASSERT_EQ(read_through(stream, {}, 1), expected);
  // Every place outside the long message's payload, and a few hundred inside it.
  const std::size_t big_end = stream.size() - 40;
  for (std::size_t at = 0; at <= stream.size(); at += at < 400 || at + 200 > big_end ? 1 : 197) {
    ASSERT_EQ(read_through(stream, {at}, 4096), expected) << at;
    ASSERT_EQ(read_through(stream, {at, at + 1}, 4096), expected) << at;
  }
}

TEST(WsReader, ABrokenRuleEndsTheStreamAfterTheBytesBeforeIt) {
  struct Case {
    const char* name;
    Bytes stream;
    std::string data;
    WsErrc error;
  };
  // Frame cap 8 and message cap 10: a 9-byte frame breaks the first, and 8 + 3 fragment bytes
  // break the second.
  const WsLimits small{.max_message = 10, .max_frame = 8};
  // Where the broken frame falls inside a message begun earlier, that message's bytes are not
  // served, so data is empty.
  const Case cases[] = {
      {"Masked", cat({frame(0x82, "ok"), Bytes{0x82, 0x81, 1, 2, 3, 4, 0}}), "ok",
       WsErrc::masked_frame},
      {"TextNotUtf8", cat({frame(0x82, "ok"), frame(0x81, "\xC3")}), "ok", WsErrc::utf8},
      {"ContinuationFirst", cat({frame(0x82, "ok"), frame(0x80, "x")}), "ok",
       WsErrc::unexpected_continue},
      {"NewMessageInsideOne", cat({frame(0x02, "ab"), frame(0x82, "x")}), "",
       WsErrc::expected_fragment},
      {"FrameOverItsCap", cat({frame(0x82, "ok"), frame(0x82, "123456789")}), "ok",
       WsErrc::frame_too_long},
      {"MessageOverItsCap", cat({frame(0x02, "12345678"), frame(0x80, "123")}), "",
       WsErrc::message_too_long},
      {"BadCloseCode", cat({frame(0x82, "ok"), frame(0x88, "\x03\xed")}), "ok",
       WsErrc::invalid_close},
  };
  for (const Case& c : cases) {
    const Outcome whole = read_through(c.stream, {}, 64, small);
    EXPECT_EQ(whole.data, c.data) << c.name;
    EXPECT_EQ(whole.end, "failed " + std::to_string(static_cast<int>(c.error))) << c.name;
    // Every single cut with a one-byte buffer must give the same data and the same error as the
    // whole stream.
    for (std::size_t at = 0; at <= c.stream.size(); ++at)
      EXPECT_EQ(read_through(c.stream, {at}, 1, small), whole) << c.name << " cut at " << at;
  }
}

}  // namespace
}  // namespace ostreld::tunnel
