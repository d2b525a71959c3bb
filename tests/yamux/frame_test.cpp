/*
 * Tests the yamux frame codec: a 12-byte big-endian header round trip, and a push parser that
 * reports each header, each payload piece and the end of each Data frame to a handler. Every
 * parser test records the handler's events as text and compares them with one whole-buffer parse.
 * The input arrives split at chosen points, byte by byte, or with the handler pausing. A header
 * that fails must consume nothing after it.
 */
#include "ostreld/yamux/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace ostreld::yamux {
namespace {

TEST(FrameHeader, EncodesBigEndianFields) {
  // The fields are version, type, flags, stream id and length. Flags 0x0102 must come out as bytes
  // 1, 2 and length 0x0708090a as bytes 7, 8, 9, 10.
  Header h{0, 1, 0x0102, 0x03040506, 0x0708090a};
  auto bytes = encode_header(h);
  std::vector<std::uint8_t> want{0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), want);
  EXPECT_EQ(decode_header(bytes.data()), h);
}

// Records every parser event as text so two parses can be compared whole.
struct Recorder {
  std::vector<std::string> events;
  std::string payload;  // the current Data frame's payload, pieces joined
  ParseAction on_header(const Header& h) {
    events.push_back("header " + std::to_string(h.type) + " " + std::to_string(h.flags) + " " +
                     std::to_string(h.stream_id) + " " + std::to_string(h.length));
    return ParseAction::Continue;
  }
  ParseAction on_payload(std::span<const std::uint8_t> piece) {
    payload.append(piece.begin(), piece.end());
    return ParseAction::Continue;
  }
  ParseAction on_frame_end() {
    events.push_back("end " + payload);
    payload.clear();
    return ParseAction::Continue;
  }
  void on_error(HeaderError e) { events.push_back("error " + std::to_string(int(e))); }
};

// The header's length is taken as given, not from the payload, so frames such as the ping below
// can carry a length with no bytes after it.
std::vector<std::uint8_t> frame(Header h, std::string payload = {}) {
  std::vector<std::uint8_t> out(HEADER_SIZE + payload.size());
  encode_header(h, out.data());
  std::copy(payload.begin(), payload.end(), out.begin() + HEADER_SIZE);
  return out;
}

std::vector<std::uint8_t> sample_stream() {
  std::vector<std::uint8_t> all;
  auto add = [&](std::vector<std::uint8_t> f) { all.insert(all.end(), f.begin(), f.end()); };
  // The types run 0 to 3, yamux's Data, Window Update, Ping and Go Away. Only the three type-0
  // frames produce an end event.
  add(frame({0, 1, flags::SYN, 1, 0}));
  add(frame({0, 0, 0, 1, 5}, "hello"));
  add(frame({0, 0, flags::FIN, 1, 0}));
  add(frame({0, 2, flags::SYN, 0, 77}));
  add(frame({0, 0, 0, 3, 3}, "abc"));
  add(frame({0, 3, 0, 0, 1}));
  return all;
}

TEST(YamuxFrameParser, SplitAtEveryByteGivesTheSameEvents) {
  const auto all = sample_stream();
  Recorder whole;
  YamuxFrameParser p;
  ASSERT_EQ(p.feed(all, whole), all.size());
  // Six headers plus three Data-frame ends.
  ASSERT_EQ(whole.events.size(), 9u);
  EXPECT_EQ(whole.events[1], "header 0 0 1 5");
  EXPECT_EQ(whole.events[2], "end hello");
  EXPECT_TRUE(p.at_boundary());

  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    // The second cut steps by 7 to keep the number of three-way splits small while every first cut
    // is still tried.
    for (std::size_t cut2 = cut; cut2 <= all.size(); cut2 += 7) {
      Recorder r;
      YamuxFrameParser q;
      std::span<const std::uint8_t> s(all);
      EXPECT_EQ(q.feed(s.subspan(0, cut), r), cut);
      EXPECT_EQ(q.feed(s.subspan(cut, cut2 - cut), r), cut2 - cut);
      EXPECT_EQ(q.feed(s.subspan(cut2), r), all.size() - cut2);
      ASSERT_EQ(r.events, whole.events) << "cut at " << cut << " and " << cut2;
    }
  }
}

TEST(YamuxFrameParser, OneByteAtATime) {
  const auto all = sample_stream();
  Recorder whole, bytewise;
  YamuxFrameParser a, b;
  a.feed(all, whole);
  for (auto byte : all) {
    std::uint8_t one[1] = {byte};
    ASSERT_EQ(b.feed(one, bytewise), 1u);
  }
  EXPECT_EQ(bytewise.events, whole.events);
}

struct PausingRecorder : Recorder {
  // Pausing after each header makes every feed return early, so the loop below must resume at the
  // count each call returned.
  ParseAction on_header(const Header& h) {
    Recorder::on_header(h);
    return ParseAction::Pause;
  }
};

TEST(YamuxFrameParser, PauseStopsAfterTheEventAndResumesThere) {
  const auto all = sample_stream();
  Recorder whole;
  YamuxFrameParser a;
  a.feed(all, whole);

  PausingRecorder r;
  YamuxFrameParser p;
  std::size_t pos = 0;
  int calls = 0;
  // The cap on calls ends the test if the parser stops advancing.
  while (pos < all.size() && calls < 100) {
    pos += p.feed(std::span<const std::uint8_t>(all).subspan(pos), r);
    ++calls;
  }
  EXPECT_EQ(pos, all.size());
  // The final Data frame end may still be due if the last event paused right at the end.
  p.feed({}, r);
  EXPECT_EQ(r.events, whole.events);
}

TEST(YamuxFrameParser, InvalidHeadersFailAndStayFailed) {
  struct Case {
    const char* name;
    Header header;
    HeaderError error;
  };
  const Case cases[] = {
      {"version 1", {1, 0, 0, 1, 0}, HeaderError::BadVersion},
      {"version 255", {255, 1, 0, 1, 0}, HeaderError::BadVersion},
      {"type 4", {0, 4, 0, 1, 0}, HeaderError::BadType},
      {"type 255", {0, 255, 0, 1, 0}, HeaderError::BadType},
  };
  for (const auto& c : cases) {
    auto bytes = frame(c.header);
    auto good = frame({0, 2, flags::SYN, 0, 1});
    bytes.insert(bytes.end(), good.begin(), good.end());
    Recorder r;
    YamuxFrameParser p;
    // Only the bad header is consumed, and the good frame after it stays unread.
    EXPECT_EQ(p.feed(bytes, r), HEADER_SIZE) << c.name;
    EXPECT_TRUE(p.failed()) << c.name;
    ASSERT_EQ(r.events.size(), 1u) << c.name;
    EXPECT_EQ(r.events[0], "error " + std::to_string(int(c.error))) << c.name;
    // A failed parser takes no more input and reports no further event.
    EXPECT_EQ(p.feed(good, r), 0u) << c.name;
  }
}

TEST(YamuxFrameParser, DataPayloadIsDeliveredAsItArrives) {
  // A header announcing 4 GiB - 1 bytes: the parser holds nothing of it, it only counts.
  auto bytes = frame({0, 0, 0, 1, 0xffffffffu});
  Recorder r;
  YamuxFrameParser p;
  EXPECT_EQ(p.feed(bytes, r), HEADER_SIZE);
  std::vector<std::uint8_t> chunk(1000, 'x');
  EXPECT_EQ(p.feed(chunk, r), chunk.size());
  EXPECT_EQ(r.payload.size(), 1000u);
  // 0xffffffff minus 1000 bytes are still owed, so the frame has not ended.
  EXPECT_FALSE(p.at_boundary());
}

}  // namespace
}  // namespace ostreld::yamux
