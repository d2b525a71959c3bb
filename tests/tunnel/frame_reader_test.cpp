#include "ostreld/tunnel/frame_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostreld/testing/co_run.hpp"
#include "ostreld/testing/stream_frames.hpp"
#include "ostreld/testing/test_stream.hpp"

namespace ostreld::tunnel {
namespace {

namespace asio = boost::asio;
using testing::around;
using testing::length_of;
using testing::run;
using testing::stream_frame;
using testing::TestStream;
using wsproto::Frame;
using wsproto::FrameKind;

Frame frame(std::uint32_t stream, FrameKind kind, std::string_view payload) {
  return Frame{{stream, kind}, std::vector<std::uint8_t>(payload.begin(), payload.end())};
}

// An encoded frame with a header text of its own.
std::string with_header(std::string_view header, std::string_view payload) {
  const auto h = static_cast<std::uint32_t>(header.size());
  std::string out{static_cast<char>(h), static_cast<char>(h >> 8), static_cast<char>(h >> 16),
                  static_cast<char>(h >> 24)};
  return out + std::string(header) + std::string(payload);
}

// What the frames of `input` are, read one by one with the codec: the frames, then the clean
// end (nullopt) or the error's text.
struct Outcome {
  std::vector<Frame> frames;
  std::optional<std::string> error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome by_the_codec(const std::string& input) {
  Outcome out;
  std::size_t at = 0;
  for (;;) {
    if (input.size() - at < 4)
      return out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(input.data()) + at;
    const std::uint32_t length = wsproto::stream_frame_length(p);
    if (length > STREAM_FRAME_CAP) {
      out.error = "wsproto error: frame exceeds stream cap";
      return out;
    }
    if (input.size() - at - 4 < length) {
      out.error = "io error: early eof";
      return out;
    }
    auto f = Frame::decode(std::span<const std::uint8_t>(p + 4, length));
    if (!f) {
      out.error = TunnelError(f.error()).to_string();
      return out;
    }
    out.frames.push_back(std::move(*f));
    at += 4 + length;
  }
}

// Every kind, empty and non-empty payloads, the header forms the codec reads, a Data frame of
// another stream, a frame longer than the reader's usual buffer, then a bad header.
std::string mixed_input(bool with_large) {
  std::string in;
  in += stream_frame(frame(7, FrameKind::Open, R"({"workspace":"x","channel":"http"})"));
  in += stream_frame(frame(7, FrameKind::Data, "hello"));
  in += stream_frame(frame(7, FrameKind::Data, ""));
  in += stream_frame(frame(0, FrameKind::Event, "{}"));
  in += around(with_header(R"([7,"data"])", "array"));
  in += around(with_header(R"({"kind":{"data":null},"stream":7,"x":[1]})", "object"));
  in += stream_frame(frame(8, FrameKind::Data, "other stream"));
  in += stream_frame(frame(7, FrameKind::Ping, ""));
  if (with_large)
    in += stream_frame(
        frame(7, FrameKind::Data, std::string(StreamFrameParser::USUAL_CAPACITY + 5, 'L')));
  in += stream_frame(frame(7, FrameKind::Close, ""));
  return in;
}

asio::awaitable<Outcome> read_all(FrameReader<TestStream>& reader, bool batches) {
  Outcome out;
  for (;;) {
    if (batches) {
      auto r = co_await reader.read_batch();
      if (!r) {
        out.error = r.error().to_string();
        co_return out;
      }
      if (r->empty())
        co_return out;
      for (const auto& v : *r)
        out.frames.push_back(Frame{v.header, {v.payload.begin(), v.payload.end()}});
    } else {
      auto r = co_await reader.read();
      if (!r) {
        out.error = r.error().to_string();
        co_return out;
      }
      if (!*r)
        co_return out;
      out.frames.push_back(std::move(**r));
    }
  }
}

// Reads `input` through a reader whose stream returns at most `chunk` bytes per read, in
// batches or one frame at a time.
Outcome by_the_reader(const std::string& input, std::size_t chunk, bool batches,
                      std::optional<std::uint32_t> usual = std::nullopt) {
  asio::io_context io;
  TestStream s(io.get_executor(), input);
  s.set_read_size(chunk);
  FrameReader<TestStream> reader(s);
  if (usual)
    reader.expect_data_of(*usual);
  auto r = run(io, read_all(reader, batches));
  EXPECT_TRUE(r.has_value());
  return r.value_or(Outcome{});
}

TEST(FrameReader, EveryReadSizeOfAMultiFrameInputGivesTheCodecsFrames) {
  const std::string bad_tail = around(with_header(R"({"stream":7,"kind":"Data"})", ""));
  for (const std::string& input :
       {mixed_input(false), mixed_input(false) + bad_tail,
        mixed_input(false) + stream_frame(frame(7, FrameKind::Data, "cut")).substr(0, 9),
        mixed_input(false) + std::string("\0\0", 2)}) {
    const Outcome want = by_the_codec(input);
    ASSERT_GE(want.frames.size(), 9u);
    // Every read size up to a few frames' worth, then a few larger ones: the pieces then fall
    // at every offset of every frame. The parser's own test splits the input at every byte.
    std::vector<std::size_t> chunks;
    for (std::size_t chunk = 1; chunk <= 72; ++chunk)
      chunks.push_back(chunk);
    for (std::size_t chunk : {std::size_t{101}, std::size_t{257}, input.size()})
      chunks.push_back(chunk);
    for (std::size_t chunk : chunks) {
      for (bool batches : {true, false}) {
        for (std::optional<std::uint32_t> usual : {std::optional<std::uint32_t>{}, {7u}}) {
          EXPECT_EQ(by_the_reader(input, chunk, batches, usual), want)
              << "chunk " << chunk << (batches ? " batches" : " frames");
        }
      }
    }
  }
}

TEST(FrameReader, AFrameLongerThanTheBufferAtSeveralReadSizes) {
  const std::string input = mixed_input(true);
  const Outcome want = by_the_codec(input);
  for (std::size_t chunk :
       {std::size_t{1000}, std::size_t{16384}, std::size_t{65536 + 3}, input.size()}) {
    for (bool batches : {true, false})
      EXPECT_EQ(by_the_reader(input, chunk, batches, 7u), want) << chunk;
  }
}

// The parser alone, the input in two pieces split at every offset (and in one): the same
// frames, in order, as the codec gives, and the same error where there is one.
TEST(StreamFrameParser, EverySplitIntoTwoPieces) {
  const std::string input =
      mixed_input(false) + around(with_header(R"({"stream":1,"kind":"data"}x)", ""));
  const Outcome want = by_the_codec(input);
  ASSERT_TRUE(want.error.has_value());
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    StreamFrameParser parser;
    parser.expect_data_of(7);
    Outcome got;
    auto feed = [&](std::string_view piece) {
      while (!piece.empty()) {
        auto room = parser.room();
        const std::size_t n = std::min(room.size(), piece.size());
        std::copy_n(piece.data(), n, reinterpret_cast<char*>(room.data()));
        parser.commit(n);
        piece.remove_prefix(n);
        for (;;) {
          auto f = parser.next();
          if (!f) {
            got.error = f.error().to_string();
            return;
          }
          if (!*f)
            break;
          got.frames.push_back(Frame{(*f)->header, {(*f)->payload.begin(), (*f)->payload.end()}});
        }
      }
    };
    feed(std::string_view(input).substr(0, cut));
    if (!got.error)
      feed(std::string_view(input).substr(cut));
    EXPECT_EQ(got, want) << "cut at " << cut;
  }
}

TEST(FrameReader, FramesBeforeAFailureComeFirstThenTheFailureStays) {
  const std::string good =
      stream_frame(frame(3, FrameKind::Data, "ab")) + stream_frame(frame(3, FrameKind::Data, "cd"));
  asio::io_context io;
  TestStream s(io.get_executor(), good);
  s.fail_read_at(2, asio::error::connection_reset);
  FrameReader<TestStream> reader(s);
  auto first = run(io, reader.read_batch());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(first->value().size(), 2u);
  for (int i = 0; i < 2; ++i) {
    auto then = run(io, reader.read_batch());
    ASSERT_TRUE(then && !*then);
    EXPECT_EQ(then->error().to_string(), "io error: Connection reset by peer (os error 104)");
  }
}

TEST(FrameReader, EndsOfTheStream) {
  const std::string f = stream_frame(frame(1, FrameKind::Data, "abc"));
  struct Case {
    std::string input;
    std::optional<std::string> error;  // nullopt: the clean end
  };
  const Case cases[] = {
      {"", std::nullopt},
      {f.substr(0, 3), std::nullopt},
      {f.substr(0, 4), "io error: early eof"},
      {f.substr(0, f.size() - 1), "io error: early eof"},
      {std::string(4, '\0'), "wsproto error: truncated frame: need 4 bytes, have 0"},
      {std::string("\0\0\0\x05\x02\0\0\0{", 9),
       "wsproto error: truncated frame: need 6 bytes, have 5"},
      {std::string("\0\0\0\x04\0\0\0\0", 8),
       "wsproto error: serialization error: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    for (bool batches : {true, false}) {
      Outcome got = by_the_reader(c.input, 1000, batches);
      EXPECT_TRUE(got.frames.empty());
      EXPECT_EQ(got.error, c.error) << batches;
    }
  }
}

// Lengths a hostile relay announces: over the cap is refused from the 4 length bytes alone; up
// to the cap the buffer grows only with the bytes that came, and shrinks back after the frame.
TEST(StreamFrameParser, HostileLengths) {
  {
    StreamFrameParser parser;
    const std::string over = length_of(STREAM_FRAME_CAP + 1);
    auto room = parser.room();
    std::copy(over.begin(), over.end(), room.begin());
    parser.commit(over.size());
    auto f = parser.next();
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().debug(), R"(Proto("frame exceeds stream cap"))");
    EXPECT_EQ(parser.capacity(), StreamFrameParser::USUAL_CAPACITY);
  }
  for (std::uint32_t announced : {STREAM_FRAME_CAP, std::uint32_t{1} << 20}) {
    StreamFrameParser parser;
    std::string bytes = length_of(announced);
    std::size_t fed = 0;
    const std::size_t sent = announced / 3;
    while (fed < sent) {
      auto room = parser.room();
      const std::size_t n = std::min(room.size(), sent - fed);
      std::fill_n(room.begin(), n, std::uint8_t{0});
      if (fed == 0)
        std::copy(bytes.begin(), bytes.end(), room.begin());
      parser.commit(n);
      fed += n;
      auto f = parser.next();
      ASSERT_TRUE(f.has_value());
      EXPECT_FALSE(f->has_value());
      EXPECT_LE(parser.capacity(), std::max(StreamFrameParser::USUAL_CAPACITY, 2 * fed)) << fed;
    }
  }
  {
    // The largest frame the cap allows is read whole, and the buffer is its usual size again
    // once it has been taken.
    const std::string big =
        stream_frame(frame(2, FrameKind::Data, std::string(STREAM_FRAME_CAP - 4 - 26, 'z')));
    ASSERT_EQ(big.size(), 4 + std::size_t{STREAM_FRAME_CAP});
    StreamFrameParser parser;
    std::size_t at = 0;
    std::optional<std::size_t> payload;
    while (!payload) {
      auto room = parser.room();
      const std::size_t n = std::min(room.size(), big.size() - at);
      ASSERT_GT(n, 0u);
      std::copy_n(big.data() + at, n, reinterpret_cast<char*>(room.data()));
      parser.commit(n);
      at += n;
      auto f = parser.next();
      ASSERT_TRUE(f.has_value()) << f.error().to_string();
      if (*f)
        payload = (*f)->payload.size();
    }
    EXPECT_EQ(*payload, STREAM_FRAME_CAP - 4 - 26u);
    EXPECT_EQ(parser.capacity(), std::size_t{STREAM_FRAME_CAP} + 4);
    (void)parser.room();
    EXPECT_EQ(parser.capacity(), StreamFrameParser::USUAL_CAPACITY);
  }
}

}  // namespace
}  // namespace ostreld::tunnel
